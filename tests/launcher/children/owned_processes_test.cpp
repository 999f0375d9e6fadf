/*
 * Exercises the launcher's owned-process job against real POSIX children. It covers starting a
 * child only after the job exists, reading a child's wait state and exit code, stopping it, and
 * tearing every child record down at shutdown. Each test builds a ChildrenFixture. Its children
 * record is passed to every call, and the tests search its log for the job's own lines. A child
 * can start only while the job is open, and closing the job first makes later starts throw before
 * any process exists. Shutdown clears the records it releases, so a second shutdown reports zero
 * releases.
 */
#include "launcher/owned_processes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <string>

#include "tests/launcher/children/children_test_support.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;

// Builds the start request used by every test. Each child gets the same kind and failure message,
// so the kind shows up in the job's creation log line and the message prefixes any start error.
// The arguments vector is moved in.
OwnedChildStart start_of(const std::filesystem::path& program, std::vector<std::string> arguments) {
    OwnedChildStart start;
    start.executable = program;
    start.arguments = std::move(arguments);
    start.kind = "lan_server";
    start.failure_message = "Could not start BrenmarlowServer.";
    return start;
}

// Checks two refusals in order. While the job is open, a program that does not exist fails, and
// the error says the job assignment failed before the child could start and carries the errno
// number. After the job is closed, even an existing program is refused with the
// cleanup-unavailable sentence.
TEST(OwnedProcessJob, StartsOnlyInsideTheJobAndNamesTheErrno) {
    ChildrenFixture fixture;
    // Constructing the fixture alone is expected to create the job with kill-on-close set.
    EXPECT_TRUE(fixture.logged("owned_process_job created kill_on_close=1"));
    try {
        create_owned_child_process(fixture.children,
                                   start_of(fixture.bin() / "BrenmarlowServer", {}));
        FAIL() << "a missing program started";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(),
                     "Could not start BrenmarlowServer. Atomic Launcher Job assignment failed "
                     "before the child could start (errno 2).");
    }

    // Closing has to follow the first start attempt, because once closed the job can host no
    // child, which the second block relies on.
    close_owned_process_job(fixture.children);
    EXPECT_TRUE(fixture.logged("owned_process_job closing kill_on_close=1"));
    try {
        create_owned_child_process(fixture.children, start_of("/bin/sleep", {"5"}));
        FAIL() << "a child started without a job";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(),
                     "Launcher child-process cleanup is unavailable; the child was not started.");
    }
}

// Covers the three wait states on one empty child, one live sleep, and one shell that exits with
// code 7. Also checks that the shared stop ends a live child and invalidates its record.
TEST(OwnedProcessJob, WaitStatesAndTheSharedStop) {
    ChildrenFixture fixture;
    platform::OwnedChild none;
    // A default OwnedChild has no process, so its state is none, its wait result is 0, and it is
    // not reported as running.
    const ProcessWaitResult empty = process_wait_state(none);
    EXPECT_EQ(empty.state, ProcessWaitState::none);
    EXPECT_EQ(empty.wait_result, 0U);
    EXPECT_FALSE(is_process_running(none, "fullscreen viewer focus"));

    platform::OwnedChild running =
        create_owned_child_process(fixture.children, start_of("/bin/sleep", {"30"}));
    EXPECT_TRUE(fixture.logged("owned_process_job created_atomic kind=lan_server child_pid=" +
                               std::to_string(running.pid())));
    const ProcessWaitResult live = process_wait_state(running);
    EXPECT_EQ(live.state, ProcessWaitState::running);
    // A live child carries 258 as its raw wait result next to the running state, and the test pins
    // that exact number.
    EXPECT_EQ(live.wait_result, 258U);
    EXPECT_TRUE(is_process_running(running, "fullscreen viewer focus"));

    const ChildStopResult stop = stop_owned_child(running);
    EXPECT_TRUE(stop.confirmed);
    EXPECT_EQ(stop.initial.state, ProcessWaitState::running);
    // The 30-second sleep is still alive when stopped, so the confirmed exit code is 128 plus
    // SIGKILL (the shell convention for a death by signal). The record then becomes invalid.
    EXPECT_EQ(stop.exit_code, 128 + SIGKILL);
    EXPECT_FALSE(running.valid());

    platform::OwnedChild quick =
        create_owned_child_process(fixture.children, start_of("/bin/sh", {"-c", "exit 7"}));
    // Waiting for the exit first makes the next read deterministic: state exited, wait result 0,
    // and the shell's exit code 7.
    ASSERT_TRUE(quick.wait_exit(5000ms));
    const ProcessWaitResult ended = process_wait_state(quick);
    EXPECT_EQ(ended.state, ProcessWaitState::exited);
    EXPECT_EQ(ended.wait_result, 0U);
    EXPECT_EQ(process_exit_code(quick), 7);
}

// Fills four child slots with sleeping processes: relay, agent client, and monitors 0 and 7, each
// with extra state set. Then checks that shutdown kills them, clears that state, and is
// idempotent.
TEST(OwnedProcessJob, ShutdownKillsEveryChildAndReleasesTheRecords) {
    ChildrenFixture fixture;
    fixture.children.relay.process =
        create_owned_child_process(fixture.children, start_of("/bin/sleep", {"30"}));
    fixture.children.relay.connection_key = "key";
    fixture.children.agent_client.process =
        create_owned_child_process(fixture.children, start_of("/bin/sleep", {"30"}));
    fixture.children.agent_client.watchdog_started = true;
    for (const int slot : {0, 7}) {
        fixture.children.monitors[slot].process =
            create_owned_child_process(fixture.children, start_of("/bin/sleep", {"30"}));
        fixture.children.monitors[slot].target = u"agent";
    }
    // The pid is saved before shutdown because shutdown invalidates the process record it would
    // otherwise be read from.
    const pid_t relay_pid = fixture.children.relay.process.pid();

    shutdown_owned_processes(fixture.children);
    EXPECT_TRUE(
        fixture.logged("owned_process_job shutdown_complete wait_ms=0 released_server_handle=1 "
                       "released_agent_client_handle=1 released_monitor_handles=2"));
    EXPECT_FALSE(fixture.children.relay.process.valid());
    EXPECT_EQ(fixture.children.relay.connection_key, "");
    EXPECT_FALSE(fixture.children.agent_client.watchdog_started);
    EXPECT_EQ(fixture.children.monitors[7].target, u"");
    // kill with signal 0 only probes for the process, so a nonzero return shows the relay child is
    // gone. errno is reset first so the probe starts clean.
    errno = 0;
    EXPECT_NE(::kill(relay_pid, 0), 0) << "the relay child outlived the shutdown";

    fixture.log.clear();
    // The second shutdown finds every record already released, so all three counts are 0.
    shutdown_owned_processes(fixture.children);
    EXPECT_TRUE(
        fixture.logged("owned_process_job shutdown_complete wait_ms=0 released_server_handle=0 "
                       "released_agent_client_handle=0 released_monitor_handles=0"));
}

}  // namespace
}  // namespace brenmarlow::launcher
