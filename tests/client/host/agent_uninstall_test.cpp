#include "client/host/agent_uninstall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/agent_control_socket.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

// The agent's end of the control socket, answering from a script: the states it reports in
// turn (the last one repeats) and its answer to the uninstall code. Records every code.
class FakeAgentEndpoint {
  public:
    FakeAgentEndpoint(const std::string& path, std::vector<std::uint32_t> states,
                      std::uint32_t uninstall_answer)
        : listener_(std::make_unique<platform::AgentControlListener>(path)),
          states_(std::move(states)),
          uninstall_answer_(uninstall_answer) {
        thread_ = std::thread([this] {
            const auto allow = [](platform::AgentControlCaller) { return true; };
            const auto answer = [this](std::uint16_t code, platform::AgentControlCaller) {
                std::lock_guard lock(mutex_);
                codes_.push_back(code);
                if (code == platform::agent_control_uninstall_code) return uninstall_answer_;
                const std::uint32_t state = states_.at(std::min(next_state_, states_.size() - 1));
                ++next_state_;
                return state;
            };
            while (!stop_) listener_->serve(answer, allow, 10ms);
        });
    }
    ~FakeAgentEndpoint() { stop(); }

    // Stops answering; the socket file stays, so connections are refused from now on.
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        listener_.reset();
    }
    std::vector<std::uint16_t> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

  private:
    std::unique_ptr<platform::AgentControlListener> listener_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> states_;
    std::size_t next_state_ = 0;
    std::uint32_t uninstall_answer_;
    std::vector<std::uint16_t> codes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A steady clock that moves only when the request sleeps.
struct SleepClock {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;

    AgentUninstallSettings settings(const std::string& path) {
        AgentUninstallSettings result;
        result.socket_path = path;
        result.server_uid = ::getuid();
        result.now = [this] { return now; };
        result.sleep = [this](std::chrono::milliseconds time) {
            sleeps.push_back(time);
            now += time;
        };
        return result;
    }
};

std::string failure_of(const AgentUninstallSettings& settings) {
    try {
        request_agent_uninstall(settings);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(AgentUninstall, ScriptedAgents) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> states;
        std::uint32_t uninstall_answer;
        std::string failure;
        std::vector<std::uint16_t> codes;
    };
    const Case cases[] = {
        {"accepted, then stop pending", {4, 4, 3}, 0, "", {1, 128, 1, 1}},
        {"accepted, stopped at once", {4, 1}, 0, "", {1, 128, 1}},
        {"not running", {1}, 0, "The installed Agent service is not running (state 1).", {1}},
        {"stop pending already",
         {3},
         0,
         "The installed Agent service is not running (state 3).",
         {1}},
        {"refuses a second request",
         {4},
         1061,
         "The Agent service rejected the uninstall request: The service cannot accept control "
         "messages at this time. (1061)",
         {1, 128}},
        {"still running after 5 s",
         {4},
         0,
         "The Agent service did not enter the uninstall shutdown state within 5 seconds.",
         {}},
    };
    for (const Case& c : cases) {
        test_support::TemporaryDirectory folder;
        const std::string path = folder.file("agent-control.sock");
        FakeAgentEndpoint agent(path, c.states, c.uninstall_answer);
        SleepClock clock;
        EXPECT_EQ(failure_of(clock.settings(path)), c.failure) << c.name;
        if (!c.codes.empty()) {
            EXPECT_EQ(agent.codes(), c.codes) << c.name;
        } else {
            // Polled every 50 ms for 5 s: one status before, 100 after the request.
            EXPECT_EQ(agent.codes().size(), 102U) << c.name;
            EXPECT_EQ(clock.sleeps.size(), 100U) << c.name;
            EXPECT_EQ(clock.sleeps.front(), 50ms) << c.name;
        }
    }
}

TEST(AgentUninstall, SocketStates) {
    test_support::TemporaryDirectory folder;
    const std::string path = folder.file("agent-control.sock");
    SleepClock clock;
    EXPECT_EQ(failure_of(clock.settings(path)),
              "Could not open the installed Agent service: No such file or directory (2)");

    FakeAgentEndpoint agent(path, {4, 4}, 0);
    AgentUninstallSettings wrong_owner = clock.settings(path);
    wrong_owner.server_uid = ::getuid() + 1;
    EXPECT_EQ(failure_of(wrong_owner),
              "Could not open the installed Agent service: Operation not permitted (1)");
    EXPECT_TRUE(agent.codes().empty());

    agent.stop();
    EXPECT_EQ(failure_of(clock.settings(path)),
              "The installed Agent service is not running (state 1).");
}

TEST(AgentUninstall, AnAgentThatGoesAwayAfterAcceptingHasStopped) {
    test_support::TemporaryDirectory folder;
    const std::string path = folder.file("agent-control.sock");
    auto agent = std::make_unique<FakeAgentEndpoint>(path, std::vector<std::uint32_t>{4, 4}, 0);
    SleepClock clock;
    AgentUninstallSettings settings = clock.settings(path);
    // The agent stops during the first wait: refused connections count as stopped.
    settings.sleep = [&](std::chrono::milliseconds time) {
        clock.now += time;
        if (agent) agent->stop();
    };
    EXPECT_EQ(failure_of(settings), "");
    EXPECT_EQ(agent->codes(), (std::vector<std::uint16_t>{1, 128, 1}));
}

TEST(AgentResultText, WindowsNumbers) {
    EXPECT_EQ(agent_result_text(1061),
              "The service cannot accept control messages at this time. (1061)");
    EXPECT_EQ(agent_result_text(120), "This function is not supported on this system. (120)");
    EXPECT_EQ(agent_result_text(1234), "Windows error 1234 (1234)");
}

}  // namespace
}  // namespace brenmarlow::client
