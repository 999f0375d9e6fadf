#pragma once
// The service end of an agent's authorization channel. create_authorization_pipe() makes a
// SOCK_SEQPACKET socketpair: the service keeps `server` and the process starter hands `child` to
// the agent as descriptor 0 and closes its own copy. Nothing is named, so no other process can
// reach the channel. AgentAuthorizationServer answers the agent's requests one at a time: a
// result, or an error answer with status 1 (no host lease; any std::logic_error that is not a
// std::invalid_argument), 2 (rejected; std::invalid_argument) or 3 (failed; anything else).
// Transport damage (a datagram above 4096 bytes, a bad header, a failed write) ends serving
// unanswered and shuts the channel down, so the agent sees it closed instead of waiting.
//
// Threading: one serving thread "agent-ipc" per server runs serve(); the handlers are called only
// from it, one request at a time. stop() comes from any other thread: it sets the atomic
// stopping flag, shuts the socket down (never closes it under the reader), joins and closes.
// serving() is safe from any thread. No mutex: the flags are atomics and the descriptor is
// closed only after the join.

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "protocol/authorization/agent_authorization_ipc.h"

namespace brenmarlow::agent_service {

class AgentAuthorizationCoordinator;

struct AgentAuthorizationPipePair {
    platform::UniqueFd server;  // close-on-exec
    platform::UniqueFd child;   // close-on-exec too: the starter places it at descriptor 0
};

// std::runtime_error "Could not create the Agent authorization IPC channel." on failure.
AgentAuthorizationPipePair create_authorization_pipe();

struct AgentAuthorizationHandlers {
    std::function<std::optional<agent_authorization_ipc::HostAuthorization>()>
        current_authorization;
    std::function<authorization::P256Signature(const authorization::HostProof&)> sign_host_proof;
    std::function<authorization::P256Signature(const lease_protocol::AgentChallengeRequest&,
                                               const authorization::AgentChallenge&)>
        sign_agent_challenge;
};

// The three handlers bound to a coordinator, which must outlive every server using them.
AgentAuthorizationHandlers coordinator_handlers(const AgentAuthorizationCoordinator& coordinator);

class AgentAuthorizationServer {
  public:
    // Takes the server end and starts serving. std::invalid_argument "Agent authorization IPC
    // server is not fully configured." unless it is an AF_UNIX SOCK_SEQPACKET socket and every
    // handler is set (the descriptor is closed then too).
    AgentAuthorizationServer(platform::UniqueFd server_end, AgentAuthorizationHandlers handlers);
    ~AgentAuthorizationServer();
    AgentAuthorizationServer(const AgentAuthorizationServer&) = delete;
    AgentAuthorizationServer& operator=(const AgentAuthorizationServer&) = delete;

    // Ends serving and closes the channel; later calls do nothing. std::logic_error from the
    // serving thread.
    void stop();
    // False once the serving loop has ended, for whatever reason.
    bool serving() const noexcept { return serving_.load(); }

  private:
    void serve();
    // False when the answer could not be written.
    bool dispatch(const agent_authorization_ipc::Message& message);
    protocol::Bytes answer_payload(const agent_authorization_ipc::Message& message);
    bool answer_error(std::uint64_t request_id, agent_authorization_ipc::ResponseStatus status);
    bool write_message(const protocol::Bytes& message);

    platform::UniqueFd channel_;
    const AgentAuthorizationHandlers handlers_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> serving_{true};
    std::thread thread_;
};

}  // namespace brenmarlow::agent_service
