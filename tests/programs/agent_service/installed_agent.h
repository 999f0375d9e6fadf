#pragma once
// An installed agent in a throwaway root, as the installer leaves it: the device identity, the
// service program and a client configuration naming the identity in <data>/Agent, the service
// registered with the plain manager (which runs it with this process's environment), the account
// double and its console endpoints behind the release configuration, and a fake logind whose
// seat0 has user 65534 active. The front end is the test's to place.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_service/identity/persistent_device_identity.h"
#include "launcher/account/account_api_client.h"
#include "launcher/account/http/release_config.h"
#include "platform/agent_control_socket.h"
#include "platform/service_manager.h"
#include "tests/support/account_console_service.h"
#include "tests/support/account_service_double.h"
#include "tests/support/fake_logind.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::test_support {

inline constexpr char agent_unit[] = "brenmarlow-agent.service";
inline constexpr uid_t agent_session_uid = 65534;
// The agent group of the test's install: the session user's own group number, since the machine
// has no brenmarlow-agent group (and a test adds none).
inline constexpr gid_t agent_group = 65534;

template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class InstalledAgent {
  public:
    // `display`: the X display of the active session.
    explicit InstalledAgent(const std::string& display)
        : console_(service_, account::system_unix_seconds) {
        LeaseMutation ten_seconds;
        ten_seconds.lifetime_seconds = 10;
        console_.mutate_host_leases(ten_seconds);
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
        service_variables_ = root.variables();
        service_variables_.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", logind_.address());
        service_variables_.emplace_back("BRENMARLOW_SERVICE_MANAGER", "plain");
        service_variables_.emplace_back("BRENMARLOW_AGENT_GID", std::to_string(agent_group));
        service_variables_.emplace_back("NO_PROXY", "*");
        environment_ = std::make_unique<ScopedEnvironment>(service_variables_);

        identity = std::make_unique<identity::PersistentDeviceIdentity>(
            identity::PersistentDeviceIdentity::load_or_create(
                identity::agent_identity_options(data())));
        std::filesystem::create_directories(agent());
        std::filesystem::permissions(data(), std::filesystem::perms(0755));
        std::filesystem::permissions(agent(), std::filesystem::perms(0755));
        install_program(BRENMARLOW_AGENT_SERVICE_BINARY, "BrenmarlowAgentService");
        manager = platform::make_plain_service_manager(data() / "services");
    }
    ~InstalledAgent() {
        try {
            if (const pid_t pid = manager->query_status(agent_unit).main_pid; pid > 0)
                ::kill(pid, SIGKILL);
        } catch (...) {
        }
    }

    std::filesystem::path data() const { return root.program_data(); }
    std::filesystem::path agent() const { return data() / "Agent"; }
    std::filesystem::path user_data() const {
        return data() / "Sessions" / std::to_string(agent_session_uid);
    }
    std::string log() const { return file_bytes(data() / "Logs" / "agent-service.log"); }

    void install_program(const std::string& from, const std::string& name) const {
        std::filesystem::copy_file(from, agent() / name,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(agent() / name, std::filesystem::perms(0755));
    }
    // client.public.conf: `settings` and the identity's device_id line.
    void write_client_config(const std::string& settings) const {
        root.write_file(agent() / "client.public.conf",
                        settings + "device_id=" + identity->device_id() + "\n", 0644);
    }

    // Registers and starts the service; true once it runs.
    bool start_service() {
        // The manager gives a service none of its starter's environment but the relocation of
        // the machine folder: the rest of the test's world (its system bus, release
        // configuration, home and data folders) is named on the command line through env.
        platform::ServiceDefinition definition;
        definition.command = {"/usr/bin/env"};
        for (const auto& [name, value] : service_variables_)
            definition.command.push_back(name + "=" + value);
        definition.command.push_back((agent() / "BrenmarlowAgentService").string());
        definition.command.push_back("--service");
        definition.account = "root";
        manager->create_or_update(agent_unit, definition);
        manager->start(agent_unit);
        return platform::wait_for_service_activity(
                   *manager, agent_unit, platform::ServiceActivity::running,
                   std::chrono::seconds(30), std::chrono::milliseconds(50))
                   .outcome == platform::ServiceWaitOutcome::reached;
    }

    // The operator signs in and approves the code the service shows; false when none came.
    bool approve_pairing() {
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
        if (preview.device_id != identity->device_id()) return false;
        console_api->approve_pairing(credentials.access_token, preview.pairing_id, shown);
        return true;
    }

    // Leases of five minutes from now on.
    void long_leases() { console_.mutate_host_leases(LeaseMutation{}); }

    std::uint32_t control(std::uint16_t code) const {
        return platform::agent_control_exchange(root.control_socket().string(), code);
    }

    ThrowawayRoot root;
    account::ReleaseConfig config;
    std::unique_ptr<identity::PersistentDeviceIdentity> identity;
    std::unique_ptr<platform::ServiceManager> manager;
    // The operator's console, once it approved the pairing.
    std::shared_ptr<account::AccountApiClient> console_api;
    account::AccountCredentials credentials;

  private:
    std::mutex mutex_;  // guards code_, which the double's threads set
    std::string code_;
    AccountServiceDouble service_;
    AccountConsoleService console_;
    FakeLogind logind_;
    std::vector<std::pair<std::string, std::string>> service_variables_;
    std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace brenmarlow::test_support
