/*
 * Makes a trusted test CA and a second CA that clients are never told to trust. From these it
 * creates four server certificates that share one P-256 server key and differ only in issuer,
 * names or validity dates. Each certificate is loaded with that key into its own OpenSSL server
 * context. check turns every failed OpenSSL step into a std::runtime_error.
 */
#include "tests/support/account_service_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "local_account/tls_certificates.h"

namespace brenmarlow::test_support {
namespace {

using local_account::Certificate;
using local_account::make_certificate;
using local_account::make_p256_key;
using Pkey = local_account::PrivateKey;

// Reports the earliest error code queued on this thread and then clears the queue, so later
// OpenSSL calls do not see stale errors.
void check(bool ok, const char* what) {
    if (!ok) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        throw std::runtime_error(std::string("test TLS setup failed: ") + what + " (" +
                                 std::to_string(code) + ")");
    }
}

// Refuses protocols below TLS 1.2. SSL_MODE_AUTO_RETRY makes blocking reads and writes retry
// internally instead of returning a retry request.
SslContext make_server_context(X509* certificate, EVP_PKEY* key) {
    SslContext context(SSL_CTX_new(TLS_server_method()));
    check(context != nullptr, "SSL_CTX_new");
    check(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1, "min version");
    check(SSL_CTX_use_certificate(context.get(), certificate) == 1, "use_certificate");
    check(SSL_CTX_use_PrivateKey(context.get(), key) == 1, "use_PrivateKey");
    SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
    return context;
}

// Validity bounds are offsets in seconds from now. For example, -day_seconds to 30 * day_seconds
// means the certificate has been valid since a day ago and stays valid for thirty days.
constexpr long day_seconds = 24 * 60 * 60;
constexpr const char* loopback_names = "IP:127.0.0.1,IP:::1,DNS:localhost";

}  // namespace

TestTlsIdentities make_test_tls_identities() {
    // Both CA certificates have no issuer certificate and are signed with their own key. The
    // server certificates carry serials 10 to 13.
    const Pkey ca_key = make_p256_key();
    const Certificate ca =
        make_certificate({"Brenmarlow test CA", ca_key.get(), nullptr, ca_key.get(), true, "",
                          -day_seconds, 30 * day_seconds, 1});
    const Pkey stranger_key = make_p256_key();
    const Certificate stranger =
        make_certificate({"Brenmarlow stranger CA", stranger_key.get(), nullptr, stranger_key.get(),
                          true, "", -day_seconds, 30 * day_seconds, 2});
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
    // The window runs from ten days ago to one day ago, so the certificate has already expired.
    const Certificate expired =
        make_certificate({"127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false,
                          loopback_names, -10 * day_seconds, -day_seconds, 13});
    TestTlsIdentities identities;
    identities.ca_pem = local_account::certificate_pem(ca.get());
    identities.good = make_server_context(good.get(), server_key.get());
    identities.other_ca = make_server_context(foreign.get(), server_key.get());
    identities.other_name = make_server_context(misnamed.get(), server_key.get());
    identities.expired = make_server_context(expired.get(), server_key.get());
    return identities;
}

}  // namespace brenmarlow::test_support
