// The topology waits over stand-in agents with a clock that runs ahead on every pause, and the
// legacy start and rollback restore with the real detached start.
#include "agent_installer/processes/agent_topology.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/exec_support.h"
#include "platform/process_stat.h"
#include "tests/agent_installer/installer_test_errors.h"
#include "tests/agent_installer/stand_in_agent/stand_in.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_errors::error_of;

// Used only to stop leftovers in TearDown without waiting.
const AgentStopPacing no_pause{[](std::chrono::milliseconds) {}};
// Three seconds overall, one second of stability, checked every tenth of a second.
const TopologyTiming short_timing{.deadline = 3000ms, .stable = 1000ms, .pause = 100ms};

// Time that passes only when the code under test pauses.
struct AheadClock {
    // Starts at the clock's epoch; only the pause function moves it.
    std::chrono::steady_clock::time_point now{};
    int pauses = 0;
    // Both functions capture this, so the AheadClock must outlive the clock it hands out.
    TopologyClock clock() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds time) {
                    now += time;
                    ++pauses;
                }};
    }
};

class AgentTopologyTest : public testing::Test {
  protected:
    void SetUp() override { test_support::install_stand_in(agent, STAND_IN_AGENT); }
    void TearDown() override {
        AgentStopReport report;
        stop_existing_agent_processes(agent, root.root() / "cleanup.log", report, false, no_pause);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The probe of a service whose main process is this test, in a session of our own user.
    TopologyProbe probe(std::optional<std::uint32_t> authorization = std::nullopt) const {
        // The session user's uid, the service's main pid (this test's own) and the service
        // authorization, none by default.
        return {[] { return std::optional<uid_t>(::geteuid()); }, [] { return ::getpid(); },
                [authorization] { return authorization; }};
    }

    test_support::ThrowawayRoot root;
    fs::path agent = root.program_data() / "Agent";
    AheadClock time;
};

TEST_F(AgentTopologyTest, TheServicesPairIsHealthyOnceStable) {
    const pid_t share = test_support::start_stand_in(agent, false);
    const TopologyHealth health =
        wait_for_healthy_topology(agent, probe(), short_timing, time.clock());
    // With 100 ms pauses, ten pauses make up exactly the 1000 ms stable time.
    EXPECT_TRUE(health.healthy);
    EXPECT_EQ(health.share.pid, share);
    // Seen first, then seen again after the whole stable time: never earlier.
    EXPECT_EQ(time.pauses, 10);
}

TEST_F(AgentTopologyTest, APairThatIsNotTheServicesInTheSessionNeverBecomesHealthy) {
    test_support::start_stand_in(agent, false);
    struct Case {
        const char* name;
        TopologyProbe probe;
    };
    // Each probe breaks one condition while the pair itself runs; the last has no session and
    // answers 4 instead of pairing pending.
    const Case cases[] = {
        {"the Share's parent is not the service",
         {[] { return std::optional<uid_t>(::geteuid()); }, [] { return ::getpid() + 1; },
          [] { return std::optional<std::uint32_t>(); }}},
        {"the service does not run",
         {[] { return std::optional<uid_t>(::geteuid()); }, [] { return pid_t{0}; },
          [] { return std::optional<std::uint32_t>(); }}},
        {"the agents run as another user than the session's",
         {[] { return std::optional<uid_t>(::geteuid() + 1); }, [] { return ::getpid(); },
          [] { return std::optional<std::uint32_t>(); }}},
        {"no active session",
         {[] { return std::optional<uid_t>(); }, [] { return ::getpid(); },
          [] { return std::optional<std::uint32_t>(); }}},
        {"the service answers running, not pairing pending",
         {[] { return std::optional<uid_t>(); }, [] { return ::getpid(); },
          [] { return std::optional<std::uint32_t>(4); }}},
    };
    for (const Case& each : cases) {
        AheadClock clock;
        const TopologyHealth health =
            wait_for_healthy_topology(agent, each.probe, short_timing, clock.clock());
        // Unhealthy results still wait out the whole deadline, so the clock must reach at least
        // 3000 ms.
        EXPECT_FALSE(health.healthy) << each.name;
        // The deadline counts from the start and is never cut short.
        EXPECT_GE(clock.now - std::chrono::steady_clock::time_point{}, short_timing.deadline)
            << each.name;
    }
}

TEST_F(AgentTopologyTest, TwoSharesAreUnhealthy) {
    test_support::start_stand_in(agent, false);
    test_support::start_stand_in(agent, false);
    // Two Shares from one folder are never healthy, although the probe matches.
    EXPECT_FALSE(wait_for_healthy_topology(agent, probe(), short_timing, time.clock()).healthy);
}

TEST_F(AgentTopologyTest, APendingPairingIsHealthyWithoutAShareOnlyWhileItLasts) {
    // With pairing pending and no agent running, health is reported without a Share, whose pid
    // stays 0.
    const TopologyHealth pending = wait_for_healthy_topology(
        agent, probe(authorization_pairing_pending), short_timing, time.clock());
    EXPECT_TRUE(pending.healthy);
    EXPECT_EQ(pending.share.pid, 0);

    // Pending, running, pending, ...: never for the stable time.
    bool flip = false;
    // The authorization alternates on every call, so the pending state never lasts through the
    // stable time.
    const TopologyProbe flapping{[] { return std::optional<uid_t>(::geteuid()); },
                                 [] { return ::getpid(); },
                                 [&flip]() -> std::optional<std::uint32_t> {
                                     flip = !flip;
                                     return flip ? authorization_pairing_pending : 4U;
                                 }};
    AheadClock clock;
    EXPECT_FALSE(wait_for_healthy_topology(agent, flapping, short_timing, clock.clock()).healthy);
}

TEST_F(AgentTopologyTest, ARestartedShareIsValidatedWhileItRunsWithItsClient) {
    const pid_t pid = test_support::start_stand_in(agent, false);
    // Holds the Share by its identity and a pidfd, so validation checks that very process.
    RetainedAgentProcess share{read_process_identity(pid),
                               platform::UniqueFd(platform::exec_support::open_pidfd(pid))};
    EXPECT_TRUE(validate_restarted_share(agent, share, short_timing, time.clock()));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ::waitpid(pid, nullptr, 0);
    AheadClock clock;
    // Once the Share is killed and reaped, validation fails at once without a single pause.
    EXPECT_FALSE(validate_restarted_share(agent, share, short_timing, clock.clock()));
    EXPECT_EQ(clock.pauses, 0);
}

// The Shares of the folder that run now.
std::vector<AgentProcessIdentity> running_shares(const fs::path& folder) {
    std::vector<AgentProcessIdentity> shares;
    // Counts only Shares whose process handle shows them running.
    for (const AgentProcessInfo& info : enumerate_agent_processes(folder)) {
        if (agent_process_kind(folder, info.identity) == AgentProcessKind::share &&
            is_process_running(info.process.get())) {
            shares.push_back(info.identity);
        }
    }
    return shares;
}

// The word list of /proc/<pid>/<file> (cmdline or environ).
std::vector<std::string> process_words(pid_t pid, const char* file) {
    const std::string text = test_support::file_bytes("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> words;
    std::size_t begin = 0;
    // Splits on NUL bytes: "a\0b\0" gives {"a", "b"}; text after the last NUL would be dropped.
    for (std::size_t end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1) {
        words.push_back(text.substr(begin, end - begin));
    }
    return words;
}

// Starts a Share as another user, so these tests are skipped unless run as root.
class LegacyAgentTest : public AgentTopologyTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the legacy agent is started as its user";
        AgentTopologyTest::SetUp();
    }
    // The session lookup always returns a session for session_user on display :42; passing a uid
    // other than the startup user's 65534 leaves that user without a session.
    LegacyAgentStarter starter(uid_t session_user) const {
        platform::ActiveSession session;
        session.uid = session_user;
        session.display = ":42";
        session.xauthority = "/tmp/xauth-of-the-user";
        return {user, [session] { return std::optional(session); }};
    }
    // A report of a stop that killed the Share `share` of this folder.
    AgentStopReport report_of_killed(const AgentProcessIdentity& share) const {
        // One Share serves as both the original topology and a terminated record, with parent pid
        // 1.
        AgentStopReport report;
        report.original_topology = {{share, 1, AgentProcessKind::share}};
        report.records = {{share, 1, AgentProcessKind::share, true}};
        return report;
    }

