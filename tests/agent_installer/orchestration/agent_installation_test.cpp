// The whole installation with stand-ins for the agent's programs (a service that reports ready,
// agents that wait) and for the health wait, over the plain service backend in a throwaway root.
#include "agent_installer/orchestration/agent_installation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/orchestration/installer_mutex.h"
#include "agent_installer/orchestration/service_snapshot_file.h"
#include "agent_common/autostart/run_value.h"
#include "agent_package/package_overlay.h"
#include "tests/agent_installer/installer_test_errors.h"
#include "tests/agent_installer/stand_in_agent/stand_in.h"
#include "tests/agent_installer/orchestration/installer_root.h"
#include "tests/support/service_backends.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using test_errors::error_of;
using Tree = std::map<std::string, std::string>;

// Reads the whole file as bytes; a path that cannot be opened leaves the stream failed, so the
// result is an empty string rather than an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Maps each regular file's path relative to `folder` to its bytes, so two trees compare equal only
// when they hold the same files with the same contents; empty folders leave no entry, and a
// missing folder gives an empty tree, so a tree read after removal compares cleanly.
Tree read_tree(const fs::path& folder) {
    Tree tree;
    if (!fs::exists(folder)) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            tree[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
        }
    }
    return tree;
}

class AgentInstallation : public ::testing::Test {
  protected:
    // `program_data()` is created up front because `expect_no_transaction_left` lists it with a
    // `directory_iterator`, which throws on a missing folder, even in tests that install nothing.
    AgentInstallation() {
        backend_.watch(agent_service_settings.unit_name);
        fs::create_directories(root_.program_data());
    }

    // A package whose programs are the stand-in agent and whose token says `version`.
    std::vector<agent_package::PackageFile> package(const std::string& version) const {
        // Both programs are read again on each call; every other file carries the version in its
        // bytes, so packages A and B differ throughout and have different manifests.
        const std::string agent = read_file(STAND_IN_AGENT);
        const std::string service = read_file(STAND_IN_SERVICE_PROGRAM);
        // The callback chooses each file's bytes by name: with version "B", server.token becomes
        // "bytes of server.token B", which the upgrade tests look for, and the config has no
        // device_id line, which the installation adds.
        return test_fixture::test_package([&](std::string_view name) {
            if (name == "client.public.conf") {
                return "server=relay\nversion=" + version + "\n";
            }
            if (name == "BrenmarlowAgentService") {
                return service;
            }
            if (name == "BrenmarlowShare" || name == "BrenmarlowClient") {
                return agent;
            }
            return "bytes of " + std::string(name) + " " + version;
        });
    }

    // The recovery settings target `agent()` for `user_`, with a stop pacing whose pause returns
    // at once; the health wait reads `health_` when it is called, so a test can change it between
    // installs, and each folder handed back for restoring is recorded.
    InstallationServices services() {
        return {
            {control_,
             {agent(), user_, AgentStopPacing{[](auto) {}}},
             [] { return random_hex_nonce_stand_in(); }},
            identity::agent_identity_options(root_.program_data()),
            [this](const fs::path&) { return health_; },
            [this](const fs::path& folder, const AgentStopReport&) {
                // `restored_topologies_` is compared against the legacy folder in the
                // failed-upgrade test.
                restored_topologies_.push_back(unpinned_path(folder));
            },
        };
    }
    // Deterministic 32-character nonces: the third call gives 31 zeros followed by "3". The
    // counter is static, so values keep rising across tests in the same process.
    static std::string random_hex_nonce_stand_in() {
        static int next = 0;
        std::string id = std::to_string(++next);
        return std::string(32 - id.size(), '0') + id;
    }

    InstallationResult install(const std::string& version) {
        return install_validated_agent_package(package(version), services());
    }

    fs::path agent() const { return root_.program_data() / "Agent"; }
    platform::ServiceActivity activity() {
        return backend_.manager().query_status(agent_service_settings.unit_name).activity;
    }
    bool service_exists() { return snapshot_agent_service(control_).existed; }
    // No candidate, backup, recovery tree, journal or saved service state beside the root.
    void expect_no_transaction_left() const {
        // Any entry starting with "Agent." counts as left over, since the installed folder itself
        // is named "Agent" and has no dot.
        for (const auto& entry : fs::directory_iterator(root_.program_data())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("Agent.")) << name;
        }
    }

    // Members are initialised in declaration order, so `machine_` must precede `root_`, which
    // `backend_` uses, and `backend_` must precede `control_`.
    test_fixture::InstallerRoot machine_;
    test_support::ThrowawayRoot& root_ = machine_.root;
    test_support::ServiceBackendUnderTest backend_{test_support::ServiceBackend::plain, root_};
    AgentServiceControl control_{backend_.manager()};
    StartupUser user_{::getuid(), ::getgid(), root_.home()};
    // The pid the health wait reports, which the result returns as `started_share_pid`;
    // `std::nullopt` makes the health wait fail.
    std::optional<pid_t> health_ = 4321;
    std::vector<fs::path> restored_topologies_;
};

