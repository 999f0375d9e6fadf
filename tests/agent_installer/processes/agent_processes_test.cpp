/*
 * Tests finding and stopping the agent processes that run from one install folder. The same agent
 * program is installed in two folders, so started pairs in both show that only processes whose
 * program lies in the given folder count. TearDown stops whatever remains in both folders and
 * reaps child processes, so no test leaves agents behind.
 */
#include "agent_installer/processes/agent_processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/agent_installer/installer_test_errors.h"
#include "tests/agent_installer/stand_in_agent/stand_in.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using test_support::process_alive;

using test_errors::error_of;

// Pacing that returns at once, so stop passes never wait.
const AgentStopPacing no_pause{[](std::chrono::milliseconds) {}};

class AgentProcessesTest : public testing::Test {
  protected:
    void SetUp() override {
        test_support::install_stand_in(agent, STAND_IN_AGENT);
        test_support::install_stand_in(elsewhere, STAND_IN_AGENT);
    }
    void TearDown() override {
        // Whatever a test left running from either folder goes, and our children are reaped.
        AgentStopReport report;
        for (const fs::path& folder : {agent, elsewhere}) {
            stop_existing_agent_processes(folder, root.root() / "cleanup.log", report, false,
                                          no_pause);
        }
        // Reaps every exited child without blocking; the agents the tests start are this process's
        // children.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    test_support::ThrowawayRoot root;
    fs::path agent = root.program_data() / "Agent";
    fs::path elsewhere = root.root() / "copy";
};

TEST_F(AgentProcessesTest, StopsThePairRunningFromTheRootAndRecordsIt) {
    // Each start gives a Share pid; the Share starts its client, so each folder then holds two
    // agent processes.
    const pid_t share = test_support::start_stand_in(agent, false);
    const pid_t other = test_support::start_stand_in(elsewhere, false);

    const std::vector<AgentProcessInfo> found = enumerate_agent_processes(agent);
    ASSERT_EQ(found.size(), 2U);
    AgentStopReport report;
    stop_existing_agent_processes(agent, agent / "install.log", report, false, no_pause);

    // The stop records the topology found before killing: the Share and a client whose parent is
    // the Share.
    ASSERT_TRUE(report.original_topology);
    const auto& topology = *report.original_topology;
    const auto share_entry = std::find_if(topology.begin(), topology.end(), [](const auto& entry) {
        return entry.kind == AgentProcessKind::share;
    });
    const auto client_entry = std::find_if(topology.begin(), topology.end(), [](const auto& entry) {
        return entry.kind == AgentProcessKind::client;
    });
    ASSERT_NE(share_entry, topology.end());
    ASSERT_NE(client_entry, topology.end());
    EXPECT_EQ(share_entry->identity.pid, share);
    EXPECT_EQ(client_entry->parent_pid, share);
    EXPECT_EQ(share_entry->identity.image_path, (agent / "BrenmarlowShare").string());
    EXPECT_TRUE(report.has_terminated_process());
    // Every record must be of a process actually terminated and no longer alive.
    for (const AgentTerminationRecord& record : report.records) {
        EXPECT_TRUE(record.terminated);
        EXPECT_FALSE(process_alive(record.identity.pid));
    }
    // The unreaped Share is a zombie now: seen in /proc, skipped as exited.
    EXPECT_TRUE(enumerate_agent_processes(agent).empty());
    // The first log line is the stop message, written to the log path given.
    std::ifstream log(agent / "install.log");
    std::string line;
    std::getline(log, line);
    EXPECT_NE(line.find("Stopping Brenmarlow Agent process pid="), std::string::npos);

    // The same program from another folder is not the agent of this root.
    EXPECT_TRUE(process_alive(other));
    // The other folder's pair still runs and is still found.
    EXPECT_EQ(enumerate_agent_processes(elsewhere).size(), 2U);
}

TEST_F(AgentProcessesTest, AnAgentRespawningEveryPassFailsTheStop) {
    test_support::start_stand_in(agent, false);
    AgentStopReport report;
    // Each pause starts a new pair, so every pass finds agents again and the stop gives up with an
    // error.
    const AgentStopPacing respawn{
        [this](std::chrono::milliseconds) { test_support::start_stand_in(agent, false); }};
    EXPECT_EQ(error_of([&] {
                  stop_existing_agent_processes(agent, agent / "install.log", report, false,
                                                respawn);
              }),
              "Old Brenmarlow Agent is still running. Close it and run the installer again.");
    // The recorded topology is the first one seen: the original two processes.
    ASSERT_TRUE(report.original_topology);
    EXPECT_EQ(report.original_topology->size(), 2U);
}

TEST_F(AgentProcessesTest, RootsThatAreNoFolder) {
    // A missing root yields no processes, whereas a file as root is an error.
    EXPECT_TRUE(enumerate_agent_processes(root.root() / "missing").empty());
    std::ofstream(root.root() / "file") << "x";
    EXPECT_EQ(error_of([&] { enumerate_agent_processes(root.root() / "file"); }),
              "Brenmarlow Agent process root is not a safe directory.");
    fs::create_directories(root.root() / "empty");
    EXPECT_TRUE(enumerate_agent_processes(root.root() / "empty").empty());
    // A folder named like the Share program makes canonicalising the image path fail.
    fs::create_directory(root.root() / "empty" / "BrenmarlowShare");
    EXPECT_EQ(error_of([&] { enumerate_agent_processes(root.root() / "empty"); }),
              "Could not canonicalize a Brenmarlow Agent process image path.");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
