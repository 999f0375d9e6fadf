#pragma once
// ECDSA P-256 signing keys on OpenSSL 3: generated or read from PKCS#8, exported as the 65-byte
// uncompressed point, and signing 32-byte digests into the 64-byte big-endian r||s form with s
// in its low half, the only form the relay and the agent accept. A key is one owner's; its
// operations are safe from any thread. Library failures are std::runtime_error naming the step.

#include <array>
#include <cstdint>
#include <memory>

#include "protocol/crypto/crypto.h"

struct evp_pkey_st;

namespace brenmarlow::protocol {

using P256Point = std::array<std::uint8_t, 65>;      // 0x04 || X || Y
using P256Signature = std::array<std::uint8_t, 64>;  // r || s, big-endian
using P256Scalar = std::array<std::uint8_t, 32>;     // big-endian

// n - s for the P-256 group order n, by byte-wise subtraction with borrow.
P256Scalar p256_order_minus(const P256Scalar& s);
// The same signature with s replaced by n - s when s lies in the upper half of the order.
P256Signature to_low_s(const P256Signature& signature);

class P256SigningKey {
  public:
    static P256SigningKey generate();
    // std::invalid_argument "P-256 private key is invalid." for anything but a P-256 key.
    static P256SigningKey from_pkcs8(ByteView der);

    P256SigningKey(P256SigningKey&&) noexcept;
    P256SigningKey& operator=(P256SigningKey&&) noexcept;
    ~P256SigningKey();

    // The private key as PKCS#8 DER; the caller wipes it.
    Bytes to_pkcs8() const;
    P256Point public_point() const;
    // std::invalid_argument for a digest that is not 32 bytes.
    P256Signature sign_digest_low_s(ByteView digest) const;

  private:
    explicit P256SigningKey(evp_pkey_st* key);
    struct Free {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace brenmarlow::protocol
