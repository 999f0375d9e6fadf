// The setup program as an administrator runs it: written by the console's packaging from the
// built programs beside a release manifest of their hashes, run as root in a throwaway machine
// (plain service manager, fake logind whose seat0 has user 65534 active on a private display,
// the account double, a lease-requiring relay). A first setup installs the real agent, healthy
// while its new identity waits for pairing; once the test approves the pairing, the front end
// hosts as the session user; a second setup upgrades; a third, whose front end exits at once,
// is rolled back to the second byte for byte with its service running. And a first setup killed
// once committed survives a later failed setup.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_installer/processes/agent_topology.h"
#include "agent_package/build_flavor_manifest.h"
#include "launcher/agent_setup.h"
#include "launcher/client_launch_config.h"
#include "platform/service_manager.h"
#include "protocol/net/tcp_socket.h"
#include "tests/support/agent_account_world.h"
#include "tests/support/agent_runtime_fixture.h"
#include "tests/support/lease_required_relay.h"
#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/xvfb.h"

#if defined(BRENMARLOW_SHARE_BINARY)

namespace brenmarlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

using test_support::agent_session_uid;
constexpr char unit[] = "brenmarlow-agent.service";
const std::string success = "安装成功 / Installation successful.";

Tree read_tree(const fs::path& folder) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            tree[entry.path().lexically_relative(folder).string()] =
                test_support::file_bytes(entry.path());
        }
    }
    return tree;
}

// The value of `name=` in the receipt's lines.
std::string receipt_value(const std::string& receipt, const std::string& name) {
    const std::size_t at = receipt.find("\n" + name + "=");
    if (at == std::string::npos) return "(none)";
    const std::size_t begin = at + name.size() + 2;
    return receipt.substr(begin, receipt.find('\n', begin) - begin);
}

class AgentMachine {
  public:
    // Host leases of five minutes: a front end is not started again while a setup runs.
    explicit AgentMachine(const std::string& display) : world(root, display, 300) {
        fs::create_directories(root.program_data());
        fs::permissions(root.program_data(), fs::perms(0755));
        environment_ = std::make_unique<test_support::ScopedEnvironment>(root.variables());
        manager = platform::make_plain_service_manager(root.program_data() / "services");
    }
    ~AgentMachine() {
        try {
            if (const pid_t pid = manager->query_status(unit).main_pid; pid > 0)
                ::kill(pid, SIGKILL);
        } catch (...) {
        }
    }

    fs::path agent() const { return root.program_data() / "Agent"; }
    std::string device_id() const {
        return test_support::file_bytes(root.program_data() / "Identity" / "device-id")
            .substr(0, 36);
    }
    std::string receipt() const { return test_support::file_bytes(agent() / "install.receipt"); }

    // Runs `program` as root with the machine's world; its exit code, stdout and stderr.
    struct Run {
        int code = -1;
        std::string err;
    };
    // `kill_at`: the installer's kill point, when the build has them.
    Run run(const fs::path& program, const std::string& kill_at = "") const {
        std::vector<std::string> environment = root.environment();
        if (!kill_at.empty()) environment.push_back("BRENMARLOW_TEST_KILL_AT=" + kill_at);
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + world.system_bus_address());
        environment.push_back("BRENMARLOW_AGENT_GID=" + std::to_string(agent_session_uid));
        environment.push_back("NO_PROXY=*");
        // The health waits of 20 s and 5 s become 10 s and 2.5 s.
        environment.push_back("BRENMARLOW_TEST_TIME_SCALE=2");
        test_support::ProgramProcess process(program.string(), {}, environment);
        Run result;
        result.code = process.wait_exit(test_support::setup_program_limit);
        result.err = process.err();
        return result;
    }

    test_support::ThrowawayRoot root;
    test_support::AgentAccountWorld world;
    std::unique_ptr<platform::ServiceManager> manager;

  private:
    std::unique_ptr<test_support::ScopedEnvironment> environment_;
};

