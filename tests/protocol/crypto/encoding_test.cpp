/*
 * Fixes the behaviour of the byte-to-text encoders. Hex accepts either case on input but always
 * writes lower case. Base64url is written without padding, and decoding refuses any text that
 * would not re-encode to the same characters. Fixed-length decoding and the little-endian integer
 * appenders are checked by exact output. Refusals are compared by their std::invalid_argument text
 * through error_of.
 */
#include "protocol/crypto/encoding.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include <stdexcept>
#include <string>

namespace brenmarlow::protocol {
namespace {

using test_support::error_of;

TEST(Hex, LowerCaseOutMixedCaseIn) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0xab}), "00ab");
    EXPECT_EQ(from_hex("00AB"), (Bytes{0x00, 0xab}));
    EXPECT_EQ(from_hex("00ab"), (Bytes{0x00, 0xab}));
    EXPECT_TRUE(from_hex("").empty());
    // "0g" has an even length, so it reaches the character check; "abc" is refused for its odd
    // length instead.
    EXPECT_EQ(error_of<std::invalid_argument>([] { from_hex("0g"); }),
              "hex text contains a non-hex character.");
    EXPECT_EQ(error_of<std::invalid_argument>([] { from_hex("abc"); }),
              "hex text length must be even.");
}

TEST(Base64url, EncodesWithoutPadding) {
    EXPECT_EQ(encode_base64url({}), "");
    EXPECT_EQ(encode_base64url(Bytes{0x00}), "AA");
    // These outputs show '_' and '-' in place of '+' and '/', and no '=' padding: 2 bytes become 3
    // characters and 3 bytes become 4.
    EXPECT_EQ(encode_base64url(Bytes{0xff, 0xff}), "__8");
    EXPECT_EQ(encode_base64url(Bytes{0xfb, 0xff, 0xbf}), "-_-_");
}

TEST(Base64url, RoundTripsEveryTailLength) {
    // Lengths 0 to 39 pass through every remainder modulo 3 many times; i*37+11 truncated to a
    // byte gives varied values, including bytes whose encodings use '-' and '_'.
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        EXPECT_EQ(decode_base64url(encode_base64url(data)), data) << n;
    }
}

// Canonical text has no padding and no length that leaves 1 character over a multiple of 4. Unused
// low bits must be zero: "AB" carries 12 bits for 8 decoded bits, and 'B' sets one of the 4
// leftover bits.
TEST(Base64url, RefusesNonCanonicalText) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"AA==", "base64url text is not canonical."},
        {"A", "base64url text is not canonical."},
        {"AAAAA", "base64url text is not canonical."},
        {"AB", "base64url text has non-zero trailing bits."},
        {"AAB", "base64url text has non-zero trailing bits."},
        {"A*", "base64url text has non-zero trailing bits."},
        {"AA+/", "base64url text contains an invalid character."},
        {"AA A", "base64url text contains an invalid character."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { decode_base64url(c.text); }), c.message)
            << c.text;
    }
    // "AA" is the canonical form of one zero byte, matching the encoding checked above.
    EXPECT_EQ(decode_base64url("AA"), Bytes{0x00});
}

TEST(Base64url, FixedLengthDecoding) {
    // 32 bytes encode to 43 characters: 30 bytes give 40 characters and the last 2 bytes give 3
    // more.
    std::string text = encode_base64url(Bytes(32, 0x5a));
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(decode_base64url_fixed(text, 32).size(), 32u);
    // Text that decodes cleanly is still refused when its decoded length differs from the length
    // asked for.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { decode_base64url_fixed(text, 33); }),
              "base64url field has an unexpected decoded length.");
}

TEST(LittleEndian, AppendsLowestByteFirst) {
    Bytes out;
    append_u16_le(out, 0x0102);
    append_u32_le(out, 0x03040506);
    append_u64_le(out, 0x0708090a0b0c0d0eULL);
    // Each value is appended lowest byte first, with the three appends laid end to end: 2, then 4,
    // then 8 bytes.
    EXPECT_EQ(to_hex(out), "020106050403" "0e0d0c0b0a090807");
}

}  // namespace
}  // namespace brenmarlow::protocol
