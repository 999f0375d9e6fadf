// The agent's control socket: the handler table and who gets an answer at all.

#include "agent_service/control/agent_control_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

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

// A served socket in a folder others may enter, for callers acting as other users.
class AgentControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        state.report({.state = ServiceRunState::running});
    }
    test_support::TemporaryDirectory folder;
    const std::string path = folder.file("run/agent-control.sock");
    ServiceState state;
    FrontEndRecord front_end;
};

TEST_F(AgentControlServerTest, StrangersAndNonRootStateRequestsGetNoAnswer) {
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

// Connections that a child running as `uid` made and never used, handed to this process. The
// child lives until this is destroyed, so that the agent still finds it below this process.
class IdleConnections {
  public:
    IdleConnections(uid_t uid, const std::string& path, int count) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        std::vector<int> made(static_cast<std::size_t>(count), -1);
        std::vector<char> control(CMSG_SPACE(sizeof(int) * made.size()), 0);
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(pair[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
            int connected = 0;
            const timeval brief{0, 100'000};
            for (int& connection : made) {
                connection = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
                ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
                if (::connect(connection, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) != 0) {
                    break;  // the backlog is full
                }
                ++connected;
            }
            iovec data{&connected, sizeof connected};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            if (connected > 0) {
                message.msg_control = control.data();
                message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<unsigned>(connected));
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<unsigned>(connected));
                std::memcpy(CMSG_DATA(header), made.data(),
                            sizeof(int) * static_cast<unsigned>(connected));
            }
            if (::sendmsg(pair[1], &message, 0) < 0) ::_exit(101);
            char end = 0;
            ::recv(pair[1], &end, 1, 0);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(pair[1]);
        release_ = pair[0];
        int connected = 0;
        iovec data{&connected, sizeof connected};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        if (child_ < 0 || ::recvmsg(release_, &message, MSG_CMSG_CLOEXEC) <= 0) return;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return;
        descriptors.resize((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(descriptors.data(), CMSG_DATA(header), descriptors.size() * sizeof(int));
    }
    ~IdleConnections() {
        for (const int descriptor : descriptors) ::close(descriptor);
        ::close(release_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // How many the agent has closed, waiting up to `limit` until `expected` are.
    std::size_t closed(std::size_t expected, std::chrono::milliseconds limit) const {
        std::vector<pollfd> open;
        for (const int descriptor : descriptors) open.push_back({descriptor, POLLIN, 0});
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            if (!open.empty()) ::poll(open.data(), open.size(), wait_ms);
            std::erase_if(open, [](const pollfd& entry) { return entry.revents != 0; });
            const std::size_t count = descriptors.size() - open.size();
            if (count >= expected || open.empty() || wait_ms == 0) return count;
        }
    }

    std::vector<int> descriptors;

  private:
    pid_t child_ = -1;
    int release_ = -1;
};

// A clock that only the test moves; the serving thread reads it.
class StepClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
               std::chrono::milliseconds(elapsed_ms_.load());
    }
    void advance(std::chrono::milliseconds step) { elapsed_ms_ += step.count(); }

  private:
    std::atomic<std::int64_t> elapsed_ms_{0};
};

TEST_F(AgentControlServerTest, IdleCallersHoldTheirShareOfPlacesOnlyUntilTheirDeadline) {
    front_end.set(65534, ::getpid());
    StepClock clock;
    platform::AgentControlLimits limits;
    limits.now = [&clock] { return clock.now(); };
    AgentControlServer server(
        path, std::nullopt, state, front_end, [] { return 5U; }, limits);
    const auto root_status = [this] {
        return platform::agent_control_exchange(path, platform::agent_control_status_code, 0);
    };

    // The session user's processes below the front end connect many times and send nothing.
    const std::size_t count = 200;
    const IdleConnections idle(65534, path, static_cast<int>(count));
    EXPECT_EQ(idle.descriptors.size(), count) << "connects failed on a full backlog";
    // All but the user's share are closed unanswered at once; root is answered meanwhile.
    const std::size_t share = limits.places_per_uid;
    EXPECT_EQ(idle.closed(count - share, std::chrono::seconds(5)), count - share);
    EXPECT_EQ(root_status(), platform::agent_state_running);

    // The share is held until its deadline, then closed. Two exchanges: the round that answered
    // the first one has checked the deadlines before the second one is answered.
    clock.advance(limits.request_timeout - std::chrono::milliseconds(1));
    EXPECT_EQ(root_status(), platform::agent_state_running);
    EXPECT_EQ(root_status(), platform::agent_state_running);
    EXPECT_EQ(idle.closed(count, std::chrono::milliseconds(0)), count - share);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(root_status(), platform::agent_state_running);
    EXPECT_EQ(idle.closed(count, std::chrono::seconds(5)), count);
}

TEST(AgentControlServer, OtherUsersLeaveRootItsShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    test_support::TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.file("agent-control.sock");
    StepClock clock;  // stands still: no place frees by its deadline
    platform::AgentControlLimits limits;
    limits.places = 4;
    limits.places_per_uid = 2;
    limits.now = [&clock] { return clock.now(); };
    platform::AgentControlListener listener(path, 0666, std::nullopt, limits);
    std::atomic<bool> stopping{false};
    std::thread serving([&] {
        const auto answer = [](std::uint16_t, platform::AgentControlCaller) {
            return std::optional<std::uint32_t>(platform::agent_state_running);
        };
        const auto anyone = [](platform::AgentControlCaller) { return true; };
        while (!stopping) listener.serve(answer, anyone, std::chrono::seconds(1));
    });

    // One user holds its share; a second user finds only root's share left, and root is answered.
    const IdleConnections first(65534, path, 3);
    EXPECT_EQ(first.closed(1, std::chrono::seconds(5)), 1U);
    const IdleConnections second(65533, path, 2);
    EXPECT_EQ(second.closed(2, std::chrono::seconds(5)), 2U);
    int failure = 0;
    try {
        EXPECT_EQ(platform::agent_control_exchange(path, platform::agent_control_status_code, 0),
                  platform::agent_state_running);
    } catch (const std::system_error& error) {
        failure = error.code().value();
    }
    EXPECT_EQ(failure, 0);
    EXPECT_EQ(first.closed(3, std::chrono::milliseconds(0)), 1U);

    stopping = true;
    listener.wake();
    serving.join();
}

}  // namespace
}  // namespace brenmarlow::agent_service
