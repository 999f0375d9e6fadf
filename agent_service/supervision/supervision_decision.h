#pragma once
// One round's decision for the agent front end, and the restart back-off. Pure; any thread.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace brenmarlow::agent_service {

enum class AgentProcessState { none, running, exited, unknown };
enum class AgentDecision { keep = 0, start = 1, stop = 2, restart = 3 };

struct RoundFacts {
    bool session_present = false;
    AgentProcessState state = AgentProcessState::none;
    // The front end runs in a session other than the active one.
    bool in_other_session = false;
    bool lease_present = false;
    // Both lease ids known and equal.
    bool same_lease = false;
};

struct RoundDecision {
    AgentDecision decision = AgentDecision::keep;
    bool lease_changed = false;
};

RoundDecision decide_round(const RoundFacts& facts);

// The stop reasons, as logged.
inline constexpr std::string_view stop_reason_exited = "process-exited";
inline constexpr std::string_view stop_reason_no_lease = "host-lease-unavailable";
inline constexpr std::string_view stop_reason_no_session = "no-active-console-session";
inline constexpr std::string_view stop_reason_lease_changed = "host-lease-generation-changed";
inline constexpr std::string_view stop_reason_session_changed = "active-console-session-changed";
inline constexpr std::string_view stop_reason_uninstall = "remote-uninstall";
inline constexpr std::string_view stop_reason_service_stop = "service-stop";

// Delay before the next start after `consecutive_failures` failures (1 s doubling, 30 s at
// most); zero when the count wrapped to 0.
std::chrono::milliseconds restart_delay(std::uint32_t consecutive_failures);

inline constexpr std::chrono::milliseconds failure_reset_after{60000};

}  // namespace brenmarlow::agent_service
