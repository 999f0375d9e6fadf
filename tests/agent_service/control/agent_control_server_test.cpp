// The agent's control socket: the handler table and who gets an answer at all.

#include "agent_service/control/agent_control_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "tests/support/temporary_directory.h"

namespace brenmarlow::agent_service {
namespace {

constexpr platform::AgentControlCaller root{0, 1};
constexpr platform::AgentControlCaller user{65534, 4000};

TEST(AgentControlHandler, UninstallIsAcceptedOnceWhileRunning) {
    ServiceState state;
    const auto ask = [&state](std::uint16_t code, platform::AgentControlCaller caller) {
        return answer_agent_control(code, caller, state, [] { return 7U; });
    };
    state.report({.state = ServiceRunState::start_pending});
    EXPECT_EQ(ask(1, user), platform::agent_state_start_pending);
    EXPECT_EQ(ask(128, root), platform::agent_control_cannot_accept) << "before RUNNING";
    EXPECT_FALSE(state.remote_uninstall_requested);

    state.report({.state = ServiceRunState::running});
    EXPECT_EQ(ask(1, user), platform::agent_state_running);
    EXPECT_EQ(ask(128, user), platform::agent_control_accepted);
    EXPECT_TRUE(state.wake_event.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(ask(128, root), platform::agent_control_cannot_accept)
        << "a second before the first was taken";
    // The loop took the request and the uninstall failed: a new one is accepted.
    state.remote_uninstall_requested.exchange(false);
    EXPECT_EQ(ask(128, root), platform::agent_control_accepted);

    EXPECT_EQ(ask(2, root), 7U);
    EXPECT_EQ(ask(2, user), std::nullopt) << "the coordinator's state is for root only";
    EXPECT_EQ(ask(9, user), platform::agent_control_not_supported);
    state.report({.state = ServiceRunState::stop_pending});
    EXPECT_EQ(ask(1, root), platform::agent_state_stop_pending);
}

// One exchange from a forked child running as `uid`: 0 when answered, else the errno.
int exchange_as(uid_t uid, const std::string& path, std::uint16_t code) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        try {
            platform::agent_control_exchange(path, code, 0);
            ::_exit(0);
        } catch (const std::system_error& failure) {
            ::_exit(failure.code().value() & 0x7F);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AgentControlServer, StrangersAndNonRootStateRequestsGetNoAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test_support::TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.file("run/agent-control.sock");
    ServiceState state;
    state.report({.state = ServiceRunState::running});
    FrontEndRecord front_end;
    AgentControlServer server(path, 4242, state, front_end, [] { return 5U; });
    struct stat socket {};
    ASSERT_EQ(::stat(path.c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 0777, 0660U);
    EXPECT_EQ(socket.st_gid, 4242U);
    EXPECT_EQ(socket.st_uid, 0U);
    // Group access for the test's own user: the socket's mode is the file system's business;
    // here only the caller check is under test.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    // No front end runs: a user is a stranger.
    EXPECT_EQ(exchange_as(65534, path, 128), ECONNRESET);
    EXPECT_FALSE(state.remote_uninstall_requested);
    // With this process as the front end, its forked children descend from it: the user's are
    // answered, except code 2.
    front_end.set(65534, ::getpid());
    EXPECT_EQ(exchange_as(65534, path, 1), 0);
    EXPECT_EQ(exchange_as(65534, path, 2), ECONNRESET);
    EXPECT_EQ(exchange_as(0, path, 2), 0);
    EXPECT_EQ(exchange_as(65534, path, 128), 0);
    EXPECT_TRUE(state.remote_uninstall_requested);
    // Another user's process is a stranger even below the front end.
    EXPECT_EQ(exchange_as(65533, path, 1), ECONNRESET);
}

}  // namespace
}  // namespace brenmarlow::agent_service
