/*
 * Wraps OpenSSL for the program's cryptography: random bytes and the identifiers made from them,
 * SHA-256, hex HMAC-SHA256, AES-256-GCM sealing and opening, constant-time comparison and memory
 * wiping. Sizes are checked against max_crypto_input_bytes first and refused with
 * std::invalid_argument. A failing OpenSSL call becomes a std::runtime_error through
 * throw_openssl_error. Inputs that OpenSSL takes with int lengths pass through feed_in_chunks.
 * Each GCM call builds its own context with make_gcm_context, so no state is shared between calls.
 */
#include "protocol/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::protocol {
namespace {

// The GCM sizes used by the argument checks and the tag calls: a 12-byte nonce, a 16-byte tag and
// a 32-byte AES-256 key.
constexpr std::size_t gcm_nonce_bytes = 12;
constexpr std::size_t gcm_tag_bytes = 16;
constexpr std::size_t aes256_key_bytes = 32;

// Deleters that let unique_ptr free the OpenSSL objects on every exit, including the throws from
// throw_openssl_error.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// OpenSSL takes int lengths; inputs are already limited to 32 bits, so split larger views.
template <typename Update>
void feed_in_chunks(ByteView data, Update update) {
    // Each call takes at most half of INT_MAX. A 2147483648-byte view is fed as 1073741823,
    // 1073741823 and 2 bytes, and an empty view makes no call at all.
    constexpr std::size_t chunk = INT_MAX / 2;
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
        std::size_t length = std::min(chunk, data.size() - offset);
        update(data.data() + offset, static_cast<int>(length));
    }
}

void check_gcm_arguments(ByteView key, ByteView nonce) {
    if (key.size() != aes256_key_bytes) {
        throw std::invalid_argument("AES-256-GCM key must be 32 bytes.");
    }
    if (nonce.size() != gcm_nonce_bytes) {
        throw std::invalid_argument("AES-GCM nonce must be 12 bytes.");
    }
}

CipherContext make_gcm_context(ByteView key, ByteView nonce, bool encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) {
        throw_openssl_error("EVP_CIPHER_CTX_new AES-GCM");
    }
    auto init = encrypt ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
    // The first init only picks the cipher, so the nonce length can be set before the second init
    // supplies the key and nonce.
    if (init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        throw_openssl_error(encrypt ? "EVP_EncryptInit_ex2 AES-GCM" : "EVP_DecryptInit_ex2 AES-GCM");
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                            static_cast<int>(gcm_nonce_bytes), nullptr) != 1) {
        throw_openssl_error("EVP_CIPHER_CTX_ctrl AES-GCM nonce length");
    }
    // A null cipher keeps the one chosen above and loads the key and nonce into the same context.
    if (init(context.get(), nullptr, key.data(), nonce.data(), nullptr) != 1) {
        throw_openssl_error(encrypt ? "EVP_EncryptInit_ex2 AES-GCM key"
                                    : "EVP_DecryptInit_ex2 AES-GCM key");
    }
    return context;
}

}  // namespace

void throw_openssl_error(std::string_view operation) {
    // Only the earliest queued code is reported. The rest of the queue is cleared so it cannot
    // surface in a later failure's message, and an empty queue reports code 0.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    throw std::runtime_error(std::string(operation) + " failed with OpenSSL error " +
                             std::to_string(code));
}

void check_crypto_input_size(std::uint64_t size, std::string_view what) {
    if (size > max_crypto_input_bytes) {
        throw std::invalid_argument(std::string(what) + " is too large for encryption.");
    }
}

Bytes random_bytes(std::uint64_t count) {
    if (count > max_crypto_input_bytes) {
        throw std::invalid_argument("random byte request is too large for encryption.");
    }
    // A zero count returns an empty buffer without calling RAND_bytes.
    Bytes out(static_cast<std::size_t>(count));
    if (count == 0) {
        return out;
    }
    // feed_in_chunks hands out const pointers, so the cast restores write access to out's own
    // buffer for RAND_bytes to fill.
    feed_in_chunks(out, [](const std::uint8_t* data, int length) {
        if (RAND_bytes(const_cast<std::uint8_t*>(data), length) != 1) {
            throw_openssl_error("RAND_bytes");
        }
    });
    return out;
}

std::string random_hex_nonce() { return to_hex(random_bytes(16)); }

std::string random_uuid_v4() {
    Bytes bytes = random_bytes(16);
    if (bytes.size() != 16) {
        secure_wipe(bytes);
        throw std::runtime_error("CSPRNG returned an invalid UUID length.");
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, as RFC 4122 prescribes
    // for random UUIDs: byte 6 of 0xA7 becomes 0x47, and byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    secure_wipe(bytes);
    return text;
}

Bytes sha256(ByteView input) {
    check_crypto_input_size(input.size(), "hash input");
    Bytes digest(32);
    // EVP_Digest takes a size_t length, so no chunking is needed; the length it reports must match
    // the 32-byte buffer.
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        throw_openssl_error("EVP_Digest SHA-256");
    }
    if (length != digest.size()) {
        throw std::runtime_error("OpenSSL SHA-256 provider returned an unexpected digest length.");
    }
    return digest;
}