    // Startup user 65534 with home /nonexistent; the environment check expects USER=nobody for
    // this uid.
    StartupUser user{65534, 65534, "/nonexistent"};
    // The Share the code under test starts is a real process that starts its client in real
    // time, which a clock running ahead of it would not wait for.
    const TopologyTiming real_timing{.deadline = 30000ms, .stable = 300ms, .pause = 20ms};
    TopologyClock real_clock;
};

TEST_F(LegacyAgentTest, ARollbackStartsTheKilledShareAgainAsTheStartupUserOnItsDisplay) {
    // The stopped Share is gone: a legacy agent is started, detached, and validated.
    AgentProcessIdentity gone = read_process_identity(::getpid());
    // Only the pid is changed, so no running process matches the recorded Share and it counts as
    // gone.
    gone.pid = 0x7ffffff0;
    restore_previous_topology(agent, report_of_killed(gone), starter(65534), real_timing,
                              real_clock);

    const std::vector<AgentProcessIdentity> shares = running_shares(agent);
    // Exactly one Share must run from the folder after the restore.
    ASSERT_EQ(shares.size(), 1U);
    const pid_t started = shares.front().pid;
    // Runs as the startup user, started as --agent from the folder's program.
    EXPECT_EQ(process_user(started), 65534U);
    EXPECT_EQ(process_words(started, "cmdline"),
              (std::vector<std::string>{(agent / "BrenmarlowShare").string(), "--agent"}));
    const std::vector<std::string> environment = process_words(started, "environ");
    for (const std::string wanted :
         {"DISPLAY=:42", "XAUTHORITY=/tmp/xauth-of-the-user", "HOME=/nonexistent", "USER=nobody"}) {
        EXPECT_NE(std::find(environment.begin(), environment.end(), wanted), environment.end())
            << wanted;
    }
    // Detached: not our child, so it outlives the installer.
    EXPECT_NE(platform::read_process_stat(started)->parent, ::getpid());
}

