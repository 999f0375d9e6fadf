#pragma once
// What supervision needs of the device's authority (the authorization coordinator): the current
// host lease, the pairing code shown again after a session change, and one authorization channel
// per front end.
//
// Threading: called from the service thread; an implementation guards its own state.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace brenmarlow::agent_service {

// The service's end of one front end's authorization channel, serving from when it is opened
// until it is destroyed (which stops serving and joins).
class AgentChannel {
  public:
    virtual ~AgentChannel() = default;
    // The child's end, its descriptor 0; -1 once released.
    virtual int child_end() const = 0;
    // Closes the service's copy of the child's end once the child holds it.
    virtual void release_child_end() = 0;
};

class AgentAuthority {
  public:
    virtual ~AgentAuthority() = default;
    // The lease id of the current host lease when it lives at least `min_remaining` more;
    // nothing otherwise. May throw; callers count that as no lease.
    virtual std::optional<std::string> current_lease_id(
        std::chrono::milliseconds min_remaining) = 0;
    virtual void redisplay_pairing_code() = 0;
    virtual std::unique_ptr<AgentChannel> open_agent_channel() = 0;
};

}  // namespace brenmarlow::agent_service
