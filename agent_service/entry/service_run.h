#pragma once
// The agent service's run under the service manager: status reports through sd_notify (STATUS=
// with EXTEND_TIMEOUT_USEC while pending, READY=1 when running, STOPPING=1), SIGTERM and SIGINT
// taken by a sigwait thread as the stop control, the start sequence (control socket, identity,
// client configuration, the device's authority, desktop entry), the supervision loop, and the
// fatal path (logged, reported, exit 1).
//
// Threading: the calling thread is the service thread; a "agent-signals" thread waits for
// signals, the control server has its own thread, and the authority its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent_service/authorization/agent_authorization_coordinator.h"
#include "agent_service/context/service_state.h"
#include "agent_service/supervision/agent_authority.h"

namespace brenmarlow::agent_service {

// The device's authority as the service runs it (the authorization coordinator).
class RunningAuthority : public AgentAuthority {
  public:
    virtual void start() = 0;
    virtual void stop() = 0;
    // The coordinator's state number, answered to root on the control socket.
    virtual std::uint32_t state_code() = 0;
};

struct ServiceRunHooks {
    // Builds the authority for the loaded identity (which outlives it); throws on failure.
    std::function<std::unique_ptr<RunningAuthority>(identity::PersistentDeviceIdentity&,
                                                    PairingDisplay)>
        make_authority;
};

// The sd_notify text of one status report.
std::string notify_text(const ServiceStatus& status);

// Runs the service; its exit code (0, or 1 after a fatal failure).
int run_agent_service(const ServiceRunHooks& hooks);

}  // namespace brenmarlow::agent_service
