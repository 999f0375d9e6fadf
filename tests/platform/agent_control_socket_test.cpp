/*
 * Tests the agent control channel end to end: the fixed-size request and answer codec, how the
 * socket path is derived from the environment, which peers the agent will answer, and real
 * exchanges over a Unix socket, including each failure a caller sees. Callers see failures as
 * std::system_error; exchange_errno reduces that to an errno so the outcomes can be compared
 * directly. ServedListener drives a real AgentControlListener on its own thread so the exchange
 * tests talk to a live agent. A bare listening socket that never accepts stands in for an agent
 * that stays silent.
 */
#include "platform/agent_control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::platform {
namespace {

// Returns the errno carried by the thrown std::system_error, and 0 when the exchange completed
// without throwing.
int exchange_errno(const std::string& path, std::uint16_t code, uid_t server_uid,
                   std::chrono::milliseconds timeout = agent_control_exchange_timeout) {
    try {
        agent_control_exchange(path, code, server_uid, timeout);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(AgentControlCodec, WireLayoutAndRefusals) {
    const auto request = encode_agent_control_request(agent_control_uninstall_code);
    // Traced: the magic "BMAC", version 1 as two big-endian bytes, then code 128 as two big-endian
    // bytes, for 8 bytes in all.
    EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()),
              (std::vector<std::uint8_t>{'B', 'M', 'A', 'C', 0, 1, 0, 128}));
    EXPECT_EQ(decode_agent_control_request(request), agent_control_uninstall_code);

    // Each entry differs from a valid request in one respect only, and every one of them must
    // decode to nothing.
    const std::vector<std::vector<std::uint8_t>> refused = {
        {'B', 'M', 'A', 'X', 0, 1, 0, 1},     // magic
        {'B', 'M', 'A', 'C', 0, 2, 0, 1},     // version
        {'B', 'M', 'A', 'C', 0, 1, 0},        // short
        {'B', 'M', 'A', 'C', 0, 1, 0, 1, 0},  // long
    };
    for (const auto& bytes : refused) {
        EXPECT_FALSE(decode_agent_control_request(bytes)) << bytes.size();
    }

    const auto answer = encode_agent_control_answer({128, 1061});
    EXPECT_EQ(std::vector<std::uint8_t>(answer.begin(), answer.end()),
              (std::vector<std::uint8_t>{0, 128, 0, 0, 0x04, 0x25}));
    const auto decoded = decode_agent_control_answer(answer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, 128);
    EXPECT_EQ(decoded->result, 1061U);
    // An answer is exactly 6 bytes, so a 7-byte one is rejected.
    EXPECT_FALSE(decode_agent_control_answer(std::vector<std::uint8_t>(7, 0)));
}

TEST(AgentControlCodec, SocketPathFromTheEnvironment) {
    struct Case {
        const char* program_data;  // nullptr: unset
        const char* socket;
        std::string path;
    };
    // An unset or empty socket variable both mean the default path; a ProgramData override moves
    // the socket under its run folder; an explicit socket path overrides both.
    const std::vector<Case> cases{
        {nullptr, nullptr, "/run/brenmarlow/agent-control.sock"},
        {nullptr, "", "/run/brenmarlow/agent-control.sock"},
        // A relocated machine folder takes its runtime folder and the socket with it.
        {"/srv/bm/data", nullptr, "/srv/bm/data/run/agent-control.sock"},
        {"/srv/bm/data", "/tmp/x/agent.sock", "/tmp/x/agent.sock"},
    };
    for (const Case& c : cases) {
        test_support::ScopedEnvironment environment;
        environment.set("BRENMARLOW_PROGRAM_DATA", c.program_data);
        environment.set(agent_control_socket_variable, c.socket);
        EXPECT_EQ(agent_control_socket_path(), c.path);
    }
}

TEST(AgentControlCaller, WhoTheAgentAnswers) {
    // Process tree: 1 <- 100 (front end, uid 1000) <- 200 <- 300; 1 <- 400 (elsewhere).
    const std::map<pid_t, pid_t> parents = {{100, 1}, {200, 100}, {300, 200}, {400, 1}};
    // Returns 0 for a pid outside the table, and that ends the walk up the tree.
    const auto parent_of = [&](pid_t pid) {
        const auto found = parents.find(pid);
        return found == parents.end() ? 0 : found->second;
    };
    struct Case {
        uid_t uid;
        pid_t pid;
        pid_t front_end;
        bool allowed;
    };
    // Traced: uid 0 passes from anywhere; uid 1000 passes only at the front end or beneath it (300
    // to 200 to 100); pid 400 reaches only 1; front end 0 or 1 never counts.
    const Case cases[] = {
        {0, 400, 100, true},      // root, wherever it runs
        {1000, 300, 100, true},   // the session user below the front end
        {1000, 100, 100, true},   // the front end itself
        {1000, 400, 100, false},  // the session user elsewhere
        {1001, 300, 100, false},  // another user below the front end
        {1000, 999, 100, false},  // unknown process
        {1000, 300, 0, false},    // no front end running
        {1000, 300, 1, false},    // init is no front end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_allowed_agent_control_caller({c.uid, c.pid}, 1000, c.front_end, parent_of),
                  c.allowed)
            << c.uid << " " << c.pid << " " << c.front_end;
    }
    // A loop in the parent chain ends.
    EXPECT_FALSE(is_allowed_agent_control_caller({1000, 5}, 1000, 100,
                                                 [](pid_t pid) { return pid == 5 ? 6 : 5; }));
    // The real lookup follows the live process tree and gives 0 for a pid that cannot exist.
    EXPECT_EQ(parent_process_of(::getpid()), ::getppid());
    EXPECT_EQ(parent_process_of(-1), 0);
}

