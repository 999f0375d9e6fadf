// The supervision loop with a stand-in front end: decisions, what a front end gets, stop
// reasons, the back-off, failed starts and the remote uninstall path.

#include <gtest/gtest.h>

#include "agent_service/supervision/supervision_decision.h"
#include "tests/agent_service/supervision/supervision_fixture.h"

namespace brenmarlow::agent_service::testing {
namespace {

// Each case is one round's inputs to decide_round: an active session, the front end's process
// state, whether the session differs from the one it was started in, whether a lease is held, and
// whether it is the lease it was started with. The expected decision and lease_changed flag
// follow.
TEST(SupervisionDecision, FollowsSessionProcessAndLease) {
    using S = AgentProcessState;
    using D = AgentDecision;
    struct Case {
        bool session;
        S state;
        bool other_session;
        bool lease;
        bool same_lease;
        D decision;
        bool lease_changed;
    };
    // Read across the rows: with no lease, a present process is stopped, and with no session a
    // running or unknown one is stopped. An exited process under a new lease is a restart with
    // lease_changed set, but under the same lease it is a plain start. lease_changed is still
    // reported on a stop, while a session change alone leaves it false.
    const Case cases[] = {
        {true, S::none, false, true, false, D::start, false},
        {true, S::exited, false, true, true, D::start, false},
        {true, S::exited, false, true, false, D::restart, true},
        {true, S::running, true, true, true, D::restart, false},
        {true, S::running, false, true, true, D::keep, false},
        {true, S::running, false, true, false, D::restart, true},
        {true, S::unknown, false, true, true, D::keep, false},
        {false, S::none, false, true, false, D::keep, false},
        {false, S::running, false, true, true, D::stop, false},
        {false, S::running, false, true, false, D::stop, true},
        {false, S::unknown, false, true, true, D::stop, false},
        {true, S::none, false, false, false, D::keep, false},
        {true, S::running, false, false, false, D::stop, false},
        {true, S::exited, false, false, false, D::stop, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "session " << c.session << " state " << static_cast<int>(c.state)
                     << " other " << c.other_session << " lease " << c.lease << " same "
                     << c.same_lease);
        const RoundDecision got =
            decide_round({c.session, c.state, c.other_session, c.lease, c.same_lease});
        EXPECT_EQ(got.decision, c.decision);
        EXPECT_EQ(got.lease_changed, c.lease_changed);
    }
}

TEST(SupervisionDecision, BackOffDoublesToThirtySeconds) {
    // Failures 1 to 5 give 1000·2^(failures-1) ms. Failure 6 would give 32000 and is capped at
    // 30000, as is every later count, including the largest uint32 value, which must not overflow.
    const std::int64_t expected[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (std::uint32_t failures = 0; failures < std::size(expected); ++failures)
        EXPECT_EQ(restart_delay(failures).count(), expected[failures]) << failures;
    EXPECT_EQ(restart_delay(0xFFFFFFFFU).count(), 30000);
}

class SupervisorTest : public ::testing::Test, public SupervisionFixture {
  protected:
    void SetUp() override {
        // The front end is started under uid 65534 and group 4242, which only root can do, so
        // these tests are skipped otherwise.
        if (::geteuid() != 0) GTEST_SKIP() << "starting a front end as another user needs root";
    }
    // The stop control, as the handler gives it, once the service reports `reported`.
    void stop_once(ServiceRunState reported) {
        // The wait is bounded at 20 s; once it ends, the stop is signalled whether or not the
        // state was reached. wake_event is set as well, so the waiting loop notices at once.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (state.status().state != reported && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        state.stop_event.set();
        state.wake_event.set();
    }
};

TEST_F(SupervisorTest, FrontEndRunsAsTheSessionUserWithExactlyItsEnvironment) {
    // A single round with a session and a lease starts the front end and reports running.
    ASSERT_EQ(supervisor().round(), AgentSupervisor::RoundOutcome::go_on);
    ASSERT_TRUE(supervisor().agent_running()) << supervisor().last_start_error();
    EXPECT_EQ(state.status().state, ServiceRunState::running);
    EXPECT_EQ(state.status().controls_accepted, service_controls_running);
    const pid_t pid = supervisor().agent_pid();
    const auto report = report_of(pid);
    ASSERT_TRUE(report.has_value());
    const std::string agent = std::filesystem::canonical(user_data() / "Agent").string();
    // uid, the user's real group with the agent group as the effective, saved and file system
    // group, the user's supplementary groups alone, folder, descriptor 0 the channel, 1 and 2
    // the null device, nothing else open (3 is the listing's own), the exact environment.
    EXPECT_EQ(*report, "65534\n65534 4242 4242 4242\n65534 \n" + agent +
                           "\nsocket\n/dev/null\n/dev/null\n0 1 2 3 \n"
                           "BRENMARLOW_AGENT_CONTROL_SOCKET=/run/test.sock\n"
                           "BRENMARLOW_DATA_DIR=" +
                           user_data().string() +
                           "\n"
                           "DISPLAY=:42\nHOME=/nonexistent\nLOGNAME=nobody\n"
                           "PATH=/usr/local/bin:/usr/bin:/bin\nPWD=" +
                           agent +
                           "\n"
                           "SHLVL=1\nUSER=nobody\nXAUTHORITY=/run/x/auth\n"
                           "XDG_RUNTIME_DIR=/run/user/65534\n_=/usr/bin/env\n");
    struct stat folder {};
    ASSERT_EQ(::stat(user_data().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, nobody);
    // The per-user data folder is created for the session user and kept private to them.
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    // Exactly one agent channel was opened for the single start.
    EXPECT_EQ(authority.channels, 1);
}

// One supervisor serves all cases. Each case first restores lease-1 and session c1, so the next
// round starts or restarts the front end. The grandchild sits in its own process group, so its end
// shows that the whole session is killed, not just the front end's group.
TEST_F(SupervisorTest, ChangesStopTheFrontEndWithTheirReasonAndItsWholeSession) {
    struct Case {
        const char* reason;
        std::function<void(SupervisionFixture&)> change;
        bool started_again;  // in the same round
    };
    const std::vector<Case> cases{
        {"host-lease-generation-changed", [](auto& f) { f.authority.lease_id = "lease-2"; }, true},
        {"active-console-session-changed",
         [](auto& f) { f.sessions.session = nobody_session("c7"); }, true},
        {"no-active-console-session", [](auto& f) { f.sessions.session.reset(); }, false},
        {"host-lease-unavailable", [](auto& f) { f.authority.lease_id.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        authority.lease_id = "lease-1";
        sessions.session = nobody_session();
        supervisor().round();
        ASSERT_TRUE(supervisor().agent_running()) << supervisor().last_start_error();
        const pid_t first = supervisor().agent_pid();
        const pid_t grandchild = grandchild_of(first);
        ASSERT_GT(grandchild, 0);

        // A lease or session change stops and starts again within one round. Losing the session or
        // the lease only stops.
        c.change(*this);
        supervisor().round();
        EXPECT_EQ(supervisor().last_stop_reason(), c.reason);
        EXPECT_TRUE(ended(first));
        EXPECT_TRUE(ended(grandchild)) << "a grandchild outside the front end's group lived on";
        EXPECT_EQ(supervisor().agent_running(), c.started_again);
        if (c.started_again) {
            EXPECT_NE(supervisor().agent_pid(), first);
            EXPECT_EQ(supervisor().agent_lease_id(), *authority.lease_id);
        }
        // Every change here is not a failure: nothing holds the next start back.
        EXPECT_EQ(supervisor().consecutive_failures(), 0U);
    }
}

// The front end here exits right after reporting. Each of its exits counts as one more failure, so
// the delays follow restart_delay from failure 1 onwards.
TEST_F(SupervisorTest, FrontEndThatKeepsExitingBacksOffUntilOneRunLastsAMinute) {
    set_behaviour("exit");
    const std::vector<std::int64_t> delays{1000, 2000, 4000, 8000, 16000, 30000, 30000};
    supervisor().round();
    for (std::size_t step = 0; step < delays.size(); ++step) {
        const std::int64_t delay = delays[step];
        SCOPED_TRACE(delay);
        ASSERT_TRUE(supervisor().agent_running()) << supervisor().last_start_error();
        // The round only sees the exit once the process has actually ended.
        ASSERT_TRUE(ended(supervisor().agent_pid()));
        supervisor().round();
        EXPECT_EQ(supervisor().last_stop_reason(), "process-exited");
        EXPECT_FALSE(supervisor().agent_running());
        // next_start_at is in steady_clock ticks, so the expected milliseconds are converted
        // before the counts are compared.
        EXPECT_EQ((supervisor().next_start_at() - now).count(),
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::milliseconds(delay))
                      .count());
        // Not a moment early.
        now += std::chrono::milliseconds(delay) - 1ms;
        // At 1 ms before the delay is over the round must not start again; the extra 1 ms below
        // then lets it start.
        supervisor().round();
        EXPECT_FALSE(supervisor().agent_running());
        now += 1ms;
        // The front end reads its word when it runs, so the last one is told to stay before it
        // starts: changed afterwards, it might already have read "exit".
        if (step + 1 == delays.size()) set_behaviour("stay");
        supervisor().round();
    }
    // One run of a minute puts the count back to 0: the next exit waits 1 s again.
    ASSERT_TRUE(supervisor().agent_running());
    const pid_t staying = supervisor().agent_pid();
    // Waiting for the report confirms the last start really ran and read "stay" before the clock
    // moves on.
    ASSERT_TRUE(report_of(staying).has_value());
    now += 60s;
    // After 60 s of running, the round resets the failure count, so the SIGKILL exit below counts
    // as failure 1 and waits 1 s.
    supervisor().round();
    EXPECT_EQ(supervisor().consecutive_failures(), 0U);
    ::kill(staying, SIGKILL);
    ASSERT_TRUE(ended(staying));
    supervisor().round();
    EXPECT_EQ(supervisor().next_start_at() - now, std::chrono::steady_clock::duration(1s));
}

// Each case builds its own fixture, so an arranged change cannot carry over to the next case. A
// refused start still counts one failure and sets the 1 s back-off.
TEST_F(SupervisorTest, StartsThatCannotGoAheadFailBeforeTheFrontEndRuns) {
    struct Case {
        const char* name;
        std::function<void(SupervisionFixture&)> arrange;
        const char* error;
    };
    const std::vector<Case> cases{
        {"lease expires within 5 s", [](auto& f) { f.authority.remaining = 4999ms; },
         "A valid HostLease is required before Agent process startup."},
        {"lease changes before the go byte",
         [](auto& f) {
             int reads = 0;
             // The counter is copied into the mutable lambda, so it counts this fixture's reads
             // with a margin. The second such read swaps the lease, which makes the start fail
             // before the go byte.
             f.authority.on_start_read = [&f, reads]() mutable {
                 if (++reads == 2) f.authority.lease_id = "lease-9";
             };
         },
         "HostLease expired or changed while preparing Agent process startup."},
        {"front end is a folder",
         [](auto& f) {
             std::filesystem::remove(f.front_end());
             std::filesystem::create_directory(f.front_end());
         },
         "BrenmarlowShare is missing from the protected Agent directory."},
        {"front end is a link",
         [](auto& f) {
             std::filesystem::remove_all(f.front_end());
             // A link is refused even though it points at a working shell, with the same message
             // as a folder.
             std::filesystem::create_symlink("/bin/sh", f.front_end());
         },
         "BrenmarlowShare is missing from the protected Agent directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisionFixture fixture;
        c.arrange(fixture);
        fixture.supervisor().round();
        EXPECT_FALSE(fixture.supervisor().agent_running());
        EXPECT_EQ(fixture.supervisor().last_start_error(), c.error);
        EXPECT_EQ(fixture.supervisor().consecutive_failures(), 1U);
        EXPECT_EQ(fixture.supervisor().next_start_at() - fixture.now,
                  std::chrono::steady_clock::duration(1s));
        // The stand-in never ran: it leaves no report.
        bool reported = false;
        // The data folder may not exist if the start failed before creating it, so it is only
        // scanned when present.
        if (std::filesystem::exists(fixture.user_data()))
            for (const auto& entry : std::filesystem::directory_iterator(fixture.user_data()))
                reported |= entry.path().filename().string().starts_with("report.");
        EXPECT_FALSE(reported);
    }
}

TEST_F(SupervisorTest, RemoteUninstallStopsTheFrontEndOrReturnsToRunning) {
    supervisor().round();
    ASSERT_TRUE(supervisor().agent_running());
    const pid_t pid = supervisor().agent_pid();

    // The first attempt has the helper launch throw. The round must carry on, leave the running
    // front end alone, report running again and clear the request.
    uninstall_helper_starts = false;
    state.remote_uninstall_requested = true;
    EXPECT_EQ(supervisor().round(), AgentSupervisor::RoundOutcome::go_on);
    EXPECT_EQ(supervisor().agent_pid(), pid) << "a failed uninstall touched the front end";
    EXPECT_EQ(state.status().state, ServiceRunState::running);
    EXPECT_FALSE(state.remote_uninstall_requested);

    uninstall_helper_starts = true;
    state.remote_uninstall_requested = true;
    // The manager's stop, which the helper's stop request brings, cuts the grace short.
    std::thread manager([this] { stop_once(ServiceRunState::stop_pending); });
    EXPECT_EQ(supervisor().round(), AgentSupervisor::RoundOutcome::uninstall);
    manager.join();
    EXPECT_EQ(helpers_started, 1);
    EXPECT_EQ(state.status().state, ServiceRunState::stop_pending);
    EXPECT_EQ(supervisor().last_stop_reason(), "remote-uninstall");
    // Only after the helper starts is the front end stopped, with reason remote-uninstall.
    EXPECT_TRUE(ended(pid));
}

TEST_F(SupervisorTest, ServiceStopEndsTheLoopAndTheFrontEnd) {
    AgentSupervisor& loop = supervisor();
    // The control handler's side: once RUNNING is reported, a stop comes in.
    std::thread handler([this] { stop_once(ServiceRunState::running); });
    EXPECT_EQ(loop.run(), AgentSupervisor::RoundOutcome::stop);
    handler.join();
    EXPECT_EQ(state.status().state, ServiceRunState::stop_pending);
    EXPECT_FALSE(loop.agent_running());
    EXPECT_EQ(loop.last_stop_reason(), "service-stop");
}

}  // namespace
}  // namespace brenmarlow::agent_service::testing
