#pragma once
// Helpers shared by the test suites: an independent HMAC for golden proofs, the text of the
// exception a call throws, a whole file's bytes, and an environment without HTTP proxies.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// Loopback must never go through a proxy the environment may name. Call before any thread
// starts (it changes this process's environment).
inline void bypass_http_proxies() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("NO_PROXY", "*", 1);
}

// Every byte of the file at `path`; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace brenmarlow::test_support
