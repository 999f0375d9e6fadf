/*
 * PullReader lets a caller walk JSON text token by token. expect and consume_if match punctuation,
 * the read_ methods return typed values, skip_value discards one whole value of any shape, and
 * at_end reports whether input remains. A refusal is thrown as SyntaxError, which carries the byte
 * offset where reading stopped and a detail phrase, and what() joins the two into one sentence.
 */
#include "protocol/json/pull_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace brenmarlow::strict_json {
namespace {

TEST(PullReader, ReadsAShapeItsCallerWalks) {
    PullReader reader(
        " {\"n\": 18446744073709551615, \"s\": \"a\\u00e9\\ud83d\\ude00\", "
        "\"b\": false, \"o\": null, \"skip\": [1.5e-3, {\"x\": [true]}, -0]}\n");
    // expect passes over the leading space by itself.
    reader.expect('{');
    EXPECT_EQ(reader.read_string(), "n");
    reader.expect(':');
    EXPECT_EQ(reader.read_unsigned(), UINT64_MAX);
    reader.expect(',');
    EXPECT_EQ(reader.read_string(), "s");
    reader.expect(':');
    // Escapes are decoded to UTF-8, and the surrogate pair becomes one four-byte sequence.
    EXPECT_EQ(reader.read_string(), "a\xC3\xA9\xF0\x9F\x98\x80");
    reader.expect(',');
    reader.read_string();
    reader.expect(':');
    EXPECT_FALSE(reader.read_bool());
    reader.expect(',');
    reader.read_string();
    reader.expect(':');
    // A JSON null reads as nullopt.
    EXPECT_EQ(reader.read_optional_string(), std::nullopt);
    reader.expect(',');
    reader.read_string();
    reader.expect(':');
    // skip_value accepts numbers with fractions and exponents as well as nested containers.
    reader.skip_value();
    // When consume_if does not match, it leaves the '}' in place.
    EXPECT_FALSE(reader.consume_if(','));
    reader.expect('}');
    // The trailing newline is skipped explicitly before at_end is asked.
    reader.skip_whitespace();
    EXPECT_TRUE(reader.at_end());
}

// For example, depth 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PullReader, RefusalsNameTheByteWhereReadingStopped) {
    struct Case {
        std::string text;
        std::function<void(PullReader&)> read;
        std::size_t offset;
        std::string detail;
    };
    const auto unsigned_value = [](PullReader& r) { r.read_unsigned(); };
    const auto string_value = [](PullReader& r) { r.read_string(); };
    const auto any_value = [](PullReader& r) { r.skip_value(); };
    // The offsets point at the 20th digit, where the value overflows, at the zero after two
    // spaces, at the end of the unterminated string, at the closing quote after the second escape,
    // at the ']' where a value was due and at the '1' where the colon was due.
    const Case cases[] = {
        {"18446744073709551616", unsigned_value, 19, "integer is out of range"},
        {"  07", unsigned_value, 2, "integer has a leading zero"},
        {"-1", unsigned_value, 0, "expected unsigned integer"},
        {"\"ab", string_value, 3, "unterminated string"},
        {"x", string_value, 0, "expected '\"'"},
        {"\"\\ud800\\u0041\"", string_value, 13, "invalid low surrogate"},
        {"[1,]", any_value, 3, "invalid number"},
        {"{\"a\" 1}", any_value, 5, "expected ':'"},
        // The skipped value is depth 0; its innermost array here is one deeper than allowed.
        {nested_arrays(PullReader::max_skip_depth + 2), any_value, 65, "nesting is too deep"},
    };
    for (const Case& c : cases) {
        PullReader reader(c.text);
        try {
            c.read(reader);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const SyntaxError& error) {
            EXPECT_EQ(error.offset(), c.offset) << c.text;
            EXPECT_EQ(error.detail(), c.detail) << c.text;
            // what() must match this format exactly.
            EXPECT_EQ(std::string(error.what()),
                      "JSON is invalid at byte " + std::to_string(c.offset) + ": " + c.detail);
        }
    }
    // Here the innermost array sits exactly at max_skip_depth, which is allowed. In the refused
    // case above, offset 65 is the bracket at depth max_skip_depth + 1.
    const std::string deepest = nested_arrays(PullReader::max_skip_depth + 1);
    PullReader reader(deepest);
    EXPECT_NO_THROW(reader.skip_value());
}

}  // namespace
}  // namespace brenmarlow::strict_json