// The console's setup program for `relay`, from a release runtime of the built programs, built
// for `release` as the console's is, with `share` as the front end, `fps` as the capture rate and
// `service` as the agent service.
fs::path write_setup(const fs::path& folder, const std::string& relay, const std::string& share,
                     int fps, const account::ReleaseConfig& release,
                     const std::string& service = BRENMARLOW_AGENT_SERVICE_BINARY) {
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    const std::map<std::string, std::string> programs{
        {"BrenmarlowClient", BRENMARLOW_CLIENT_BINARY},
        {"BrenmarlowShare", share},
        {"BrenmarlowAgentInstaller", BRENMARLOW_AGENT_INSTALLER_BINARY},
        {"BrenmarlowAgentService", service}};
    std::map<std::string, std::string> hashes;
    for (const auto& [name, from] : programs) {
        fs::copy_file(from, runtime / name, fs::copy_options::overwrite_existing);
        hashes[name] =
            agent_package::sha256_file(agent_package::read_whole_file(runtime / name, name));
    }
    const std::string release_sha256 = account::release_config_sha256(release);
    std::ofstream(runtime / agent_package::build_flavor_manifest_name, std::ios::binary)
        << test_support::build_flavor_manifest_text(hashes, release_sha256);
    const launcher::AgentPackageConnection connection =
        launcher::make_agent_package_connection(true, relay, "", "", "");
    return launcher::collect_agent_payload({runtime, folder / "lan-agent"}, connection, "jpeg", fps,
                                           "balanced", release_sha256)
        .setup_path;
}

// The pid of the root's one running Share and its user.
std::optional<std::pair<pid_t, uid_t>> running_share(const fs::path& root) {
    std::optional<std::pair<pid_t, uid_t>> found;
    for (const auto& info : agent_installer::enumerate_agent_processes(root)) {
        if (agent_installer::agent_process_kind(root, info.identity) ==
                agent_installer::AgentProcessKind::share &&
            agent_installer::is_process_running(info.process.get())) {
            if (found) return std::nullopt;
            const auto user = agent_installer::process_user(info.identity.pid);
            found = std::pair{info.identity.pid, user.value_or(static_cast<uid_t>(-1))};
        }
    }
    return found;
}

void setup_installs_upgrades_and_rolls_back() {
    test_support::Xvfb display;
    AgentMachine machine(display.display());
    const std::uint16_t port = net::TcpListener::listen({"127.0.0.1", 0}).port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string token_file =
        machine.root.write_file(machine.root.root() / "relay.token", "agent-e2e\n", 0600);
    test_support::ProgramProcess relay(
        BRENMARLOW_SERVER_BINARY,
        test_support::lease_required_relay_arguments(address, token_file, machine.world.config));
    ASSERT_TRUE(relay.wait_for_stdout("[BrenmarlowServer] listening on " + address + "\n"))
        << relay.out() << relay.err();
    const fs::path setups = machine.root.root() / "console";

    // The first setup: a new identity waiting for its pairing is healthy, with no Share yet.
    const AgentMachine::Run first = machine.run(
        write_setup(setups / "first", address, BRENMARLOW_SHARE_BINARY, 5, machine.world.config));
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.err.find(success), std::string::npos) << first.err;
    const std::string device = machine.device_id();
    EXPECT_EQ(receipt_value(machine.receipt(), "device_id"), device);
    EXPECT_EQ(receipt_value(machine.receipt(), "started_share_pid"), "0");
    EXPECT_NE(test_support::file_bytes(machine.agent() / "client.public.conf")
                  .find("\ndevice_id=" + device + "\n"),
              std::string::npos);
    EXPECT_EQ(machine.manager->query_status(unit).activity, platform::ServiceActivity::running);
    // The service's control socket, which the setup's health check asked, is the relocated one.
    EXPECT_TRUE(fs::is_socket(machine.root.control_socket()));

    // Paired, the front end hosts through the relay as the session's user.
    ASSERT_TRUE(machine.world.approve_pairing(device));
    const std::string registered = "registered role=host device=" + device;
    const auto registrations = [&](std::size_t wanted) {
        return relay.wait_for_output([&](const std::string& out, const std::string&) {
            return test_support::occurrences(out, registered) >= wanted;
        });
    };
    ASSERT_TRUE(registrations(1)) << relay.out() << relay.err();
    const auto hosting = running_share(machine.agent());
    ASSERT_TRUE(hosting);
    EXPECT_EQ(hosting->second, agent_session_uid);

    // The second setup upgrades: healthy once the new front end and its host run stably.
    const AgentMachine::Run second = machine.run(
        write_setup(setups / "second", address, BRENMARLOW_SHARE_BINARY, 10, machine.world.config));
    ASSERT_EQ(second.code, 0) << second.err;
    const std::string share_pid = receipt_value(machine.receipt(), "started_share_pid");
    const auto upgraded = running_share(machine.agent());
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(share_pid, std::to_string(upgraded->first));
    EXPECT_EQ(upgraded->second, agent_session_uid);
    EXPECT_EQ(receipt_value(machine.receipt(), "device_id"), device);
    EXPECT_NE(
        test_support::file_bytes(machine.agent() / "client.public.conf").find("capture_fps=10\n"),
        std::string::npos);
    EXPECT_TRUE(registrations(2)) << relay.out();
    const Tree installed = read_tree(machine.agent());
    const auto definition = machine.manager->query_definition(unit);

    // The third setup's front end exits at once: rolled back to the second, which runs again.
    const AgentMachine::Run third =
        machine.run(write_setup(setups / "third", address, fs::canonical("/usr/bin/true").string(),
                                10, machine.world.config));
    EXPECT_EQ(third.code, 1) << third.err;
    EXPECT_NE(third.err.find("did not remain stable in the active console session"),
              std::string::npos)
        << third.err;
    EXPECT_EQ(read_tree(machine.agent()), installed);
    EXPECT_EQ(machine.manager->query_definition(unit), definition);
    EXPECT_EQ(machine.manager->query_status(unit).activity, platform::ServiceActivity::running);
    EXPECT_TRUE(registrations(3)) << relay.out();

    // The bare template carries no package.
    const AgentMachine::Run bare = machine.run(BRENMARLOW_AGENT_INSTALLER_BINARY);
    EXPECT_EQ(bare.code, 1);
    EXPECT_NE(bare.err.find("Agent installer package overlay is missing or invalid"),
              std::string::npos)
        << bare.err;
}

