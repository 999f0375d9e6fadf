/*
 * Wraps an OpenSSL EVP_PKEY that holds an ECDSA P-256 private key. It turns OpenSSL's DER
 * signatures into a fixed 64-byte r||s with s in the lower half of the group order.
 * sign_digest_low_s asks OpenSSL for a DER signature and unpacks r and s into 32-byte big-endian
 * halves. It then folds a high s to n - s through to_low_s and checks the result before returning
 * it. unique_ptr aliases free each temporary OpenSSL object on every exit path, including throws.
 */
#include "protocol/crypto/p256_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace brenmarlow::protocol {
namespace {

// Big-endian group order n. p256_order_minus subtracts from it, and a valid s must lie below it.
constexpr P256Scalar order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
// Threshold for the low-s rule: an s greater than this counts as high and is replaced by n - s.
constexpr P256Scalar half_order = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                   0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// Offset 0 yields r and offset 32 yields s; callers pass only these two.
P256Scalar half(const P256Signature& signature, std::size_t offset) {
    P256Scalar out{};
    std::copy_n(signature.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return out;
}

bool is_zero(const P256Scalar& value) {
    return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

// Turns an OpenSSL free function into a stateless unique_ptr deleter for the aliases below.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { F(p); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Pkcs8 =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Requires an EC key whose group name is "prime256v1". The name is read into a 32-byte buffer and
// compared using its returned length.
bool is_p256(const EVP_PKEY* key) {
    char group[32] = {};
    std::size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") == 1 &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &length) == 1 &&
           std::string(group, length) == "prime256v1";
}

}  // namespace

P256Scalar p256_order_minus(const P256Scalar& s) {
    P256Scalar out{};
    int borrow = 0;
    // Walks from the last, least significant byte to the first, carrying a borrow. If the last
    // bytes are 0x51 and 0x52, the difference is -1, the borrow becomes 1 and the stored byte is
    // 255.
    for (std::size_t i = out.size(); i-- > 0;) {
        int difference = order[i] - s[i] - borrow;
        borrow = difference < 0 ? 1 : 0;
        out[i] = static_cast<std::uint8_t>(difference + (borrow << 8));
    }
    return out;
}

P256Signature to_low_s(const P256Signature& signature) {
    const P256Scalar s = half(signature, 32);
    // The signature is left unchanged when s is zero, is not below n, or is already no greater
    // than the threshold, so only a valid high s is folded.
    if (is_zero(s) || !(s < order) || !(half_order < s)) {
        return signature;
    }
    P256Signature out = signature;
    const P256Scalar low = p256_order_minus(s);
    std::copy(low.begin(), low.end(), out.begin() + 32);
    return out;
}

void P256SigningKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

P256SigningKey::P256SigningKey(evp_pkey_st* key) : key_(key) {}
P256SigningKey::P256SigningKey(P256SigningKey&&) noexcept = default;
P256SigningKey& P256SigningKey::operator=(P256SigningKey&&) noexcept = default;
P256SigningKey::~P256SigningKey() = default;

P256SigningKey P256SigningKey::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        throw_openssl_error("EVP_EC_gen ECDSA P-256");
    }
    return P256SigningKey(key);
}

P256SigningKey P256SigningKey::from_pkcs8(ByteView der) {
    const unsigned char* cursor = der.data();
    // d2i advances cursor past what it parsed. Requiring cursor to land exactly on the end refuses
    // trailing bytes after the DER structure.
    Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    EVP_PKEY* key =
        info && cursor == der.data() + der.size() ? EVP_PKCS82PKEY(info.get()) : nullptr;
    // Ownership is taken before the P-256 check, so a parsed key of another type is freed as the
    // exception leaves.
    P256SigningKey result(key);
    if (key == nullptr || !is_p256(key)) {
        throw std::invalid_argument("P-256 private key is invalid.");
    }
    return result;
}

Bytes P256SigningKey::to_pkcs8() const {
    Pkcs8 info(EVP_PKEY2PKCS8(key_.get()));
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    if (length <= 0) {
        throw_openssl_error("i2d_PKCS8_PRIV_KEY_INFO");
    }
    Bytes out(der, der + length);
    // The DER buffer holds the private key, so it is wiped as it is freed; the returned copy is
    // the caller's to wipe.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

P256Point P256SigningKey::public_point() const {
    P256Point point{};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &length) != 1) {
        throw_openssl_error("EVP_PKEY_get_octet_string_param P-256 public key");
    }
    // An uncompressed point is 65 bytes starting with 0x04; any other length or prefix is refused.
    if (length != point.size()) {
        throw std::runtime_error("OpenSSL P-256 public key has an unexpected size.");
    }
    if (point[0] != 0x04) {
        throw std::runtime_error("OpenSSL returned a non-P-256 public key.");
    }
    return point;
}

P256Signature P256SigningKey::sign_digest_low_s(ByteView digest) const {
    if (digest.size() != 32) {
        throw std::invalid_argument("ECDSA P-256 digest must be 32 bytes.");
    }
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t length = 0;
    // The first call, with a null buffer, only reports the largest DER size, which sizes der. The
    // second call writes the signature and sets length to its real size.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throw_openssl_error("EVP_PKEY_sign size");
    }
    Bytes der(length);
    if (EVP_PKEY_sign(context.get(), der.data(), &length, digest.data(), digest.size()) != 1) {
        throw_openssl_error("EVP_PKEY_sign");
    }
    const unsigned char* cursor = der.data();
    Signature parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    P256Signature signature{};
    // BN_bn2binpad left-pads r and s to 32 bytes and returns -1 when a value needs more, which the
    // != 32 test catches.
    if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), signature.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), signature.data() + 32, 32) != 32) {
        throw std::runtime_error("OpenSSL ECDSA signature size is invalid.");
    }
    signature = to_low_s(signature);
    const P256Scalar r = half(signature, 0);
    const P256Scalar s = half(signature, 32);
    // Checks the final form: r and s are non-zero, r is below n, and s is not above the low-half
    // threshold.
    if (is_zero(r) || is_zero(s) || !(r < order) || half_order < s) {
        throw std::runtime_error("OpenSSL returned an invalid ECDSA signature.");
    }
    return signature;
}

}  // namespace brenmarlow::protocol
