#pragma once
// Test certificates for the account-service double: a CA and server certificates (good, from
// another CA, for another name, expired), each ready as an OpenSSL server context.

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace brenmarlow::test_support {

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

struct TestTlsIdentities {
    std::string ca_pem;     // the CA clients are told to trust
    SslContext good;        // signed by that CA for 127.0.0.1, ::1 and localhost
    SslContext other_ca;    // same names, signed by a CA nobody trusts
    SslContext other_name;  // signed by the CA for another host name only
    SslContext expired;     // signed by the CA, valid until yesterday
};

// Throws std::runtime_error when OpenSSL fails.
TestTlsIdentities make_test_tls_identities();

}  // namespace brenmarlow::test_support
