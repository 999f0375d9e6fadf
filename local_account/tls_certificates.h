#pragma once
// X.509 certificates for the service's HTTPS: a P-256 CA and server certificates it signs, in
// PEM. Failures of OpenSSL are std::runtime_error naming the step.
//
// Reentrant; no state.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::local_account {

struct PrivateKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

PrivateKey make_p256_key();
PrivateKey make_rsa_key(unsigned bits);

struct CertificateRequest {
    std::string common_name;
    EVP_PKEY* key = nullptr;
    X509* issuer = nullptr;  // nullptr: self-signed
    EVP_PKEY* issuer_key = nullptr;
    bool is_ca = false;
    std::string alt_names;        // OpenSSL's form ("IP:127.0.0.1,DNS:localhost"); empty: none
    long not_before_seconds = 0;  // from now
    long not_after_seconds = 0;
    long serial = 1;
};
Certificate make_certificate(const CertificateRequest& request);

// The 65-byte uncompressed point of a P-256 key; std::runtime_error for another key.
std::vector<std::uint8_t> p256_public_point(EVP_PKEY* key);

std::string certificate_pem(X509* certificate);
std::string public_key_pem(EVP_PKEY* key);
// PKCS#8, unencrypted: for a file only its owner reads.
std::string private_key_pem(EVP_PKEY* key);
// std::runtime_error for a text that holds no such PEM block.
PrivateKey read_private_key_pem(std::string_view pem);
Certificate read_certificate_pem(std::string_view pem);

// The subjectAltName text for a host: an IP entry for an address, else a DNS entry; loopback
// hosts get all three loopback names.
std::string alt_names_for(std::string_view host);

}  // namespace brenmarlow::local_account
