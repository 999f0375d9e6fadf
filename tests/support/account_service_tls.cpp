#include "tests/support/account_service_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace brenmarlow::test_support {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw std::runtime_error(std::string("test TLS setup failed: ") + what + " (" +
                                 std::to_string(code) + ")");
    }
}

Pkey make_p256_key() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
}

struct CertificateRequest {
    const char* common_name;
    EVP_PKEY* key;
    X509* issuer;  // nullptr: self-signed
    EVP_PKEY* issuer_key;
    bool is_ca;
    const char* alt_names;  // nullptr: none
    long not_before_seconds;
    long not_after_seconds;
    long serial;
};

Certificate make_certificate(const CertificateRequest& request) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    check(X509_set_version(cert, 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), request.serial) == 1, "serial");
    check(X509_gmtime_adj(X509_getm_notBefore(cert), request.not_before_seconds) != nullptr,
          "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), request.not_after_seconds) != nullptr,
          "notAfter");
    check(X509_set_pubkey(cert, request.key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(request.common_name),
                                     -1, -1, 0) == 1,
          "subject");
    X509* issuer = request.issuer != nullptr ? request.issuer : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer");
    if (request.is_ca) {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, issuer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, issuer, NID_authority_key_identifier, "keyid");
    }
    if (request.alt_names != nullptr) {
        add_extension(cert, issuer, NID_subject_alt_name, request.alt_names);
    }
    check(X509_sign(cert, request.issuer_key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

std::string to_pem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

SslContext make_server_context(X509* certificate, EVP_PKEY* key) {
    SslContext context(SSL_CTX_new(TLS_server_method()));
    check(context != nullptr, "SSL_CTX_new");
    check(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1, "min version");
    check(SSL_CTX_use_certificate(context.get(), certificate) == 1, "use_certificate");
    check(SSL_CTX_use_PrivateKey(context.get(), key) == 1, "use_PrivateKey");
    SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
    return context;
}

constexpr long day_seconds = 24 * 60 * 60;
constexpr const char* loopback_names = "IP:127.0.0.1,IP:::1,DNS:localhost";

}  // namespace

TestTlsIdentities make_test_tls_identities() {
    const Pkey ca_key = make_p256_key();
    const Certificate ca =
        make_certificate({"Brenmarlow test CA", ca_key.get(), nullptr, ca_key.get(), true, nullptr,
                          -day_seconds, 30 * day_seconds, 1});
    const Pkey stranger_key = make_p256_key();
    const Certificate stranger =
        make_certificate({"Brenmarlow stranger CA", stranger_key.get(), nullptr, stranger_key.get(),
                          true, nullptr, -day_seconds, 30 * day_seconds, 2});
    const Pkey server_key = make_p256_key();
    const Certificate good =
        make_certificate({"127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false,
                          loopback_names, -day_seconds, 30 * day_seconds, 10});
    const Certificate foreign =
        make_certificate({"127.0.0.1", server_key.get(), stranger.get(), stranger_key.get(), false,
                          loopback_names, -day_seconds, 30 * day_seconds, 11});
    const Certificate misnamed =
        make_certificate({"elsewhere.invalid", server_key.get(), ca.get(), ca_key.get(), false,
                          "DNS:elsewhere.invalid", -day_seconds, 30 * day_seconds, 12});
    const Certificate expired =
        make_certificate({"127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false,
                          loopback_names, -10 * day_seconds, -day_seconds, 13});
    TestTlsIdentities identities;
    identities.ca_pem = to_pem(ca.get());
    identities.good = make_server_context(good.get(), server_key.get());
    identities.other_ca = make_server_context(foreign.get(), server_key.get());
    identities.other_name = make_server_context(misnamed.get(), server_key.get());
    identities.expired = make_server_context(expired.get(), server_key.get());
    return identities;
}

}  // namespace brenmarlow::test_support
