#pragma once
// The supervision loop: one front end in the active session under the current host lease,
// restarted with a back-off after failures, stopped on a session or lease change, at service
// stop and for an accepted remote uninstall.
//
// Threading: everything runs on the service thread; the control handler only touches the
// ServiceState's events and cells.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent_service/context/service_state.h"
#include "agent_service/supervision/agent_authority.h"
#include "agent_service/supervision/agent_start.h"
#include "agent_service/supervision/supervision_decision.h"
#include "platform/active_session.h"

namespace brenmarlow::agent_service {

struct SupervisorHooks {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::string_view)> log;  // default: the service log
    // Starts the uninstall helper that waits for this process to end; throws on failure.
    std::function<void()> launch_uninstall_helper;
    // The front end that now runs (its user and pid), or none (0, 0).
    std::function<void(uid_t, pid_t)> front_end_changed;
};

inline constexpr std::uint32_t service_controls_running = 0x85;
inline constexpr std::chrono::milliseconds supervision_round_wait{1000};
inline constexpr std::chrono::milliseconds uninstall_grace{3000};

class AgentSupervisor {
  public:
    enum class RoundOutcome { go_on, stop, uninstall };

    AgentSupervisor(ServiceState& state, platform::SessionProvider& sessions,
                    AgentAuthority& authority, AgentStartSettings settings, SupervisorHooks hooks);
    ~AgentSupervisor();
    AgentSupervisor(const AgentSupervisor&) = delete;
    AgentSupervisor& operator=(const AgentSupervisor&) = delete;

    // Rounds until the service stops; reports RUNNING after the first and STOP_PENDING on the
    // way out. Returns the outcome that ended it (stop or uninstall).
    RoundOutcome run();
    // One round (no wait); the loop's body, which tests drive with their own clock.
    RoundOutcome round();

    // What tests look at.
    bool agent_running() const { return agent_ != nullptr; }
    pid_t agent_pid() const { return agent_ ? agent_->process_id : 0; }
    const std::string& agent_lease_id() const;
    std::uint32_t consecutive_failures() const { return consecutive_failures_; }
    std::chrono::steady_clock::time_point next_start_at() const { return next_start_at_; }
    const std::string& last_stop_reason() const { return last_stop_reason_; }
    const std::string& last_start_error() const { return last_start_error_; }

  private:
    void stop_agent(std::string_view reason);
    void start_check(const std::optional<platform::ActiveSession>& session);
    void fail_and_back_off();
    bool remote_uninstall();
    void log(std::string_view line) const;

    ServiceState& state_;
    platform::SessionProvider& sessions_;
    AgentAuthority& authority_;
    AgentStartSettings settings_;
    SupervisorHooks hooks_;
    std::unique_ptr<SupervisedAgent> agent_;
    std::uint32_t consecutive_failures_ = 0;
    std::chrono::steady_clock::time_point next_start_at_{};  // epoch: nothing holds a start back
    bool running_reported_ = false;
    std::uint32_t checkpoint_ = 0;
    std::string last_stop_reason_;
    std::string last_start_error_;
};

}  // namespace brenmarlow::agent_service
