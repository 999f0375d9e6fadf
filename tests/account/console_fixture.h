/*
 * Sets up the shared world for the account test suites. A double-backed service and console read
 * `service_now_`, while clients and sessions read `local_now_`, so a test can move one clock
 * without the other. The constructor writes the double's CA certificate into a private temporary
 * folder, then builds a validated release configuration and a curl transport that trusts only that
 * CA. Clients share that one transport unless a test asks for a connection of its own. Helpers
 * register accounts with a paired device, make test keys and turn the double's private key into a
 * signing key.
 */
#pragma once
// A signed-in world for the account suites: the HTTPS account double with the console endpoints,
// a release configuration aimed at it, and one clock shared by the service and the console so
// tests move time instead of waiting for it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "account/account_api_client.h"
#include "account/http/curl_http_transport.h"
#include "account/http/release_config.h"
#include "platform/protected_data.h"
#include "protocol/crypto/p256_key.h"
#include "tests/support/account_console_service.h"
#include "tests/support/account_service_double.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {

inline constexpr std::int64_t start_time = 1767225600;  // 2026-01-01
inline constexpr std::string_view test_relay = "5d0c1f4e-8a2b-4c3d-9e7f-0a1b2c3d4e5f";
inline constexpr std::string_view test_device = "0f8e2d4c-6b1a-4e9f-8c7d-1a2b3c4d5e6f";

// The double's private authorization key as a signing key, to sign leases as the double would.
inline protocol::P256SigningKey signing_key_of(EVP_PKEY* key) {
    // Re-encodes the key as PKCS#8 DER so the protocol signing key can parse it; OpenSSL allocates
    // the DER buffer, so it is copied before `OPENSSL_free` releases it.
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    protocol::Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return protocol::P256SigningKey::from_pkcs8(bytes);
}

class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "account-tests.XXXXXX").string();
        // `mkdtemp` replaces the trailing `XXXXXX` in place inside the string's buffer, which is
        // why `pattern` is later taken as the path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The error-code overload of `remove_all` keeps the destructor from throwing when cleanup
        // fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline platform::ProtectedDataKey test_key(const TemporaryFolder& folder) {
    // The protected-data key lives inside the temporary folder, tied to the current effective user
    // id.
    return {folder.path() / "config" / "protected-data.key", ::geteuid()};
}

class ConsoleWorld : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Runs once per suite so loopback requests to the double are sent directly instead of
        // through any configured HTTP proxy.
        test_support::bypass_http_proxies();
    }

    ConsoleWorld() {
        const std::string ca_file = (folder_.path() / "ca.pem").string();
        std::ofstream(ca_file) << service_.ca_pem();
        // The double's settings text is applied over the compiled configuration and then
        // validated, as a release would be, so the origin and CA point at the double.
        config_ = validate_release_config(apply_release_settings(
            compiled_release_config(), service_.settings_text(ca_file), "release.conf"));
        transport_ = std::make_shared<CurlHttpTransport>(config_.account_api_origin,
                                                         CurlHttpTransportOptions{ca_file, {}});
    }

    std::shared_ptr<AccountApiClient> make_client() { return make_client(transport_); }

    // A client on a connection of its own, for a call while the shared one is busy.
    std::shared_ptr<AccountApiClient> make_client_with_own_connection() {
        return make_client(std::make_shared<CurlHttpTransport>(
            config_.account_api_origin,
            CurlHttpTransportOptions{(folder_.path() / "ca.pem").string(), {}}));
    }

    // Every client reads the local clock, never the service clock.
    std::shared_ptr<AccountApiClient> make_client(std::shared_ptr<IHttpTransport> transport) {
        return std::make_shared<AccountApiClient>(config_, std::move(transport),
                                                  std::string(control_build_identifier),
                                                  [this] { return local_now_.load(); });
    }

    // Registers `name` and pairs one device, as the windows would.
    AccountCredentials register_with_device(AccountApiClient& client, const std::string& name) {
        AccountCredentials credentials = client.register_account(name, "correct horse battery");
        const std::string pairing =
            console_.seed_pairing("PAIR-" + name, std::string(test_device), "Front desk");
        client.approve_pairing(credentials.access_token, pairing, "PAIR-" + name);
        return credentials;
    }

    static authorization::P256PublicKey ephemeral_key() {
        // A leading 0x04 marks the uncompressed point encoding; the remaining bytes are just their
        // own indices.
        authorization::P256PublicKey key{};
        key[0] = 0x04;
        for (std::size_t i = 1; i < key.size(); ++i) {
            key[i] = static_cast<std::uint8_t>(i);
        }
        return key;
    }

    // Declared first so it is built before the constructor body writes `ca.pem` into it. The
    // double and the console come after the clocks they read.
    TemporaryFolder folder_;
    std::atomic<std::int64_t> service_now_{start_time};
    std::atomic<std::int64_t> local_now_{start_time};
    test_support::AccountServiceDouble service_{[this] { return service_now_.load(); }};
    test_support::AccountConsoleService console_{service_, [this] { return service_now_.load(); }};
    ReleaseConfig config_;
    std::shared_ptr<CurlHttpTransport> transport_;
};

}  // namespace brenmarlow::account::testing
