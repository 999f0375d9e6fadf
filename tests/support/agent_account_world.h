#pragma once
// What an installed agent meets on a test machine: the account double and its console endpoints
// behind a release configuration written into a throwaway root, and a fake logind whose seat0 has
// user 65534 active on a given X display. The operator approves the pairing code the agent shows.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "account/account_api_client.h"
#include "account/http/release_config.h"
#include "tests/support/account_console_service.h"
#include "tests/support/account_service_double.h"
#include "tests/support/fake_logind.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::test_support {

inline constexpr uid_t agent_session_uid = 65534;

template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// How often `needle` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++count;
    return count;
}

class AgentAccountWorld {
  public:
    // Writes the release configuration into `root`; host leases live `lease_seconds`.
    AgentAccountWorld(ThrowawayRoot& root, const std::string& display, std::int64_t lease_seconds)
        : lease_seconds_(lease_seconds), console_(service_, account::system_unix_seconds) {
        LeaseMutation leases;
        leases.lifetime_seconds = lease_seconds;
        console_.mutate_host_leases(leases);
        console_.edit_data("/api/v1/devices/pairing/start", [this](strict_json::Value& data) {
            if (const auto* found = strict_json::find_member(data.as_object(), "pairing_code")) {
                std::lock_guard lock(mutex_);
                code_ = found->as_string();
            }
        });
        const std::string ca =
            root.write_file(root.root() / "etc" / "brenmarlow" / "account-ca.pem",
                            service_.ca_pem(), 0644)
                .string();
        const std::string settings = service_.settings_text(ca);
        root.write_release_config(settings);
        bypass_http_proxies();
        config = account::validate_release_config(account::apply_release_settings(
            account::compiled_release_config(), settings, "release.conf"));
        logind_.set_active_session(FakeLogind::Session{"c1", agent_session_uid, display, 0, ""});
    }

    std::string system_bus_address() const { return logind_.address(); }

    // Leases of five minutes from now on.
    void long_leases() { console_.mutate_host_leases(LeaseMutation{}); }
    // From now on each renewal brings a new lease id, as a service that rotates them does.
    void rotate_lease_ids() {
        LeaseMutation leases;
        leases.lifetime_seconds = lease_seconds_;
        leases.new_lease_id = true;
        console_.mutate_host_leases(leases);
    }

    // The operator signs in and approves the code the agent shows for `device_id`; false when
    // none came or it names another device.
    bool approve_pairing(const std::string& device_id) {
        std::string shown;
        if (!eventually([&] {
                std::lock_guard lock(mutex_);
                shown = code_;
                return !shown.empty();
            })) {
            return false;
        }
        console_api = std::make_shared<account::AccountApiClient>(
            config, std::string(account::control_build_identifier));
        credentials = console_api->register_account("operator", "correct horse battery");
        const account::PairingPreview preview =
            console_api->inspect_pairing(credentials.access_token, shown);
        if (preview.device_id != device_id) return false;
        console_api->approve_pairing(credentials.access_token, preview.pairing_id, shown);
        return true;
    }

    account::ReleaseConfig config;
    // The operator's console, once it approved the pairing.
    std::shared_ptr<account::AccountApiClient> console_api;
    account::AccountCredentials credentials;

  private:
    std::int64_t lease_seconds_;
    std::mutex mutex_;  // guards code_, which the double's threads set
    std::string code_;
    AccountServiceDouble service_;
    AccountConsoleService console_;
    FakeLogind logind_;
};

}  // namespace brenmarlow::test_support