TEST(AgentSetupProgram, InstallsUpgradesAndRollsBackTheRealAgent) {
    if (::geteuid() != 0) GTEST_SKIP() << "the setup installs a machine service";
    // The front end may look for relays on the LAN: everything runs in a network of its own.
    RUN_IN_NETWORK_NAMESPACE([] { setup_installs_upgrades_and_rolls_back(); });
}

#if defined(BRENMARLOW_TEST_HOOKS)
// A first setup killed once committed, with the state before it (no service) still saved, then a
// setup whose service cannot start: its rollback puts the committed installation back, running.
void committed_first_install_survives_a_failed_setup() {
    AgentMachine machine(":99");  // never paired: no front end runs, nothing draws
    const fs::path setups = machine.root.root() / "console";
    const std::string relay = "127.0.0.1:9";  // never reached without a front end
    const AgentMachine::Run first = machine.run(
        write_setup(setups / "first", relay, BRENMARLOW_SHARE_BINARY, 5, machine.world.config),
        "installation.committed:1");
    EXPECT_EQ(first.err.find(success), std::string::npos) << first.err;
    ASSERT_EQ(machine.manager->query_status(unit).activity, platform::ServiceActivity::running);
    const Tree installed = read_tree(machine.agent());
    const auto definition = machine.manager->query_definition(unit);

    const AgentMachine::Run failing =
        machine.run(write_setup(setups / "failing", relay, BRENMARLOW_SHARE_BINARY, 5,
                                machine.world.config, fs::canonical("/usr/bin/false").string()));
    EXPECT_EQ(failing.code, 1) << failing.err;
    EXPECT_EQ(read_tree(machine.agent()), installed);
    EXPECT_EQ(machine.manager->query_definition(unit), definition);
    EXPECT_EQ(machine.manager->query_status(unit).activity, platform::ServiceActivity::running);
}

TEST(AgentSetupProgram, AFirstInstallKilledOnceCommittedKeepsItsServiceThroughAFailedSetup) {
    if (::geteuid() != 0) GTEST_SKIP() << "the setup installs a machine service";
    RUN_IN_NETWORK_NAMESPACE([] { committed_first_install_survives_a_failed_setup(); });
}
#endif

}  // namespace
}  // namespace brenmarlow

#endif