// The installer holds a legacy folder by a descriptor: the Share is started from the folder's
// present name, in that folder, and checked against the folder held.
TEST_F(LegacyAgentTest, AShareIsStartedAgainThroughItsPinnedFolder) {
    // The restore is given the path pinned_folder_path makes from this descriptor, yet the command
    // line and working directory show the folder's own name.
    const platform::UniqueFd pin(::open(agent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(pin);
    AgentProcessIdentity gone = read_process_identity(::getpid());
    gone.pid = 0x7ffffff0;
    restore_previous_topology(pinned_folder_path(pin.get()), report_of_killed(gone), starter(65534),
                              real_timing, real_clock);
    const std::vector<AgentProcessIdentity> shares = running_shares(agent);
    ASSERT_EQ(shares.size(), 1U);
    EXPECT_EQ(process_words(shares.front().pid, "cmdline"),
              (std::vector<std::string>{(agent / "BrenmarlowShare").string(), "--agent"}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(shares.front().pid) + "/cwd"), agent);
}

TEST_F(LegacyAgentTest, AShareStillRunningIsValidatedAndNotStartedTwice) {
    const pid_t pid = test_support::start_stand_in(agent, false);
    // The recorded Share still runs, so the restore only validates it.
    restore_previous_topology(agent, report_of_killed(read_process_identity(pid)), starter(65534),
                              real_timing, real_clock);
    const std::vector<AgentProcessIdentity> shares = running_shares(agent);
    ASSERT_EQ(shares.size(), 1U);
    // Still one Share, the same pid: no second one was started.
    EXPECT_EQ(shares.front().pid, pid);
}

TEST_F(LegacyAgentTest, NoAgentIsStartedWithoutTheStartupUsersSession) {
    AgentProcessIdentity gone = read_process_identity(::getpid());
    gone.pid = 0x7ffffff0;
    EXPECT_EQ(error_of([&] {
                  // The session belongs to 1234, not the startup user, so the restore fails.
                  restore_previous_topology(agent, report_of_killed(gone), starter(1234),
                                            real_timing, real_clock);
              }),
              "Could not start Brenmarlow Agent after installation. The startup user has no "
              "active graphical session.");
    // Nothing was started before the refusal.
    EXPECT_TRUE(running_shares(agent).empty());
}

}  // namespace
}  // namespace brenmarlow::agent_installer
