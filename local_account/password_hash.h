#pragma once
// Passwords as scrypt hashes (memory-hard, OpenSSL): "scrypt$<log2 N>$<r>$<p>$<salt>$<hash>",
// salt and hash base64url. Verification compares in constant time.
//
// Reentrant; no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmarlow::local_account {

struct ScryptCost {
    std::uint32_t log2_n = 15;  // 2^15 * 128 * r bytes: 32 MiB with r = 8
    std::uint32_t r = 8;
    std::uint32_t p = 1;
};

// std::runtime_error when OpenSSL fails.
std::string hash_password(std::string_view password, const ScryptCost& cost);
// False for a wrong password and for a stored text that is not a hash of this form.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace brenmarlow::local_account
