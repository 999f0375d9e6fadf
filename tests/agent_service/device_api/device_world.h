#pragma once
// An agent's world for device API tests: the account double with its console endpoints on
// 127.0.0.1, a release configuration aimed at it, a device identity in a temporary folder, and
// clocks the test sets for the service and for the agent.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "agent_service/device_api/agent_device_api_client.h"
#include "account/account_api_client.h"
#include "account/http/curl_http_transport.h"
#include "tests/support/account_console_service.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {

inline constexpr std::int64_t start_time = 1767225600;  // 2026-01-01

class DeviceWorld : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test_support::bypass_http_proxies();
    }

    DeviceWorld() {
        std::ofstream(ca_file_) << service_.ca_pem();
        config_ = validate_release_config(apply_release_settings(
            compiled_release_config(), service_.settings_text(ca_file_), "release.conf"));
    }

    std::shared_ptr<IHttpTransport> new_transport() const {
        return std::make_shared<CurlHttpTransport>(config_.account_api_origin,
                                                   CurlHttpTransportOptions{ca_file_, {}});
    }

    std::unique_ptr<AgentDeviceApiClient> make_client(HttpTransportFactory transports = {}) {
        if (!transports) {
            transports = [this] { return new_transport(); };
        }
        return std::make_unique<AgentDeviceApiClient>(config_, std::move(transports), "1.0.0",
                                                       [this] { return local_now_.load(); });
    }

    identity::PersistentDeviceIdentity& identity() {
        if (!identity_) {
            identity_.emplace(identity::PersistentDeviceIdentity::load_or_create(
                identity::agent_identity_options(root_.program_data())));
        }
        return *identity_;
    }

    // Starts a pairing, approves it through the console endpoints and returns the binding id.
    std::string pair(AgentDeviceApiClient& client) {
        const PairingStartResult started = client.start_pairing(identity(), "Front desk");
        const std::string token =
            console_client().register_account("owner", "correct horse battery").access_token;
        console_client().approve_pairing(token, started.pairing_id, started.pairing_code);
        const PairingStatusResult status =
            client.pairing_status(identity().device_id(), started.pending_handle);
        return status.approved.value().binding_id;
    }

    // The console's own client, for signing in and approving.
    AccountApiClient& console_client() {
        if (!console_client_) {
            console_client_ = std::make_shared<AccountApiClient>(
                config_, new_transport(), std::string(control_build_identifier),
                [this] { return local_now_.load(); });
        }
        return *console_client_;
    }

    test_support::ThrowawayRoot root_;
    const std::string ca_file_ = (root_.root() / "account-ca.pem").string();
    std::atomic<std::int64_t> service_now_{start_time};
    std::atomic<std::int64_t> local_now_{start_time};
    test_support::AccountServiceDouble service_{[this] { return service_now_.load(); }};
    test_support::AccountConsoleService console_{service_, [this] { return service_now_.load(); }};
    ReleaseConfig config_;
    std::optional<identity::PersistentDeviceIdentity> identity_;
    std::shared_ptr<AccountApiClient> console_client_;
};

}  // namespace brenmarlow::account::testing
