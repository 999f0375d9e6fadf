// An upgrade from A to B killed at each of its kill points, then the same setup run again: run
// through, it installs B with the service enabled and running and nothing of either transaction
// left beside the root; failing its health wait, it leaves A (killed before the commit point) or
// B (after) with its service, unit and autostart entry. A killed first installation leaves
// nothing but its identity after one more failing run, or, killed once committed, itself. A
// setup interrupted from its terminal reports what it did.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_common/autostart/run_value.h"
#include "agent_common/service/agent_service_registration.h"
#include "agent_installer/entry/installer_entry.h"
#include "agent_installer/orchestration/agent_installation.h"
#include "platform/service_manager.h"
#include "tests/agent_installer/driver_process.h"
#include "tests/support/program_process.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

const std::string autostart = "[Desktop Entry]\nType=Application\nExec=own agent --agent\n";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Tree read_tree(const fs::path& folder) {
    Tree tree;
    if (!fs::exists(folder)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            tree[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
        }
    }
    return tree;
}

class Machine {
  public:
    Machine() { fs::create_directories(root.program_data()); }
    ~Machine() {
        try {
            const pid_t pid = manager->query_status(agent_service_settings.unit_name).main_pid;
            if (pid > 0) ::kill(pid, SIGKILL);
        } catch (...) {
        }
    }

    // The driver's exit code, or minus the signal that ended it.
    int run(const std::string& version, bool healthy, const std::string& kill_at = "") const {
        return test_driver::run_to_end(
            {INSTALLATION_DRIVER, version, healthy ? "healthy" : "unhealthy"},
            environment(kill_at, ""));
    }
    // The machine's environment for the driver; `programs` goes first on PATH.
    std::vector<std::string> environment(const std::string& kill_at,
                                         const std::string& programs) const {
        std::vector<std::string> entries = root.environment();
        entries.push_back("BRENMARLOW_AGENT_GID=" + std::to_string(::getegid()));
        entries.push_back("PATH=" + (programs.empty() ? "" : programs + ":") +
                          "/usr/sbin:/usr/bin:/sbin:/bin");
        if (!kill_at.empty()) entries.push_back("BRENMARLOW_TEST_KILL_AT=" + kill_at);
        return entries;
    }

    fs::path agent() const { return root.program_data() / "Agent"; }
    std::optional<platform::ServiceDefinition> unit() const {
        return manager->query_definition(agent_service_settings.unit_name);
    }
    platform::ServiceActivity activity() const {
        return manager->query_status(agent_service_settings.unit_name).activity;
    }
    // What a transaction or a saved service state left beside the root.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.program_data())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("Agent.")) names.push_back(name);
        }
        return names;
    }

    test_support::ThrowawayRoot root;
    StartupUser user{::getuid(), ::getgid(), root.home()};
    std::unique_ptr<platform::ServiceManager> manager =
        platform::make_plain_service_manager(root.program_data() / "services");
};

struct KillPoint {
    std::string at;
    bool past_commit;
};

const KillPoint kill_points[] = {
    {"installation.services_stopped:1", false},
    {"installation.agents_stopped:1", false},
    {"installation.published:1", false},
    {"installation.autostart_removed:1", false},
    {"installation.service_registered:1", false},
    {"installation.identity_loaded:1", false},
    {"installation.config_personalised:1", false},
    {"installation.service_started:1", false},
    {"installation.healthy:1", false},
    {"installation.receipt_written:1", false},
    // Inside the commit, once the journal says it is requested.
    {"backup-to-recovery:1", true},
    // Committed, its saved "before" not yet removed.
    {"installation.committed:1", true},
};

TEST(InstallationHarness, AnUpgradeKilledAtEachPointIsFinishedOrPutBackByTheNextRun) {
    for (const KillPoint& point : kill_points) {
        for (const bool rerun_healthy : {true, false}) {
            SCOPED_TRACE(point.at + (rerun_healthy ? ", healthy rerun" : ", failing rerun"));
            Machine machine;
            ASSERT_EQ(machine.run("A", true), 0);
            const Tree a = read_tree(machine.agent());
            const auto unit = machine.unit();
            ASSERT_TRUE(unit);
            // The user set up an agent start of their own again since.
            write_run_value(machine.user, run_value_file_type, autostart);

            ASSERT_EQ(machine.run("B", true, point.at), -SIGKILL);
            if (rerun_healthy) {
                ASSERT_EQ(machine.run("B", true), 0);
                const Tree b = read_tree(machine.agent());
                EXPECT_EQ(b.at("server.token"), "bytes of server.token B");
                EXPECT_TRUE(b.contains("install.receipt"));
                EXPECT_EQ(machine.unit(), unit);
                EXPECT_EQ(machine.unit()->start_type, platform::ServiceStartType::automatic);
                EXPECT_EQ(machine.activity(), platform::ServiceActivity::running);
                EXPECT_FALSE(snapshot_run_value(machine.user).exists);
            } else {
                EXPECT_EQ(machine.run("B", false), 1);
                const Tree left = read_tree(machine.agent());
                if (point.past_commit) {
                    EXPECT_EQ(left.at("server.token"), "bytes of server.token B");
                    EXPECT_TRUE(left.contains("install.receipt"));
                    EXPECT_FALSE(snapshot_run_value(machine.user).exists);
                } else {
                    EXPECT_EQ(left, a);
                    EXPECT_EQ(snapshot_run_value(machine.user),
                              (RunValueSnapshot{true, run_value_file_type, autostart}));
                }
                EXPECT_EQ(machine.unit(), unit);
                EXPECT_EQ(machine.activity(), platform::ServiceActivity::running);
            }
            EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
        }
    }
}

