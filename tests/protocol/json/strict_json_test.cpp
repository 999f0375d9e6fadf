/*
 * parse turns text into a Value tree under ParseLimits and keeps to a narrow JSON profile. Numbers
 * must be canonical signed 64-bit integers, keys must not repeat and text must be strict UTF-8,
 * and each kind of refusal has one fixed std::invalid_argument sentence. serialize writes a Value
 * back as compact text in member order. Many tests compare serialize(parse(x)) so that both
 * directions are pinned at once. The remaining tests cover Value copy and move, the member helpers
 * used to check message shapes, and the UUID and UTF-8 validators.
 */
#include "protocol/json/strict_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenmarlow::strict_json {
namespace {

// Generous bounds for cases that do not probe a limit.
constexpr ParseLimits wide{1 << 20, 64, 1 << 16, 1 << 16, 1 << 16};
// The bounds of the relay lease messages.
constexpr ParseLimits lease{16384, 5, 1024, 0, 24};

// Folds success and failure into one string: "accepted as" plus the compact text, or the exception
// text. A wrong acceptance therefore shows what was parsed.
std::string refusal_of(std::string_view text, const ParseLimits& limits) {
    try {
        const Value value = parse(text, limits);
        return "accepted as " + serialize(value);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

struct AcceptCase {
    std::string input;
    std::string written;  // serialize(parse(input))
};

TEST(StrictJsonParse, AcceptsAndWritesBackCompactly) {
    const std::vector<AcceptCase> cases = {
        {" \t\r\n{ \"b\" : 1 , \"a\" : [ true , false , null ] } \n",
         R"({"b":1,"a":[true,false,null]})"},
        {"-0", "0"},
        {"0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"[[],{},\"\"]", "[[],{},\"\"]"},
        {R"("\u0000")", R"("\u0000")"},
        {"\"\x7f\"", "\"\x7f\""},
        {R"("a\/b")", R"("a/b")"},
        {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
        {R"("\u001F\u001f")", R"("\u001f\u001f")"},
        {R"("\u00E9\u20ac")", "\"\xC3\xA9\xE2\x82\xAC\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""},
        {"\"\xE2\x82\xAC raw\"", "\"\xE2\x82\xAC raw\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(refusal_of(c.input, wide), "accepted as " + c.written);
    }
}

TEST(StrictJsonParse, DecodedValues) {
    const Value zero = parse(R"("\u0000")", wide);
    ASSERT_TRUE(zero.is_string());
    EXPECT_EQ(zero.as_string(), std::string(1, '\0'));

    const Value minimum = parse("-9223372036854775808", wide);
    EXPECT_EQ(minimum.as_integer(), std::numeric_limits<std::int64_t>::min());

    const Value object = parse(R"({"b":1,"a":"x"})", wide);
    // as_object is an ordered list of name and value pairs, so "b" stays first as written.
    ASSERT_TRUE(object.is_object());
    ASSERT_EQ(object.as_object().size(), 2U);
    EXPECT_EQ(object.as_object()[0].first, "b");
    EXPECT_EQ(object.as_object()[1].second.as_string(), "x");
}

struct RefuseCase {
    std::string input;
    std::string refusal;
};

// The UTF-8 and size gate covers the whole input before parsing, so invalid bytes after a complete
// value give the UTF-8 sentence rather than trailing data. Whitespace alone passes that gate and
// then runs out. A bad token at top level is trailing data, but inside an array it is a bad
// delimiter. "[1,]" fails because ']' is not a value, so trailing commas are refused. A partial
// literal such as "tru" is an unsupported type, not a truncation.
TEST(StrictJsonParse, RefusesWithFixedSentences) {
    // Any fraction or exponent is refused even when its value is whole. A leading zero, a lone
    // '-', a non-digit after '-' and a value outside the signed 64-bit range each have their own
    // sentence.
    const std::vector<RefuseCase> cases = {
        {"", "JSON input is empty, too large, or not valid UTF-8."},
        {"\"\xC0\x80\"", "JSON input is empty, too large, or not valid UTF-8."},
        {"1 \xC0\x80", "JSON input is empty, too large, or not valid UTF-8."},
        {"\"\xED\xA0\x80\"", "JSON input is empty, too large, or not valid UTF-8."},
        {"   ", "JSON input ended unexpectedly."},
        {"truex", "JSON input has trailing data."},
        {"1 2", "JSON input has trailing data."},
        {"{}}", "JSON input has trailing data."},
        {"[truex]", "JSON array has an invalid delimiter."},
        {"[1 2]", "JSON array has an invalid delimiter."},
        {"[1,]", "JSON value has an unsupported type."},
        {"+1", "JSON value has an unsupported type."},
        {"tru", "JSON value has an unsupported type."},
        {"nul", "JSON value has an unsupported type."},
        {"'a'", "JSON value has an unsupported type."},
        {"1.5", "JSON numbers must be canonical signed 64-bit integers."},
        {"1.0", "JSON numbers must be canonical signed 64-bit integers."},
        {"1e3", "JSON numbers must be canonical signed 64-bit integers."},
        {"2E3", "JSON numbers must be canonical signed 64-bit integers."},
        {"-0.0", "JSON numbers must be canonical signed 64-bit integers."},
        {"1+", "JSON numbers must be canonical signed 64-bit integers."},
        {"01", "JSON integer has a leading zero."},
        {"-01", "JSON integer has a leading zero."},
        {"-", "JSON integer is truncated."},
        {"-a", "JSON integer is invalid."},
        {"- 1", "JSON integer is invalid."},
        {"9223372036854775808", "JSON integer is outside the signed 64-bit range."},
        {"-9223372036854775809", "JSON integer is outside the signed 64-bit range."},
        {"18446744073709551616", "JSON integer is outside the signed 64-bit range."},
        {"[", "JSON input ended unexpectedly."},
        {"[1", "JSON input ended unexpectedly."},
        {"[1,", "JSON input ended unexpectedly."},
        {"{", "JSON input ended unexpectedly."},
        {"{\"a\"", "JSON input ended unexpectedly."},
        {"{\"a\":", "JSON input ended unexpectedly."},
        {"{\"a\":1", "JSON input ended unexpectedly."},
        {"{\"a\":1,", "JSON input ended unexpectedly."},
        {"{\"a\":1,}", "JSON object key must be a string."},
        {"{1:2}", "JSON object key must be a string."},
        {"{\"a\" 1}", "JSON object member is missing a colon."},
        {"{\"a\":1 \"b\":2}", "JSON object has an invalid delimiter."},
        {"{\"a\":1]", "JSON object has an invalid delimiter."},
        {R"({"a":1,"\u0061":2})", "JSON object contains a duplicate key."},
        {R"({"a":{"x":1},"b":2,"a":3})", "JSON object contains a duplicate key."},
        {"\"abc", "JSON string is unterminated."},
        {"\"a\nb\"", "JSON string contains an unescaped control byte."},
        {std::string("\"a\0b\"", 5), "JSON string contains an unescaped control byte."},
        {"\"\\", "JSON input ended unexpectedly."},
        {R"("\x")", "JSON string contains an invalid escape."},
        {R"("\U0041")", "JSON string contains an invalid escape."},
        {R"("\u12")", "JSON Unicode escape is truncated."},
        {R"("\u12g4")", "JSON Unicode escape is invalid."},
        {R"("\ude00")", "JSON contains an unpaired low surrogate."},
        {R"("\ud83dx")", "JSON high surrogate is not followed by a low surrogate."},
        {R"("\ud83d\n")", "JSON high surrogate is not followed by a low surrogate."},
        {"\"\\ud83d", "JSON input ended unexpectedly."},
        {"\"\\ud83d\\", "JSON input ended unexpectedly."},
        {"\"\\ud83d\\u12", "JSON Unicode escape is truncated."},
        {R"("\ud83d\u0041")", "JSON surrogate pair is invalid."},
        {R"("\ud83d\ud83d")", "JSON surrogate pair is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(refusal_of(c.input, wide), c.refusal);
    }
}

// An empty refusal marks a case that must be accepted.
struct LimitCase {
    const char* what;
    ParseLimits limits;
    std::string input;
    std::string refusal;  // empty: accepted
};

TEST(StrictJsonParse, LimitsHoldAtTheBoundAndRefuseOnePast) {
    // The ParseLimits fields are, in order: input bytes, nesting depth, decoded string bytes,
    // array items and object members.
    constexpr ParseLimits ten_bytes{10, 5, 100, 10, 10};
    constexpr ParseLimits depth_zero{100, 0, 100, 10, 10};
    constexpr ParseLimits four_byte_strings{100, 5, 4, 10, 10};
    constexpr ParseLimits two_items{100, 5, 100, 2, 2};
    constexpr ParseLimits no_items{100, 5, 100, 0, 0};
    constexpr ParseLimits depth_five{100, 5, 100, 8, 8};
    const std::vector<LimitCase> cases = {
        {"input at bound", ten_bytes, "[1,2,3,45]", ""},
        {"input past bound", ten_bytes, "[1,2,3,456]",
         "JSON input is empty, too large, or not valid UTF-8."},
        {"depth 0 scalar", depth_zero, "1", ""},
        {"depth 0 empty container", depth_zero, "[]", ""},
        {"depth 0 item", depth_zero, "[1]", "JSON nesting is too deep."},
        {"scalar at depth 5", depth_five, R"({"a":[[[[1]]]]})", ""},
        {"empty array at depth 5", depth_five, R"({"a":[[[[[]]]]]})", ""},
        {"empty object at depth 5", lease, R"({"a":{"b":{"c":{"d":{"e":{}}}}}})", ""},
        {"member at depth 6", lease, R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})",
         "JSON nesting is too deep."},
        {"item at depth 6", depth_five, R"({"a":[[[[[1]]]]]})", "JSON nesting is too deep."},
        {"string at bound", four_byte_strings, R"("abcd")", ""},
        {"string past bound", four_byte_strings, R"("abcde")", "JSON string is too long."},
        {"key past bound", four_byte_strings, R"({"abcde":1})", "JSON string is too long."},
        {"escaped string at bound", four_byte_strings, R"("\u00e9\u00e9")", ""},
        {"escape pushes past bound", four_byte_strings, R"("abc\u00e9")",
         "JSON string is too long."},
        {"four-byte code point past bound", four_byte_strings, R"("a\ud83d\ude00")",
         "JSON string is too long."},
        // The length is checked after each escape, before the missing quote is noticed.
        {"too long before unterminated", four_byte_strings, "\"abcde\\n",
         "JSON string is too long."},
        {"items at bound", two_items, "[1,2]", ""},
        {"items past bound", two_items, "[1,2,3]", "JSON array has too many items."},
        {"members at bound", two_items, R"({"a":1,"b":2})", ""},
        {"members past bound", two_items, R"({"a":1,"b":2,"c":3})",
         "JSON object has too many members."},
        {"no items: empty", no_items, "[ ]", ""},
        {"no items: one", no_items, "[1]", "JSON array has too many items."},
        {"no members: empty", no_items, "{ }", ""},
        {"no members: one", no_items, R"({"a":1})", "JSON object has too many members."},
        // The member count is refused at the comma, before the extra member is even read.
        {"too many before bad member", two_items, R"({"a":1,"b":2,})",
         "JSON object has too many members."},
    };
    // Accepted cases check only the prefix, since the compact text is not under test here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string result = refusal_of(c.input, c.limits);
        if (c.refusal.empty()) {
            EXPECT_TRUE(result.starts_with("accepted")) << result;
        } else {
            EXPECT_EQ(result, c.refusal);
        }
    }
}

// Builds {"m0":0,"m1":1,...} with count members and can append one more member of the given name
// set to 0. For example, count 2 with "m1" gives {"m0":0,"m1":1,"m1":0}.
std::string object_of_members(int count, const std::string& extra_name = "") {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
    }
    if (!extra_name.empty()) {
        text += ",\"" + extra_name + "\":0";
    }
    return text + "}";
}

TEST(StrictJsonParse, MemberCountAndDuplicatesInLargeObjects) {
    // lease allows 24 members, so 24 passes and 25 is refused.
    EXPECT_EQ(refusal_of(object_of_members(24), lease).substr(0, 8), "accepted");
    EXPECT_EQ(refusal_of(object_of_members(25), lease), "JSON object has too many members.");

    // Past the size where duplicate detection switches from a scan to a hash index.
    EXPECT_EQ(refusal_of(object_of_members(200), wide).substr(0, 8), "accepted");
    // The extra name repeats an early member or the very last one, so the repeat is found wherever
    // its first copy sits.
    EXPECT_EQ(refusal_of(object_of_members(200, "m3"), wide),
              "JSON object contains a duplicate key.");
    EXPECT_EQ(refusal_of(object_of_members(200, "m199"), wide),
              "JSON object contains a duplicate key.");
    // At 16 and 17 members the extra name again repeats the last member (m15) or the first (m0).
    EXPECT_EQ(refusal_of(object_of_members(16, "m15"), wide),
              "JSON object contains a duplicate key.");
    EXPECT_EQ(refusal_of(object_of_members(17, "m0"), wide),
              "JSON object contains a duplicate key.");
}

TEST(StrictJsonSerialize, WritesCompactTextInMemberOrder) {
    Members members;
    members.emplace_back("b", Value(1));
    members.emplace_back("a", Value(Array{Value(nullptr), Value(false), Value(-42)}));
    members.emplace_back("c", Value(Members{}));
    members.emplace_back("s", Value(std::string("q\"\\/\x01\x1f\x7f\b\t\n\f\r\xC3\xA9")));
    EXPECT_EQ(serialize(Value(std::move(members))),
              "{\"b\":1,\"a\":[null,false,-42],\"c\":{},"
              "\"s\":\"q\\\"\\\\/\\u0001\\u001f\x7f\\b\\t\\n\\f\\r\xC3\xA9\"}");
    // The most negative integer is written with all its digits.
    EXPECT_EQ(serialize(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(StrictJsonSerialize, RefusesInvalidUtf8InValuesAndNames) {
    // The inner catch checks the sentence and rethrows, so EXPECT_THROW can also check the type.
    EXPECT_THROW(
        {
            try {
                serialize(Value(std::string("\xC0\x80")));
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "JSON serialization input is not valid UTF-8.");
                throw;
            }
        },
        std::invalid_argument);
    Members members;
    members.emplace_back(std::string("\xFF"), Value(1));
    // Names are checked too, even in an object nested inside an array.
    EXPECT_THROW(serialize(Value(Array{Value(std::move(members))})), std::invalid_argument);
}

TEST(StrictJsonSerialize, RoundTripsEveryKindAndEveryByteBelowSpace) {
    std::string controls;
    // Every byte from 0x00 to 0x1f is included, so each control escape form must round-trip.
    for (int byte = 0; byte < 0x20; ++byte) {
        controls.push_back(static_cast<char>(byte));
    }
    Members inner;
    inner.emplace_back("controls", Value(controls));
    inner.emplace_back("max", Value(std::numeric_limits<std::int64_t>::max()));
    inner.emplace_back("emoji", Value("\xF0\x9F\x98\x80"));
    const Value original(Array{Value(std::move(inner)), Value(true), Value(nullptr), Value("")});
    // Value equality compares the whole tree.
    EXPECT_EQ(parse(serialize(original), wide), original);
}

TEST(StrictJsonValue, MoveLeavesSourceNullAndCopyIsDeep) {
    Value source(Array{Value("text"), Value(7)});
    // The copy owns its own array, so editing it leaves the source unchanged.
    Value copy = source;
    copy.as_array()[0].as_string() = "changed";
    EXPECT_EQ(source.as_array()[0].as_string(), "text");

    // Moving hands the array over and leaves the source null rather than unspecified.
    Value moved = std::move(source);
    EXPECT_TRUE(
        source.is_null());  // NOLINT(bugprone-use-after-move): the empty state is the contract
    EXPECT_EQ(moved.as_array().size(), 2U);

    Value assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(assigned.is_array());
}

TEST(StrictJsonMembers, RequireMemberAndExactMemberSet) {
    const Value document = parse(R"({"v":1,"role":"host"})", lease);
    const Members& members = document.as_object();

    // require_member returns the member's value, and the third argument is the context named in
    // the refusal sentence.
    EXPECT_EQ(require_member(members, "role", "host hello").as_string(), "host");
    try {
        require_member(members, "lease", "host hello");
        FAIL() << "missing member accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "host hello is missing member lease.");
    }

    // Order does not matter, but the set of names must match exactly.
    EXPECT_NO_THROW(require_exact_members(members, {"role", "v"}, "host hello"));
    // A subset, a superset, a swapped name and the empty set all get the same sentence.
    const std::vector<std::vector<std::string_view>> wrong_sets = {
        {"v"}, {"v", "role", "lease"}, {"v", "protocol"}, {}};
    for (const auto& names : wrong_sets) {
        try {
            require_exact_members(members, std::span<const std::string_view>(names), "host hello");
            ADD_FAILURE() << "accepted a set of " << names.size() << " names";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "host hello has unexpected members.");
        }
    }
}

TEST(StrictJsonText, CanonicalUuidV4) {
    // Accepted ids are 36 characters of lower-case hex with dashes at fixed places and a version
    // digit of 4. Variant digits 8, a and b pass, while 7 and c fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"00000000-0000-4000-8000-000000000000", true},
        {"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
        {"123E4567-e89b-42d3-a456-426614174000", false},  // upper case
        {"123e4567-e89b-32d3-a456-426614174000", false},  // version 3
        {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
        {"123e4567-e89b-42d3-7456-426614174000", false},  // variant 7
        {"123e4567-e89b-42d3-a456-42661417400", false},   // 35 bytes
        {"123e4567-e89b-42d3-a456-4266141740000", false},
        {"123e4567e-89b-42d3-a456-426614174000", false},  // dash moved
        {"123e4567-e89b-42d3-a456-42661417400g", false},
        {"{23e4567-e89b-42d3-a456-426614174000", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(is_canonical_uuid_v4(text), valid) << text;
    }
}

TEST(StrictJsonText, StrictUtf8) {
    // Only shortest forms are accepted. Surrogate code points, anything above U+10FFFF, and stray
    // or cut-off continuation bytes are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},
        {"\xEE\x80\x80", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},          // overlong
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xED\xBF\xBF", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},  // lone continuation
        {"\xC3", false},  // truncated
        {"\xE2\x82", false},
        {"a\xC3(", false},  // bad continuation
    };
    for (const auto& [text, valid] : cases) {
        // PrintToString shows the bytes escaped in a failure message.
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(is_strict_utf8(text), valid);
    }
}

}  // namespace
}  // namespace brenmarlow::strict_json
