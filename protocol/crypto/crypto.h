#pragma once
// Cryptographic primitives of the wire protocol on OpenSSL 3 EVP: random bytes, SHA-256,
// HMAC-SHA256 and AES-256-GCM. Every call is stateless and safe from any thread.
// Argument errors are std::invalid_argument (raised before OpenSSL is touched); library
// failures are std::runtime_error "<step> failed with OpenSSL error <code>".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmarlow::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views the bytes of a text without copying.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::uint64_t max_crypto_input_bytes = 4294967295ULL;

struct AesGcmCiphertext {
    Bytes ciphertext;
    Bytes tag;  // 16 bytes
};

// Throws std::runtime_error "<operation> failed with OpenSSL error <code>" with the oldest
// queued OpenSSL error code, clearing the queue.
[[noreturn]] void throw_openssl_error(std::string_view operation);

// what + " is too large for encryption." when size exceeds 4294967295.
void check_crypto_input_size(std::uint64_t size, std::string_view what);

Bytes random_bytes(std::uint64_t count);
std::string random_hex_nonce();  // 32 lowercase hex digits of 16 random bytes
// A fresh canonical lower-case UUIDv4 (8-4-4-4-12, version 4, variant 8/9/a/b).
std::string random_uuid_v4();

Bytes sha256(ByteView input);
std::string hmac_sha256_hex(ByteView secret, ByteView message);

AesGcmCiphertext aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView additional_data,
                                    ByteView plaintext);
Bytes aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView additional_data,
                         ByteView ciphertext, ByteView tag);

// Constant-time equality of two byte strings (length differences are not hidden).
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

// Overwrites memory in a way the optimiser cannot drop; used for secrets before release.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::string& text) {
    secure_wipe(text.data(), text.size());
    text.clear();
}
inline void secure_wipe(Bytes& bytes) {
    secure_wipe(bytes.data(), bytes.size());
    bytes.clear();
}

// A byte buffer that holds secret material and zero-fills itself however the scope is left.
struct WipedBytes {
    Bytes bytes;
    WipedBytes() = default;
    explicit WipedBytes(Bytes value) : bytes(std::move(value)) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { secure_wipe(bytes); }
};

}  // namespace brenmarlow::protocol
