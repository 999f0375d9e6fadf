/*
 * Tests the binary frame codec and the text helpers that sit beside it. encode_frame writes a
 * fixed 12-byte header of magic, protocol version, message type and payload length, each
 * multi-byte field low byte first, and then the payload. decode_frame reads it back and throws
 * std::invalid_argument with a fixed sentence at the first check that fails. The helpers look up
 * "key=" lines in status text, parse their values strictly, find line breaks and read a clock.
 * Each refusal is compared against its exact sentence, so changing any wording breaks these tests.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "protocol/support.h"

namespace brenmarlow::protocol {
namespace {

using test_support::error_of;

TEST(Frame, EncodesHeaderLittleEndian) {
    Bytes encoded = encode_frame(MessageType::clipboard, as_bytes("hi"));
    // Four magic bytes come first. Then come version 1 as 0100, clipboard's type 4 as 0400 and
    // payload length 2 as 02000000, each field low byte first, and then the two payload bytes.
    EXPECT_EQ(to_hex(encoded), "424d5031" "0100" "0400" "02000000" "6869");
    Frame frame = decode_frame(encoded);
    EXPECT_EQ(frame.message_type(), MessageType::clipboard);
    EXPECT_EQ(as_text(frame.payload), "hi");
}

TEST(Frame, EmptyPayloadIsTwelveBytes) {
    Bytes encoded = encode_frame(MessageType::encrypted, {});
    // The header is 4 magic + 2 version + 2 type + 4 length bytes, and nothing follows it.
    EXPECT_EQ(encoded.size(), 12u);
    Frame frame = decode_frame(encoded);
    // type is the raw numeric field, while message_type() gives the enum view of it used in the
    // test above.
    EXPECT_EQ(frame.type, 14);
    EXPECT_TRUE(frame.payload.empty());
}

// The valid range is 1 to 27 inclusive, so both ends and the value just outside each end are
// probed.
TEST(Frame, KnownTypesAreOneToTwentySeven) {
    EXPECT_FALSE(is_known_message_type(0));
    EXPECT_TRUE(is_known_message_type(1));
    EXPECT_TRUE(is_known_message_type(27));
    EXPECT_FALSE(is_known_message_type(28));
    // encode_frame also takes a raw number and refuses unknown types when writing, not only when
    // decoding.
    for (std::uint16_t type : {std::uint16_t{0}, std::uint16_t{28}}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { encode_frame(type, {}); }),
                  "Unknown Brenmarlow message type.");
    }
}

TEST(Frame, DecodeChecksInOrder) {
    // A 22-byte frame of 12 header bytes and 10 payload bytes, so each case below differs from a
    // valid frame in one place.
    Bytes good = encode_frame(MessageType::heartbeat, as_bytes("0123456789"));
    auto with = [&](std::size_t index, std::uint8_t value) {
        Bytes copy = good;
        copy[index] = value;
        return copy;
    };
    Bytes extra = good;
    extra.push_back('x');
    // Eleven bytes, one short of the header.
    Bytes short_header(good.begin(), good.begin() + 11);
    short_header[0] = 'X';  // shortness is reported before the magic is looked at
    // Cases follow the order of decode_frame's checks: header length, magic, version, type, then
    // payload size. Index 3 is the last magic byte. Indexes 4 and 5 are the two version bytes,
    // which give versions 2 and 257. Index 6 is the low type byte, set just outside the 1 to 27
    // range.
    struct Case {
        Bytes bytes;
        const char* message;
    } cases[] = {
        {short_header, "Brenmarlow frame is shorter than the fixed header."},
        {with(3, '2'), "Brenmarlow frame magic does not match."},
        {with(4, 2), "Unsupported Brenmarlow protocol version."},
        {with(5, 1), "Unsupported Brenmarlow protocol version."},
        {with(6, 0), "Unknown Brenmarlow message type."},
        {with(6, 28), "Unknown Brenmarlow message type."},
        {extra, "Brenmarlow frame payload size does not match header."},
        {Bytes(good.begin(), good.end() - 1), "Brenmarlow frame payload size does not match header."},
    };
    // A trailing extra byte and a missing last byte both give the size sentence, because the
    // header's length must equal the bytes after the header exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { decode_frame(c.bytes); }), c.message);
    }
}

// find_field matches a key only at the start of a line, so "xwidth=1" does not answer "width=". It
// splits lines on '\n' alone, so the carriage return of a CRLF line stays in the value.
TEST(Fields, LineLookup) {
    std::string_view text = "xwidth=1\nwidth=640\r\ncodec=h264\ncodec=hevc\nempty=\nlast=end";
    EXPECT_EQ(find_field(text, "width="), "640\r");
    // When a key appears twice, the first line wins.
    EXPECT_EQ(find_field(text, "codec="), "h264");
    // A last line with no line break is still found.
    EXPECT_EQ(find_field(text, "last="), "end");
    // A value that is present but empty comes back as a non-null empty view, while a missing key
    // gives a view whose data() is null. Callers tell the two cases apart by that pointer.
    std::string_view empty = find_field(text, "empty=");
    EXPECT_TRUE(empty.empty());
    EXPECT_NE(empty.data(), nullptr);
    EXPECT_EQ(find_field(text, "missing=").data(), nullptr);
    // find_all_fields returns every matching value as an owned string, in text order, empty values
    // included.
    EXPECT_EQ(find_all_fields(text, "codec="), (std::vector<std::string>{"h264", "hevc"}));
    EXPECT_EQ(find_all_fields("a=\na=x\n", "a="), (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(find_field("", "a=").data(), nullptr);
}

// parse_status_uint takes plain decimal digits across the full 64-bit range, leading zeros
// included. An empty value is reported as missing, and anything else it cannot take is reported as
// invalid.
TEST(Fields, StrictUnsigned) {
    EXPECT_EQ(parse_status_uint("0042", "sequence"), 42u);
    EXPECT_EQ(parse_status_uint("18446744073709551615", "sequence"), UINT64_MAX);
    EXPECT_EQ(error_of<std::invalid_argument>([] { parse_status_uint("", "sequence"); }),
              "Missing status field: sequence");
    // "640\r" is what find_field returns for a CRLF line, so such a line is refused, not trimmed.
    for (const char* bad : {"+1", " 1", "1 ", "18446744073709551616", "640\r", "-1"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_status_uint(bad, "sequence"); }),
                  "Invalid status field: sequence")
            << bad;
    }
}

// parse_length_line reports failure as nullopt instead of throwing, and its limit is inclusive.
TEST(Fields, LengthLine) {
    struct Case {
        const char* value;
        std::uint64_t limit;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"0042", 42, 42},
        {"43", 42, std::nullopt},
        {"", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"+1", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {"5\r", 10, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        // One past the type's end must not wrap around to a small number under the limit.
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"36893488147419103232", UINT64_MAX, std::nullopt},
    };
    // If the parse wrapped modulo 2^64, both oversized values would become 0 and pass every limit
    // here.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_length_line(c.value, c.limit), c.expected) << c.value << " " << c.limit;
    }
}

// Unlike the unsigned parser, this one reads an empty value as 0. The range is signed 32-bit, and
// a leading '-' is allowed while '+' is not.
TEST(Fields, StrictSigned) {
    EXPECT_EQ(parse_status_int("", "x"), 0);
    EXPECT_EQ(parse_status_int("-2147483648", "x"), INT32_MIN);
    EXPECT_EQ(parse_status_int("2147483647", "x"), INT32_MAX);
    EXPECT_EQ(parse_status_int("-15", "x"), -15);
    for (const char* bad : {"2147483648", "-2147483649", "12ab", "-", "+5", "99999999999999"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_status_int(bad, "x"); }),
                  "Invalid status field: x")
            << bad;
    }
}

// An empty value yields the supplied default. Only "1", "true", "0" and "false", spelled exactly
// so, are read, and the refusal names a video frame field rather than a status field.
TEST(Fields, StrictFlag) {
    EXPECT_TRUE(parse_flag_field("", true, "keyframe"));
    EXPECT_FALSE(parse_flag_field("", false, "keyframe"));
    EXPECT_TRUE(parse_flag_field("1", false, "keyframe"));
    EXPECT_TRUE(parse_flag_field("true", false, "keyframe"));
    EXPECT_FALSE(parse_flag_field("0", true, "keyframe"));
    EXPECT_FALSE(parse_flag_field("false", true, "keyframe"));
    for (const char* bad : {"TRUE", " 1", "2", "yes"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_flag_field(bad, true, "keyframe"); }),
                  "Invalid video frame field: keyframe");
    }
}

TEST(Support, LineBreakAndCounter) {
    // The second argument is the length to search, and -1 means no break was found.
    EXPECT_EQ(find_line_break("abc", 3), -1);
    EXPECT_EQ(find_line_break("", 0), -1);
    // The result is the index of the first '\r' or '\n', here the carriage return at 2 rather than
    // the later '\n'.
    EXPECT_EQ(find_line_break("ab\rc\n", 5), 2);
    EXPECT_EQ(find_line_break("ab\nc", 4), 2);
    std::atomic<std::int64_t> counter{5};
    // atomic_decrement returns the value held before the decrement.
    EXPECT_EQ(atomic_decrement(counter), 5);
    EXPECT_EQ(counter.load(), 4);
    // Only checks that the clock reports epoch milliseconds on a plausible scale, not an exact
    // time.
    EXPECT_GT(unix_time_ms(), 1600000000000);
}

}  // namespace
}  // namespace brenmarlow::protocol
