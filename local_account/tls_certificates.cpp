/*
 * Builds the service's TLS material with OpenSSL: key generation, X.509 v3 certificate assembly,
 * PEM conversion in both directions, and subjectAltName text for a host. Every OpenSSL step goes
 * through check, which turns a failed call into std::runtime_error with the step's name and the
 * first queued OpenSSL error code. A CA comes from make_certificate with is_ca set and no issuer.
 * A server certificate passes that CA and its key as issuer, plus alt_names_for(host), so its
 * authority key identifier can be taken from the CA's subject key identifier.
 */
#include "local_account/tls_certificates.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace brenmarlow::local_account {
namespace {

// The code is the oldest entry in OpenSSL's error queue, or 0 when the failed check was not an
// OpenSSL call, such as a null pointer test. The queue is cleared so a later check cannot report
// this stale code.
void check(bool ok, const char* what) {
    if (!ok) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw std::runtime_error(std::string("TLS setup failed: ") + what + " (" +
                                 std::to_string(code) + ")");
    }
}

// The context names both issuer and subject so that "hash" can hash the subject's key and "keyid"
// can copy the issuer's subject key identifier; for a self-signed certificate both are the
// certificate itself.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores its own copy, so the extension is freed here whether or not adding
    // succeeded.
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The pointer refers to memory the BIO owns, so the bytes are copied into the string before the
// caller frees the BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A read-only memory BIO that views `pem` without copying it, so the text must outlive the
// returned BIO.
Bio read_bio(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    check(bio != nullptr, "BIO_new_mem_buf");
    return bio;
}

}  // namespace

PrivateKey make_p256_key() {
    PrivateKey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

PrivateKey make_rsa_key(unsigned bits) {
    PrivateKey key(EVP_RSA_gen(bits));
    check(key != nullptr, "EVP_RSA_gen");
    return key;
}

Certificate make_certificate(const CertificateRequest& request) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // Version numbers count from 0, so 2 makes an X.509 v3 certificate, which extensions require.
    check(X509_set_version(cert, 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), request.serial) == 1, "serial");
    // Both bounds are offsets in seconds from the current time, e.g. 0 and 86400 for a certificate
    // valid from now for one day.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), request.not_before_seconds) != nullptr,
          "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), request.not_after_seconds) != nullptr,
          "notAfter");
    check(X509_set_pubkey(cert, request.key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0) == 1,
          "subject");
    // With no issuer the certificate names itself as issuer and must then be signed with its own
    // key through issuer_key.
    X509* issuer = request.issuer != nullptr ? request.issuer : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer");
    if (request.is_ca) {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The CA's subject key identifier is what each server certificate's authority key
        // identifier ("keyid") is copied from.
        add_extension(cert, issuer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, issuer, NID_authority_key_identifier, "keyid");
    }
    // An empty alt_names adds no subjectAltName extension at all.
    if (!request.alt_names.empty()) {
        add_extension(cert, issuer, NID_subject_alt_name, request.alt_names.c_str());
    }
    // X509_sign returns the signature's length, so any positive value is success.
    check(X509_sign(cert, request.issuer_key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

std::vector<std::uint8_t> p256_public_point(EVP_PKEY* key) {
    std::vector<std::uint8_t> point(65);
    std::size_t length = 0;
    // The buffer holds exactly 65 bytes, the size of an uncompressed P-256 point; a key of another
    // type or size fails the call or reports another length, and both lead to the throw.
    if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(),
                                        &length) != 1 ||
        length != 65) {
        ERR_clear_error();
        throw std::runtime_error("The key is not a P-256 key.");
    }
    return point;
}

std::string certificate_pem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string public_key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(bio != nullptr && PEM_write_bio_PUBKEY(bio.get(), key) == 1, "PEM_write_bio_PUBKEY");
    return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
    // A secure-memory BIO holds the key text while it is encoded; the returned std::string is
    // ordinary memory.
    Bio bio(BIO_new(BIO_s_secmem()), &BIO_free);
    check(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

PrivateKey read_private_key_pem(std::string_view pem) {
    Bio bio = read_bio(pem);
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

Certificate read_certificate_pem(std::string_view pem) {
    Bio bio = read_bio(pem);
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "PEM_read_bio_X509");
    return certificate;
}

std::string alt_names_for(std::string_view host) {
    const std::string text(host);
    // The three loopback spellings all yield the same list, so a client that connects through any
    // of them finds its name in the certificate.
    if (text == "127.0.0.1" || text == "::1" || text == "localhost") {
        return "IP:127.0.0.1,IP:::1,DNS:localhost";
    }
    // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton may write.
    unsigned char address[16];
    if (::inet_pton(AF_INET, text.c_str(), address) == 1 ||
        ::inet_pton(AF_INET6, text.c_str(), address) == 1) {
        return "IP:" + text;
    }
    return "DNS:" + text;
}

}  // namespace brenmarlow::local_account