TEST_F(AgentInstallation, AFirstInstallRunsTheServiceAndWritesAnExactReceipt) {
    // A per-user autostart entry exists beforehand so the test can show the installation removes
    // it.
    write_run_value(user_, run_value_file_type, "[Desktop Entry]\nExec=old agent\n");
    const InstallationResult result = install("B");

    EXPECT_EQ(result.install_root, agent());
    EXPECT_EQ(result.started_share_pid, 4321);
    const std::string config = read_file(agent() / "client.public.conf");
    EXPECT_EQ(config, "server=relay\nversion=B\ndevice_id=" + result.device_id + "\n");
    EXPECT_TRUE(read_file(root_.program_data() / "Identity" / "device-id")
                    .starts_with(result.device_id));

    // `installed_at` changes with each run, so only the receipt's fixed start and its full tail
    // are compared.
    const std::string receipt = read_file(agent() / "install.receipt");
    // The last file of the package is the manifest whose hash the receipt records.
    const std::string manifest_hash = agent_package::sha256_hex(package("B").back().bytes);
    EXPECT_TRUE(receipt.starts_with("status=installed\ninstalled_at=")) << receipt;
    EXPECT_TRUE(receipt.ends_with("\ninstall_root=" + agent().string() +
                                  "\nservice_name=BrenmarlowAgent\nservice_account=root\n"
                                  "started_share_pid=4321\ndevice_id=" + result.device_id +
                                  "\npackage_manifest_sha256=" + manifest_hash + "\n"))
        << receipt;

    EXPECT_EQ(activity(), platform::ServiceActivity::running);
    EXPECT_FALSE(snapshot_run_value(user_).exists);  // the per-user start is migrated
    expect_no_transaction_left();
}

TEST_F(AgentInstallation, AFirstInstallWhoseAgentsNeverBecomeHealthyLeavesNothing) {
    const RunValueSnapshot entry{true, run_value_file_type, "[Desktop Entry]\nExec=old agent\n"};
    write_run_value(user_, entry.type, entry.data);
    // With no healthy pid the installation must undo everything, including the autostart entry and
    // the identity it created.
    health_ = std::nullopt;

    EXPECT_EQ(error_of([&] { install("B"); }), std::string(health_failure_text));
    EXPECT_FALSE(fs::exists(agent()));
    EXPECT_FALSE(service_exists());
    EXPECT_EQ(snapshot_run_value(user_), entry);
    EXPECT_FALSE(fs::exists(root_.program_data() / "Identity" / "device-id"));
    EXPECT_FALSE(fs::exists(service_snapshot_path(agent())));
    expect_no_transaction_left();
}

TEST_F(AgentInstallation, AFailedUpgradePutsThePreviousInstallationBackRunning) {
    const InstallationResult first = install("A");
    const Tree installed = read_tree(agent());
    const ServiceSnapshot service_before = snapshot_agent_service(control_);
    // The user still runs an agent of their own, which the upgrade stops.
    const fs::path legacy = legacy_install_root(user_);
    test_support::install_stand_in(legacy, STAND_IN_AGENT);
    test_support::start_stand_in(legacy, true);

    health_ = std::nullopt;
    EXPECT_EQ(error_of([&] { install("B"); }), std::string(health_failure_text));
    EXPECT_EQ(read_tree(agent()), installed);
    EXPECT_EQ(snapshot_agent_service(control_), service_before);
    EXPECT_EQ(activity(), platform::ServiceActivity::running);
    // The user's agent is brought back; the running service brings back its own front end, so
    // nothing is started from its folder beside it.
    EXPECT_EQ(restored_topologies_, std::vector<fs::path>{legacy});
    // The identity of the first install stays: the failed run did not create it.
    EXPECT_NE(read_file(agent() / "client.public.conf").find(first.device_id), std::string::npos);
    EXPECT_TRUE(fs::exists(root_.program_data() / "Identity" / "device-id"));

    // A pid of 99 shows that `started_share_pid` comes from the health wait, and the retried
    // upgrade keeps the first install's device id.
    health_ = 99;
    const InstallationResult upgraded = install("B");
    EXPECT_EQ(upgraded.device_id, first.device_id);
    EXPECT_EQ(upgraded.started_share_pid, 99);
    EXPECT_EQ(read_file(agent() / "server.token"), "bytes of server.token B");
}

