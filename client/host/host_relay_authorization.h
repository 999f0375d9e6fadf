#pragma once
// HostRelayAuthorizationSession: the host's side of the relay lease handshakes for one relay
// connection. The agent keeps the device key and signs over the agent authorization channel;
// this object decides what goes into each statement and what the relay's answers must match.
// On the main connection ("host") it also answers control consoles' agent challenges and
// checks their control proofs; a cursor side channel ("host-cursor") only proves its lease.
//
// Threading: one thread at a time (the session thread during registration, then the receive
// loop; a cursor session on the cursor thread). It has no lock; the agent channel client
// serialises the requests of every session of the process.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/authorization/agent_authorization_ipc.h"
#include "protocol/authorization/lease_messages.h"
#include "protocol/authorization/statements.h"
#include "stream/relay_registration.h"

namespace brenmarlow::client {

// Whole Unix seconds; 0 means the clock is unusable.
using HostAuthorizationClock = std::function<std::uint64_t()>;

// The system clock in whole seconds since 1970; std::runtime_error "Host authorization clock
// is invalid." when it reads 0 or before.
std::uint64_t host_authorization_clock();

// 32 random bytes that are not all zero.
authorization::Bytes32 random_nonce32();

// Hosts and relays share the lease rule: issued_at set and before expires_at, at most 900 s
// long, beginning at most 120 s ahead of now, and now before expires_at. Otherwise
// std::invalid_argument "<name> is expired or has an invalid lifetime.".
inline constexpr std::uint64_t max_lease_lifetime_seconds = 900;
inline constexpr std::uint64_t max_lease_clock_skew_seconds = 120;
void check_lease_lifetime(std::string_view name, std::uint64_t issued_at, std::uint64_t expires_at,
                          std::uint64_t now);

// What the session asks of the agent.
struct HostAuthorizationCallbacks {
    std::function<agent_authorization_ipc::HostAuthorization()> fetch_host_authorization;
    std::function<authorization::P256Signature(const authorization::HostProof&)>
        sign_host_proof_with_agent;
    std::function<authorization::P256Signature(const lease_protocol::AgentChallengeRequest&,
                                               const authorization::AgentChallenge&)>
        sign_agent_challenge_with_agent;
};

// Operations 1 to 3 of the agent channel. Signature answers must be exactly 64 bytes
// ("Agent authorization signature response is invalid.") and canonical ("... is not
// canonical."); channel errors pass through unchanged. The client must outlive the callbacks.
HostAuthorizationCallbacks agent_channel_callbacks(agent_authorization_ipc::Client& agent);

inline constexpr std::size_t max_pending_agent_challenges = 256;

class HostRelayAuthorizationSession final : public HostLeaseAuthorizer {
  public:
    enum class State { fresh = 0, challenged = 1, accepted = 2 };

    // Fetches the agent's host authorization and checks it against device_id at once; role is
    // "host" or "host-cursor". Without a clock, host_authorization_clock.
    HostRelayAuthorizationSession(agent_authorization_ipc::Client& agent, std::string device_id,
                                  std::string role, HostAuthorizationClock clock = {});
    HostRelayAuthorizationSession(HostAuthorizationCallbacks callbacks, std::string device_id,
                                  std::string role, HostAuthorizationClock clock = {});

    lease_protocol::HostHello host_hello() const override { return hello_; }
    authorization::HostProof answer_host_challenge(
        const lease_protocol::HostChallenge& challenge) override;
    void accept_lease(const lease_protocol::LeaseAccepted& accepted) override;
    lease_protocol::AgentChallengeEnvelope answer_agent_challenge(
        const lease_protocol::AgentChallengeRequest& request) override;
    lease_protocol::LeaseAccepted verify_control_proof(
        const authorization::ControlProof& proof) override;

    void validate_agent_host_lease(std::string_view device_id, std::uint64_t now) const;
    void validate_control_lease(const authorization::ControlLease& lease, std::uint64_t now) const;
    void require_host_authenticated() const;
    void prune_expired_challenges(std::uint64_t now);

    State state() const { return state_; }
    std::size_t pending_challenge_count() const { return pending_.size(); }

  private:
    struct PendingChallenge {
        lease_protocol::AgentChallengeRequest request;
        lease_protocol::AgentChallengeEnvelope envelope;
    };

    void initialize(HostAuthorizationCallbacks callbacks, std::string_view device_id,
                    std::string role, HostAuthorizationClock clock);
    std::uint64_t now() const;

    HostAuthorizationCallbacks callbacks_;
    HostAuthorizationClock clock_;
    agent_authorization_ipc::HostAuthorization authorization_;
    lease_protocol::HostHello hello_;
    State state_ = State::fresh;
    lease_protocol::HostChallenge accepted_transcript_;
    std::unordered_map<std::string, PendingChallenge> pending_;  // by relay connection id
    std::unordered_map<std::string, std::uint64_t> challenged_;  // control lease id -> expiry
};

}  // namespace brenmarlow::client
