/*
 * Checks the crypto helpers against fixed expectations. SHA-256 and HMAC-SHA-256 digests are
 * compared with known values. AES-256-GCM is run on known vectors, then made to fail on tampered
 * input and on bad argument lengths. Random bytes, constant-time comparison and wiping of secret
 * text are also covered. Each refusal is checked by its exact std::invalid_argument text, so those
 * sentences are behaviour the functions must keep. Byte results are compared as lower-case hex
 * from to_hex, so a change in hex casing would break every vector test.
 */
#include "protocol/crypto/crypto.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::protocol {
namespace {

// Digests are compared as text so that a failing expectation prints readable hex rather than raw
// bytes.
std::string hex_of(const Bytes& bytes) { return to_hex(bytes); }

// The inputs cover the empty message, a 3-byte message and a 56-byte message; 56 + 1 padding byte
// + 8 length bytes exceeds 64, so the last case needs a second compression block.
TEST(Sha256, MatchesPublishedVectors) {
    struct Case {
        std::string input;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        // Streaming the input labels each failure, which matters because the three cases share one
        // expectation line.
        EXPECT_EQ(hex_of(sha256(as_bytes(c.input))), c.digest) << c.input;
    }
}

// Key lengths are 20 bytes, 4 bytes and 131 bytes; only the last is longer than the 64-byte block
// and so reaches the key-hashing path.
TEST(HmacSha256, MatchesRfc4231Vectors) {
    struct Case {
        std::string key;
        std::string message;
        std::string mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hmac_sha256_hex(as_bytes(c.key), as_bytes(c.message)), c.mac);
    }
}

// The key is refused when empty, but an empty message is an ordinary input that still yields a
// full MAC.
TEST(HmacSha256, EmptySecretRefusedEmptyMessageAccepted) {
    try {
        hmac_sha256_hex({}, as_bytes("message"));
        // FAIL() also returns from the test, so it is reached only when no exception was thrown.
        FAIL() << "empty secret accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "authentication secret cannot be empty.");
    }
    // 64 characters is the 32-byte MAC written as two hex digits per byte.
    EXPECT_EQ(hmac_sha256_hex(as_bytes("key"), {}).size(), 64u);
}

// Every field is hex text that is decoded with from_hex before use; an empty field decodes to an
// empty byte vector.
struct GcmVector {
    std::string key, nonce, aad, plaintext, ciphertext, tag;
};

// AES-256 cases of the published GCM test vectors (test cases 13, 14 and 16).
const GcmVector gcm_vectors[] = {
    {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Each vector checks ciphertext and tag separately, then decrypts the produced pair; the first
// vector has no plaintext, so only its tag carries information.
TEST(Aes256Gcm, EncryptsAndDecryptsPublishedVectors) {
    for (const auto& v : gcm_vectors) {
        Bytes key = from_hex(v.key), nonce = from_hex(v.nonce), aad = from_hex(v.aad);
        Bytes plaintext = from_hex(v.plaintext);
        AesGcmCiphertext sealed = aes256_gcm_encrypt(key, nonce, aad, plaintext);
        EXPECT_EQ(hex_of(sealed.ciphertext), v.ciphertext);
        EXPECT_EQ(hex_of(sealed.tag), v.tag);
        // A successful decrypt returns the plaintext bytes, so a round trip must give back exactly
        // the decoded input.
        EXPECT_EQ(aes256_gcm_decrypt(key, nonce, aad, sealed.ciphertext, sealed.tag), plaintext);
    }
}

// Vector 2 is used because its AAD (20 bytes), ciphertext (60 bytes) and tag (16 bytes) are all
// non-empty and longer than 3 bytes, so index 3 exists in each.
TEST(Aes256Gcm, AnyFlippedBitFailsAuthentication) {
    const auto& v = gcm_vectors[2];
    Bytes key = from_hex(v.key), nonce = from_hex(v.nonce);
    Bytes aad = from_hex(v.aad), ciphertext = from_hex(v.ciphertext), tag = from_hex(v.tag);
    // Only one field is corrupted per pass, so each of AAD, ciphertext and tag is shown to be
    // covered by authentication on its own.
    for (Bytes* target : {&aad, &ciphertext, &tag}) {
        (*target)[3] ^= 0x10;
        try {
            // With only one bit changed the lengths still pass, so the throw can only come from
            // the authentication check.
            aes256_gcm_decrypt(key, nonce, aad, ciphertext, tag);
            ADD_FAILURE() << "tampered input accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "encrypted payload authentication failed.");
        }
        (*target)[3] ^= 0x10;
    }
}

// Each case corrects one more argument than the one before, which shows the order of checks: key
// length (32) first, then nonce (12), then tag (16).
TEST(Aes256Gcm, ArgumentChecksInOrder) {
    Bytes key(32), nonce(12), tag(16), bad_key(31), bad_nonce(11), bad_tag(15);
    struct Case {
        Bytes key, nonce, tag;
        const char* message;
    } cases[] = {
        {bad_key, bad_nonce, bad_tag, "AES-256-GCM key must be 32 bytes."},
        {key, bad_nonce, bad_tag, "AES-GCM nonce must be 12 bytes."},
        {key, nonce, bad_tag, "AES-GCM tag must be 16 bytes."},
    };
    for (const auto& c : cases) {
        try {
            // AAD and ciphertext are empty because every case already has a length fault that is
            // reported before any decryption work.
            aes256_gcm_decrypt(c.key, c.nonce, {}, {}, c.tag);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Encryption applies the same key-length rule, even though it takes no tag.
    EXPECT_THROW(aes256_gcm_encrypt(bad_key, nonce, {}, {}), std::invalid_argument);
}

// A request for zero bytes is valid and yields an empty vector; 33 shows that lengths need not be
// a multiple of any block size.
TEST(RandomBytes, SizesAndLimits) {
    EXPECT_TRUE(random_bytes(0).empty());
    EXPECT_EQ(random_bytes(33).size(), 33u);
    // Two independent 16-byte draws colliding has a chance of 2^-128, so equality here would point
    // to a fixed or reused source.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    std::string nonce = random_hex_nonce();
    EXPECT_EQ(nonce.size(), 32u);
    // The nonce must be exactly 32 lower-case hex characters, so no upper-case digits or
    // separators are allowed.
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    try {
        // 4294967296 is 2^32, one more than the largest 32-bit count.
        random_bytes(4294967296ULL);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "random byte request is too large for encryption.");
    }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(constant_time_equal(std::string_view("token"), std::string_view("token")));
    // The strings differ only in their last character, so the comparison must look at every byte
    // rather than stopping early on a shared prefix.
    EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("tokem")));
    // A string that is equal for the shorter length but longer overall must still compare unequal.
    EXPECT_FALSE(constant_time_equal(std::string_view("token"), std::string_view("token1")));
    EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));
}

TEST(SecureWipe, ClearsSecretText) {
    std::string secret = "hunter2";
    // After wiping, the string is left empty, so callers cannot reuse its old length or content.
    secure_wipe(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace brenmarlow::protocol