TEST(InstallationHarness, AKilledFirstInstallLeavesOnlyItsIdentityAfterOneMoreRun) {
    Machine machine;
    ASSERT_EQ(machine.run("A", true, "installation.service_started:1"), -SIGKILL);
    EXPECT_EQ(machine.run("A", false), 1);
    EXPECT_FALSE(fs::exists(machine.agent()));
    EXPECT_FALSE(machine.unit());
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
    // Kept for reuse: the next installation pairs the same device.
    const fs::path device_id = machine.root.program_data() / "Identity" / "device-id";
    ASSERT_TRUE(fs::exists(device_id));
    const std::string kept = read_file(device_id);
    ASSERT_EQ(machine.run("A", true), 0);
    EXPECT_EQ(read_file(device_id), kept);
}

TEST(InstallationHarness, AFirstInstallKilledAfterItsCommitKeepsItsServiceThroughAFailingRun) {
    Machine machine;
    ASSERT_EQ(machine.run("A", true, "installation.committed:1"), -SIGKILL);
    const Tree a = read_tree(machine.agent());
    const auto unit = machine.unit();
    ASSERT_TRUE(unit);
    // The state before the committed run (no service) is not the state before this one.
    EXPECT_EQ(machine.run("B", false), 1);
    EXPECT_EQ(read_tree(machine.agent()), a);
    EXPECT_EQ(machine.unit(), unit);
    EXPECT_EQ(machine.activity(), platform::ServiceActivity::running);
    EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
}

// A setup run by a user (a stub pkexec runs its elevated child in place) is interrupted while the
// child's transaction runs or once it has returned, by a terminal's Ctrl-C to both processes or
// by a SIGINT to the child alone: the child ends the installation, reports it and says it was
// interrupted; the parent shows that and returns the child's code.
TEST(InstallationHarness, ASetupInterruptedFromItsTerminalReportsWhatItDid) {
    const test_support::ThrowawayRoot console;
    const fs::path setup = console.root() / "BrenmarlowAgentSetup";
    ASSERT_EQ(test_driver::run_to_end({INSTALLATION_DRIVER, "setup", "B", setup.string()}, {}), 0);
    const fs::path programs = console.root() / "programs";
    console.write_file(programs / "pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);

    const std::string box = std::string(installer_box_caption) + ": ";
    const std::string installed = box + std::string(installer_success_text) + "\n" + box +
                                  "The Agent installer was interrupted (SIGINT) and stopped once "
                                  "the installation had completed; the new installation is kept.\n";
    const std::string rolled_back =
        box + "安装失败 / Installation failed:\r\n" + std::string(health_failure_text) + "\n" +
        box +
        "The Agent installer was interrupted (SIGINT) and stopped once the failed installation "
        "had ended.\n";
    struct Case {
        std::string at;
        std::string signal;
        bool healthy;
        int code;
        std::string err;
    };
    const std::string interrupt = std::to_string(SIGINT);
    const Case cases[] = {
        {"installation.published:1", interrupt + ":group", true, 0, installed},
        {"installer.installed:1", interrupt, true, 0, installed},
        {"installation.published:1", interrupt, false, 1, rolled_back},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at + " " + c.signal + (c.healthy ? ", healthy" : ", failing"));
        Machine machine;
        ASSERT_EQ(machine.run("A", true), 0);
        const Tree a = read_tree(machine.agent());
        std::vector<std::string> environment = machine.environment(c.at, programs.string());
        environment.push_back("BRENMARLOW_TEST_KILL_SIGNAL=" + c.signal);
        if (!c.healthy) environment.push_back("DRIVER_HEALTH=unhealthy");
        test_support::ProgramProcess run(setup.string(), {}, environment);
        EXPECT_EQ(run.wait_exit(), c.code);
        EXPECT_EQ(run.err(), c.err);
        const Tree left = read_tree(machine.agent());
        if (c.healthy) {
            EXPECT_EQ(left.at("server.token"), "bytes of server.token B");
        } else {
            EXPECT_EQ(left, a);
        }
        EXPECT_EQ(machine.activity(), platform::ServiceActivity::running);
        EXPECT_EQ(machine.leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace brenmarlow::agent_installer