// The user swaps the legacy folder's name for a link to another user's agent folder between
// the preparation and the stop: root stops what it found, never what the name leads to later.
TEST_F(AgentInstallation, TheLegacyFolderIsTheOneFoundWhateverItsNameLeadsToLater) {
    const fs::path legacy = legacy_install_root(user_);
    test_support::install_stand_in(legacy, STAND_IN_AGENT);
    const fs::path others = root_.root() / "other-user" / "Brenmarlow";
    test_support::install_stand_in(others / "Agent", STAND_IN_AGENT);
    const pid_t others_agent = test_support::start_stand_in(others / "Agent", false);

    InstallationServices swapping = services();
    bool swapped = false;
    // The pause runs while agents are being stopped; `std::exchange` lets only its first call swap
    // the folder's name for a link to the other user's agent.
    swapping.context.recovery.stop_pacing.pause = [&](std::chrono::milliseconds) {
        if (std::exchange(swapped, true)) return;
        // `legacy` lies two levels below the share folder, so its grandparent is the folder that
        // holds "Brenmarlow".
        const fs::path share = legacy.parent_path().parent_path();  // .../.local/share
        fs::rename(share / "Brenmarlow", share / "Brenmarlow.found");
        fs::create_directory_symlink(others, share / "Brenmarlow");
    };
    install_validated_agent_package(package("B"), swapping);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(test_support::process_alive(others_agent)) << "another user's agent was stopped";

    AgentStopReport report;
    stop_existing_agent_processes(others / "Agent", root_.root() / "stop.log", report, false,
                                  AgentStopPacing{[](auto) {}});
    int status = 0;
    ::waitpid(others_agent, &status, 0);
}

// What the test's handlers saw of each terminal signal.
volatile sig_atomic_t terminal_signal_seen[NSIG];

TEST_F(AgentInstallation, ATerminalsSignalsWaitUntilTheInstallationHasEnded) {
    const std::vector<int> terminal = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP};
    std::vector<struct sigaction> previous(terminal.size());
    struct sigaction record {};
    // A lambda without captures converts to the plain handler pointer `sigaction` needs; each
    // handler only sets a flag.
    record.sa_handler = [](int number) { terminal_signal_seen[number] = 1; };
    for (std::size_t i = 0; i < terminal.size(); ++i) {
        terminal_signal_seen[terminal[i]] = 0;
        // The previous actions are saved so they can be put back once the test has checked the
        // flags.
        ASSERT_EQ(::sigaction(terminal[i], &record, &previous[i]), 0);
    }
    // Ctrl-C, Ctrl-\, Ctrl-Z and a closed terminal while the new agents are awaited.
    std::vector<int> seen_during;
    InstallationServices with_terminal = services();
    // Each terminal signal is raised from inside the installation; any flag set here would mean a
    // handler ran before the installation ended.
    with_terminal.wait_for_healthy_topology = [&](const fs::path&) -> std::optional<pid_t> {
        for (const int number : terminal) ::raise(number);
        for (const int number : terminal) {
            if (terminal_signal_seen[number] != 0) seen_during.push_back(number);
        }
        return 4321;
    };
    const InstallationResult result = install_validated_agent_package(package("B"), with_terminal);
    std::vector<int> seen_after;
    for (const int number : terminal) {
        if (terminal_signal_seen[number] != 0) seen_after.push_back(number);
    }
    // The earlier handlers are restored before the expectations, so later tests in the process get
    // the dispositions they started with.
    for (std::size_t i = 0; i < terminal.size(); ++i) {
        ::sigaction(terminal[i], &previous[i], nullptr);
    }
    EXPECT_EQ(seen_during, std::vector<int>{});
    // The flags are gathered in `terminal`'s order, so every signal having arrived by now makes
    // the vectors equal.
    EXPECT_EQ(seen_after, terminal);  // delivered once the installation ended
    EXPECT_EQ(result.started_share_pid, 4321);
    expect_no_transaction_left();
}

TEST_F(AgentInstallation, ASecondInstallerChangesNothingWhileTheFirstRuns) {
    {
        // Holding the mutex stands in for a running installer; the install inside must refuse with
        // that exact text before touching the folder or the service.
        const InstallerMutexGuard first = acquire_installer_mutex();
        EXPECT_EQ(error_of([&] { install("A"); }),
                  "Another Brenmarlow Agent installer is already running.");
        EXPECT_FALSE(fs::exists(agent()));
        EXPECT_FALSE(service_exists());
    }
    // Once the guard goes out of scope the mutex is free again, and the same install goes through.
    install("A");
    EXPECT_EQ(activity(), platform::ServiceActivity::running);
}

}  // namespace
}  // namespace brenmarlow::agent_installer