// A listener served on a thread until the test ends.
class ServedListener {
  public:
    // The listener binds in the initializer before the thread starts; the 20 ms serve timeout lets
    // the loop recheck stop_ between calls.
    ServedListener(
        const std::string& path, AgentControlListener::Handler handler,
        std::function<bool(AgentControlCaller)> allowed = [](AgentControlCaller) { return true; })
        : listener_(path) {
        thread_ = std::thread([this, handler = std::move(handler), allowed = std::move(allowed)] {
            while (!stop_) listener_.serve(handler, allowed, std::chrono::milliseconds(20));
        });
    }
    // The thread is joined in the body, so listener_ is never destroyed while serve is still
    // running on it.
    ~ServedListener() {
        stop_ = true;
        thread_.join();
    }

  private:
    AgentControlListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(AgentControlExchange, AnswersAndFailuresOfBothEnds) {
    test_support::TemporaryDirectory folder;
    const std::string path = folder.file("agent-control.sock");
    const uid_t me = ::getuid();
    // With no socket file yet, connecting fails with ENOENT.
    EXPECT_EQ(exchange_errno(path, 1, me), ENOENT);
    {
        std::vector<AgentControlCaller> callers;
        std::mutex mutex;
        ServedListener served(path, [&](std::uint16_t code, AgentControlCaller caller) {
            std::lock_guard lock(mutex);
            callers.push_back(caller);
            return code == agent_control_status_code ? agent_state_running
                                                     : agent_control_cannot_accept;
        });
        // The status code gets agent_state_running, which arrives as 4; uninstall gets
        // agent_control_cannot_accept, which arrives as 1061.
        EXPECT_EQ(agent_control_exchange(path, agent_control_status_code, me), 4U);
        EXPECT_EQ(agent_control_exchange(path, agent_control_uninstall_code, me), 1061U);
        // Codes the agent does not know never reach its handler.
        EXPECT_EQ(agent_control_exchange(path, 7, me), 120U);
        // Expecting the agent to run as a different uid makes the caller refuse the exchange with
        // EPERM.
        EXPECT_EQ(exchange_errno(path, 1, me + 1), EPERM);
        std::lock_guard lock(mutex);
        // Only the status and uninstall requests reached the handler, and the peer seen was this
        // process running as this user.
        ASSERT_EQ(callers.size(), 2U);
        EXPECT_EQ(callers[0].uid, me);
        EXPECT_EQ(callers[0].pid, ::getpid());
    }
    // The agent stopped; its socket file stays.
    EXPECT_EQ(exchange_errno(path, 1, me), ECONNREFUSED);
    {
        ServedListener refusing(
            path, [](std::uint16_t, AgentControlCaller) { return 0U; },
            [](AgentControlCaller) { return false; });
        // A listener that refuses the caller drops the connection, and the caller sees ECONNRESET.
        EXPECT_EQ(exchange_errno(path, 1, me), ECONNRESET);
    }
}

TEST(AgentControlExchange, ASilentAgentTimesOut) {
    test_support::TemporaryDirectory folder;
    const std::string path = folder.file("agent-control.sock");
    // The socket is bound and listening but never accepts, so a connect succeeds through the
    // backlog and no answer ever comes.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Connected by the backlog, never answered.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange_errno(path, 1, ::getuid(), std::chrono::milliseconds(150)), ETIMEDOUT);
    // The 150 ms timeout must end the wait well within two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ::close(listener);
}

}  // namespace
}  // namespace brenmarlow::platform
