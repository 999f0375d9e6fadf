#pragma once
// The agent service's control socket server: the handler table and the thread that serves it.
//
// Threading: one serving thread ("agent-control") holds the connections that wait for their
// requests and answers them side by side, within the listener's limits; the destructor wakes and
// joins it. The handler reads the service state (its own locks and atomics) and the front end
// published by the supervision loop (atomics), so it never waits on the service thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agent_service/context/service_state.h"
#include "platform/agent_control_socket.h"

namespace brenmarlow::agent_service {

// Which front end's descendants may ask for the uninstall: set when one starts, cleared when it
// stops.
class FrontEndRecord {
  public:
    void set(uid_t uid, pid_t pid) {
        uid_ = uid;
        pid_ = pid;
    }
    void clear() { pid_ = 0; }
    uid_t uid() const { return uid_; }
    pid_t pid() const { return pid_; }

  private:
    std::atomic<uid_t> uid_{0};
    std::atomic<pid_t> pid_{0};
};

// The answer to one request; nothing closes the connection unanswered. `authorization_state`
// gives the coordinator's state number.
std::optional<std::uint32_t> answer_agent_control(
    std::uint16_t code, platform::AgentControlCaller caller, ServiceState& state,
    const std::function<std::uint32_t()>& authorization_state);

// The status number of the service's current state.
std::uint32_t agent_control_status(const ServiceState& state);

class AgentControlServer {
  public:
    // Listens at `path` (its folder made 0755 when missing) and serves until destroyed, which
    // wakes and joins the serving thread.
    AgentControlServer(std::string path, std::optional<gid_t> group, ServiceState& state,
                       FrontEndRecord& front_end,
                       std::function<std::uint32_t()> authorization_state,
                       platform::AgentControlLimits limits = {});
    ~AgentControlServer();
    AgentControlServer(const AgentControlServer&) = delete;
    AgentControlServer& operator=(const AgentControlServer&) = delete;

  private:
    platform::AgentControlListener listener_;
    ServiceState& state_;
    FrontEndRecord& front_end_;
    std::function<std::uint32_t()> authorization_state_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace brenmarlow::agent_service
