#pragma once
// The host's remote uninstall request: asks the agent service, over the agent control socket
// (platform/agent_control_socket.h), to uninstall the agent, and waits up to 5 s for it to
// begin stopping. Failures are std::runtime_error with the texts a viewer is shown.
//
// Threading: runs on the host's receive thread; up to 5 s plus one exchange.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace brenmarlow::client {

// The text of a Windows-numbered result the agent answers: 1061 and 120 have their system
// messages, others read "Windows error N"; each followed by " (N)".
std::string agent_result_text(std::uint32_t code);

struct AgentUninstallSettings {
    std::string socket_path;  // empty: platform::agent_control_socket_path()
    uid_t server_uid = 0;     // the owner the agent's socket must have
    std::chrono::milliseconds exchange_timeout{1000};
    std::function<std::chrono::steady_clock::time_point()> now;  // default: steady clock
    std::function<void(std::chrono::milliseconds)> sleep;        // default: this thread sleeps
};

inline constexpr std::chrono::milliseconds uninstall_wait_limit{5000};
inline constexpr std::chrono::milliseconds uninstall_poll_interval{50};

void request_agent_uninstall(const AgentUninstallSettings& settings = {});

}  // namespace brenmarlow::client