std::string hmac_sha256_hex(ByteView secret, ByteView message) {
    // An empty secret is refused outright rather than keying HMAC with nothing.
    if (secret.empty()) {
        throw std::invalid_argument("authentication secret cannot be empty.");
    }
    if (secret.size() > max_crypto_input_bytes) {
        throw std::invalid_argument("authentication secret is too large for authentication.");
    }
    if (message.size() > max_crypto_input_bytes) {
        throw std::invalid_argument("authentication message is too large for authentication.");
    }
    // The HMAC implementation is fetched on each call and released by MacFree on return or throw.
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) {
        throw_openssl_error("EVP_MAC_fetch HMAC");
    }
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(EVP_MAC_CTX_new(mac.get()));
    if (!context) {
        throw_openssl_error("EVP_MAC_CTX_new HMAC");
    }
    // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer;
    // the size 0 leaves OpenSSL to measure the string.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(context.get(), secret.data(), secret.size(), params) != 1) {
        throw_openssl_error("EVP_MAC_init HMAC");
    }
    // An empty message skips the update call, and the result is still the HMAC of empty input.
    if (!message.empty() && EVP_MAC_update(context.get(), message.data(), message.size()) != 1) {
        throw_openssl_error("EVP_MAC_update HMAC");
    }
    std::uint8_t digest[32];
    std::size_t length = 0;
    if (EVP_MAC_final(context.get(), digest, &length, sizeof digest) != 1 ||
        length != sizeof digest) {
        throw_openssl_error("EVP_MAC_final HMAC");
    }
    std::string hex = to_hex(ByteView(digest, length));
    // The raw digest on the stack is wiped once its hex form exists.
    secure_wipe(digest, sizeof digest);
    return hex;
}

AesGcmCiphertext aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView additional_data,
                                    ByteView plaintext) {
    check_gcm_arguments(key, nonce);
    check_crypto_input_size(additional_data.size(), "authenticated data");
    check_crypto_input_size(plaintext.size(), "encrypted payload");

    CipherContext context = make_gcm_context(key, nonce, true);
    int length = 0;
    // Additional data goes in with a null output pointer, which GCM treats as authenticated-only
    // input, and it must come before any plaintext.
    feed_in_chunks(additional_data, [&](const std::uint8_t* data, int size) {
        if (EVP_EncryptUpdate(context.get(), nullptr, &length, data, size) != 1) {
            throw_openssl_error("EVP_EncryptUpdate AES-GCM additional data");
        }
    });
    AesGcmCiphertext result;
    // GCM adds no padding, so the ciphertext never exceeds the plaintext size. written tracks what
    // each update produced, and the final resize keeps only that.
    result.ciphertext.resize(plaintext.size());
    std::size_t written = 0;
    feed_in_chunks(plaintext, [&](const std::uint8_t* data, int size) {
        if (EVP_EncryptUpdate(context.get(), result.ciphertext.data() + written, &length, data,
                              size) != 1) {
            throw_openssl_error("EVP_EncryptUpdate AES-GCM");
        }
        written += static_cast<std::size_t>(length);
    });
    if (EVP_EncryptFinal_ex(context.get(), result.ciphertext.data() + written, &length) != 1) {
        throw_openssl_error("EVP_EncryptFinal_ex AES-GCM");
    }
    written += static_cast<std::size_t>(length);
    result.ciphertext.resize(written);
    // The tag is read only after EVP_EncryptFinal_ex has completed the computation.
    result.tag.resize(gcm_tag_bytes);
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_bytes),
                            result.tag.data()) != 1) {
        throw_openssl_error("EVP_CIPHER_CTX_ctrl AES-GCM tag");
    }
    return result;
}

Bytes aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView additional_data,
                         ByteView ciphertext, ByteView tag) {
    check_gcm_arguments(key, nonce);
    if (tag.size() != gcm_tag_bytes) {
        throw std::invalid_argument("AES-GCM tag must be 16 bytes.");
    }
    check_crypto_input_size(additional_data.size(), "authenticated data");
    check_crypto_input_size(ciphertext.size(), "encrypted payload");

    CipherContext context = make_gcm_context(key, nonce, false);
    int length = 0;
    feed_in_chunks(additional_data, [&](const std::uint8_t* data, int size) {
        if (EVP_DecryptUpdate(context.get(), nullptr, &length, data, size) != 1) {
            throw_openssl_error("EVP_DecryptUpdate AES-GCM additional data");
        }
    });
    Bytes plaintext(ciphertext.size());
    std::size_t written = 0;
    feed_in_chunks(ciphertext, [&](const std::uint8_t* data, int size) {
        if (EVP_DecryptUpdate(context.get(), plaintext.data() + written, &length, data, size) !=
            1) {
            throw_openssl_error("EVP_DecryptUpdate AES-GCM");
        }
        written += static_cast<std::size_t>(length);
    });
    // The expected tag must be set before EVP_DecryptFinal_ex, which is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_bytes),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        throw_openssl_error("EVP_CIPHER_CTX_ctrl AES-GCM tag");
    }
    // A failed final means the tag did not match. The queue is cleared, the unauthenticated
    // plaintext is wiped, and the caller gets std::invalid_argument instead of the runtime_error
    // used for OpenSSL faults.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &length) != 1) {
        ERR_clear_error();
        secure_wipe(plaintext);
        throw std::invalid_argument("encrypted payload authentication failed.");
    }
    written += static_cast<std::size_t>(length);
    plaintext.resize(written);
    return plaintext;
}

bool constant_time_equal(ByteView a, ByteView b) {
    // Lengths are compared openly and only the contents in constant time; two empty views are
    // equal without calling CRYPTO_memcmp.
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(void* data, std::size_t size) {
    // A null pointer or zero size does nothing; otherwise OPENSSL_cleanse overwrites every byte of
    // the range.
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

}  // namespace brenmarlow::protocol
