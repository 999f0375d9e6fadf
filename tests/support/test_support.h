#pragma once
// Helpers shared by the test suites: an independent HMAC for golden proofs and the text of the
// exception a call throws.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace brenmarlow::test_support {

// Independent of the library's HMAC path: OpenSSL's one-shot HMAC, as lowercase hex.
inline std::string reference_hmac(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

// The what() text of the Exception that call throws, or "no error".
template <typename Exception, typename Call>
std::string error_of(Call call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace brenmarlow::test_support
