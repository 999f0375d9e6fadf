// The installed agent service as the plain service manager runs it, in a throwaway root with the
// account double, a fake logind whose seat0 has user 65534 active, and a stand-in front end
// that asks the service's authorization channel for the lease (the test agent's probe): the
// service pairs (the test approves), runs the front end as 65534 under the lease, starts it anew
// when the lease is replaced, and uninstalls itself on a control request, keeping its identity.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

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

namespace brenmarlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char unit[] = "brenmarlow-agent.service";
constexpr uid_t nobody = 65534;

void copy_program(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

// The probe files of the front ends started so far: pid and the leases each saw.
std::map<std::string, std::string> probes(const fs::path& user_data) {
    std::map<std::string, std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(user_data, ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("probe.")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        found[name.substr(6)] = text.str();
    }
    return found;
}

template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(AgentServiceProgram, PairsRunsItsFrontEndUnderTheLeaseAndUninstallsItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service starts its front end as another user";
    test_support::ThrowawayRoot root;
    test_support::AccountServiceDouble service;
    test_support::AccountConsoleService console(service, account::system_unix_seconds);
    test_support::LeaseMutation ten_seconds;
    ten_seconds.lifetime_seconds = 10;
    console.mutate_host_leases(ten_seconds);
    std::mutex mutex;
    std::string code;
    console.edit_data("/api/v1/devices/pairing/start", [&](strict_json::Value& data) {
        if (const auto* found = strict_json::find_member(data.as_object(), "pairing_code")) {
            std::lock_guard lock(mutex);
            code = found->as_string();
        }
    });
    const std::string ca =
        root.write_file(root.root() / "etc" / "brenmarlow" / "account-ca.pem", service.ca_pem(), 0644)
            .string();
    const std::string settings = service.settings_text(ca);
    root.write_release_config(settings);
    test_support::bypass_http_proxies();
    const account::ReleaseConfig config = account::validate_release_config(
        account::apply_release_settings(account::compiled_release_config(), settings, "release.conf"));

    test_support::FakeLogind logind;
    logind.set_active_session(test_support::FakeLogind::Session{"c1", nobody, ":99", 1, ""});
    auto variables = root.variables();
    variables.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
    variables.emplace_back("BRENMARLOW_SERVICE_MANAGER", "plain");
    // The service and its keeper inherit this environment from the plain backend's start.
    const test_support::ScopedEnvironment environment(variables);

    // What the installer leaves: the identity, the programs and a configuration naming it.
    const fs::path data = root.program_data();
    const fs::path agent = data / "Agent";
    const auto identity = identity::PersistentDeviceIdentity::load_or_create(
        identity::agent_identity_options(data));
    fs::create_directories(agent);
    fs::permissions(data, fs::perms(0755));
    fs::permissions(agent, fs::perms(0755));
    copy_program(BRENMARLOW_AGENT_SERVICE_BINARY, agent / "BrenmarlowAgentService");
    copy_program(BRENMARLOW_TEST_AGENT_BINARY, agent / "probe");
    root.write_file(agent / "client.public.conf", "device_id=" + identity.device_id() + "\n", 0644);
    root.write_file(agent / "BrenmarlowShare",
                    "#!/bin/sh\nexec \"" + (agent / "probe").string() +
                        "\" --probe > \"$BRENMARLOW_DATA_DIR/probe.$$\" 2>&1\n",
                    0755);

    const auto manager = platform::make_plain_service_manager(data / "services");
    platform::ServiceDefinition definition;
    definition.command = {(agent / "BrenmarlowAgentService").string(), "--service"};
    definition.account = "root";
    manager->create_or_update(unit, definition);
    manager->start(unit);
    struct Cleanup {
        platform::ServiceManager& manager;
        ~Cleanup() {
            try {
                if (const pid_t pid = manager.query_status(unit).main_pid; pid > 0) ::kill(pid, SIGKILL);
            } catch (...) {
            }
        }
    } cleanup{*manager};
    const auto running = platform::wait_for_service_activity(
        *manager, unit, platform::ServiceActivity::running, 30s, 50ms);
    ASSERT_EQ(running.outcome, platform::ServiceWaitOutcome::reached)
        << test_support::file_bytes(data / "Logs" / "agent-service.log");
    EXPECT_EQ(platform::agent_control_exchange(root.control_socket().string(),
                                               platform::agent_control_status_code),
              platform::agent_state_running);

    // The operator approves the code the service shows.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !code.empty();
    }));
    auto console_api = std::make_shared<account::AccountApiClient>(
        config, std::string(account::control_build_identifier));
    const account::AccountCredentials credentials =
        console_api->register_account("operator", "correct horse battery");
    std::string approved;
    {
        std::lock_guard lock(mutex);
        approved = code;
    }
    const account::PairingPreview preview =
        console_api->inspect_pairing(credentials.access_token, approved);
    EXPECT_EQ(preview.device_id, identity.device_id());
    console_api->approve_pairing(credentials.access_token, preview.pairing_id, approved);

    // A front end runs as the session user and reads its lease through the channel; the 10 s
    // lease is renewed with a new id, and a new front end starts under it.
    const fs::path user_data = data / "Sessions" / std::to_string(nobody);
    ASSERT_TRUE(eventually([&] {
        const auto seen = probes(user_data);
        return seen.size() >= 2 && std::all_of(seen.begin(), seen.end(), [](const auto& probe) {
                   return probe.second.find("probe lease ") != std::string::npos;
               });
    })) << test_support::file_bytes(data / "Logs" / "agent-service.log");
    for (const auto& [pid, text] : probes(user_data)) {
        struct stat file {};
        ASSERT_EQ(::stat((user_data / ("probe." + pid)).c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, nobody);
    }
    const std::string log = test_support::file_bytes(data / "Logs" / "agent-service.log");
    EXPECT_NE(log.find("reason=host-lease-generation-changed"), std::string::npos) << log;

    // The uninstall request: the service stops, its helper removes it and keeps the identity.
    EXPECT_EQ(platform::agent_control_exchange(root.control_socket().string(),
                                               platform::agent_control_uninstall_code),
              platform::agent_control_accepted);
    EXPECT_TRUE(eventually([&] { return !manager->query_definition(unit).has_value(); }))
        << test_support::file_bytes(data / "Logs" / "agent-service.log");
    EXPECT_TRUE(eventually([&] { return !fs::exists(agent); }));
    EXPECT_TRUE(fs::exists(identity.device_id_path()));
    EXPECT_TRUE(fs::exists(identity.key_path()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.control_socket())));
}

}  // namespace
}  // namespace brenmarlow
