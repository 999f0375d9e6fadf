/*
 * Tests the P-256 helpers: subtraction from the group order, folding signatures to low-S form, key
 * generation with PKCS#8 export and import, and signing. Signatures made by a fresh key and by its
 * reloaded copy must be canonical and must verify against the public point. Malformed or over-long
 * PKCS#8 input is refused with std::invalid_argument.
 */
#include "protocol/crypto/p256_key.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol/authorization/statements.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::protocol {
namespace {

// Every input here is 64 hex characters, so the copy fills the 32-byte scalar exactly.
P256Scalar scalar(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    P256Scalar out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// half_hex is order_hex divided by two and rounded down; the order is odd, so order = 2 × half +
// 1.
const std::string order_hex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string half_hex = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";

// Cases: order − 1 ends in …550; order − half = half + 1, ending …2a9; order − 0xff borrows past
// the last byte, so …2551 becomes …2452.
TEST(P256Order, MinusBorrowsFromTheLastByteToTheFirst) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(63, '0') + "1",
         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"},
        {half_hex, "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9"},
        {"00000000000000000000000000000000000000000000000000000000000000ff",
         "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632452"},
    };
    for (const auto& [s, expected] : cases) {
        EXPECT_EQ(to_hex(p256_order_minus(scalar(s))), expected) << s;
    }
}

TEST(P256Order, OnlyAnUpperHalfSIsFolded) {
    // The signature holds r in bytes 0–31 and s in bytes 32–63; r is set to a small non-zero value
    // so that only s varies.
    const auto with_s = [](const std::string& s_hex) {
        P256Signature signature{};
        signature[31] = 7;  // r
        const P256Scalar s = scalar(s_hex);
        std::copy(s.begin(), s.end(), signature.begin() + 32);
        return signature;
    };
    const std::string above_half =
        "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a9";
    // half + 1 lies above half and folds to order − (half + 1) = half.
    EXPECT_EQ(to_hex(ByteView(to_low_s(with_s(above_half))).subspan(32)), half_hex);
    // half itself, zero and a value equal to the order are all left unchanged; only values
    // strictly above half are folded.
    for (const std::string& unchanged : {half_hex, std::string(64, '0'), order_hex}) {
        EXPECT_EQ(to_low_s(with_s(unchanged)), with_s(unchanged)) << unchanged;
    }
}

TEST(P256SigningKey, SignaturesVerifyInLowSFormAndSurviveAPkcs8RoundTrip) {
    const P256SigningKey key = P256SigningKey::generate();
    const P256Point point = key.public_point();
    // A leading 0x04 marks the uncompressed point form.
    EXPECT_EQ(point[0], 0x04);
    const P256SigningKey copy = P256SigningKey::from_pkcs8(key.to_pkcs8());
    EXPECT_EQ(copy.public_point(), point);

    for (int i = 0; i < 32; ++i) {  // about half of raw signatures come out high-S
        const Bytes digest = sha256(as_bytes(std::to_string(i)));
        // Signing alternates between the generated key and its reloaded copy, so the PKCS#8 round
        // trip must keep the private scalar, not only the public point.
        const P256Signature signature = (i % 2 ? copy : key).sign_digest_low_s(digest);
        EXPECT_TRUE(authorization::is_canonical_signature(signature));
        EXPECT_TRUE(authorization::verify_p256_signature(point, digest, signature));
    }
    // A 31-byte digest is refused, so digests must be exactly 32 bytes.
    EXPECT_THROW(key.sign_digest_low_s(Bytes(31)), std::invalid_argument);
}

TEST(P256SigningKey, RefusesKeysThatAreNotP256) {
    Bytes garbage = from_hex("3003020100");
    // A short DER sequence that holds no P-256 key is refused rather than yielding a key.
    EXPECT_THROW(P256SigningKey::from_pkcs8(garbage), std::invalid_argument);
    Bytes der = P256SigningKey::generate().to_pkcs8();
    der.push_back(0);  // trailing bytes
    // A valid encoding followed by one extra byte is refused, so the whole input must be consumed.
    EXPECT_THROW(P256SigningKey::from_pkcs8(der), std::invalid_argument);
}

}  // namespace
}  // namespace brenmarlow::protocol
