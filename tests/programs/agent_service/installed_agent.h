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
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_installer/filesystem/install_locations.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "account/account_api_client.h"
#include "account/http/release_config.h"
#include "platform/agent_control_socket.h"
#include "platform/service_manager.h"
#include "tests/support/agent_account_world.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::test_support {

inline constexpr char agent_unit[] = "brenmarlow-agent.service";
// The agent group of the test's install: a number no user of the machine has (the machine has no
// brenmarlow-agent group, and a test adds none), so that the session user is not in it.
inline constexpr gid_t agent_group = 64123;

class InstalledAgent {
  public:
    // `display`: the X display of the active session.
    explicit InstalledAgent(const std::string& display) : world(root, display, 10) {
        service_variables_ = root.variables();
        service_variables_.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", world.system_bus_address());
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

    // A program of the package gets the mode the installer gives it; any other is 0755.
    void install_program(const std::string& from, const std::string& name) const {
        std::filesystem::copy_file(from, agent() / name,
                                   std::filesystem::copy_options::overwrite_existing);
        const mode_t installed = agent_installer::installed_file_access(name).mode;
        std::filesystem::permissions(
            agent() / name, std::filesystem::perms((installed & 0111) != 0 ? installed : 0755));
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
    bool approve_pairing() { return world.approve_pairing(identity->device_id()); }

    // Leases of five minutes from now on.
    void long_leases() { world.long_leases(); }

    std::uint32_t control(std::uint16_t code) const {
        return platform::agent_control_exchange(root.control_socket().string(), code);
    }

    ThrowawayRoot root;
    AgentAccountWorld world;
    const account::ReleaseConfig& config = world.config;
    std::unique_ptr<identity::PersistentDeviceIdentity> identity;
    std::unique_ptr<platform::ServiceManager> manager;
    // The operator's console, once it approved the pairing.
    const std::shared_ptr<account::AccountApiClient>& console_api = world.console_api;
    const account::AccountCredentials& credentials = world.credentials;

  private:
    std::vector<std::pair<std::string, std::string>> service_variables_;
    std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace brenmarlow::test_support
