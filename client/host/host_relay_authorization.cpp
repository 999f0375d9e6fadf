/*
 * Runs the host side of the relay's lease handshake and then authorizes control sessions on the
 * agent's behalf. Construction fetches the host authorization through callbacks, checks its lease,
 * and builds the hello with a fresh nonce. answer_host_challenge then accept_lease move the state
 * from fresh to challenged to accepted, and each throws if called out of order. Once accepted,
 * answer_agent_challenge stores a pending challenge keyed by relay connection id, and
 * verify_control_proof consumes it. Every signature the agent returns is checked against the
 * device public key before it is used or recorded.
 */
#include "client/host/host_relay_authorization.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::client {
namespace {

// Lease names that check_lease_lifetime puts at the start of its error messages.
constexpr char host_lease_name[] = "Agent HostLease";
constexpr char control_lease_name[] = "ControlLease";

bool verify(const authorization::P256PublicKey& key, const authorization::Bytes32& digest,
            const authorization::P256Signature& signature) {
    return authorization::verify_p256_signature(key, digest, signature);
}

}  // namespace

// Seconds since the system clock's epoch. A zero or negative count throws rather than being cast
// to unsigned, where a negative value would wrap to a huge timestamp.
std::uint64_t host_authorization_clock() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (seconds <= 0) throw std::runtime_error("Host authorization clock is invalid.");
    return static_cast<std::uint64_t>(seconds);
}

// Returns 32 random bytes and loops until at least one is nonzero, so the nonce is never all
// zeros. The temporary buffer is wiped after copying, and a short read from the generator throws
// instead of leaving part of the nonce zeroed.
authorization::Bytes32 random_nonce32() {
    authorization::Bytes32 nonce{};
    for (;;) {
        protocol::Bytes bytes = protocol::random_bytes(nonce.size());
        if (bytes.size() != nonce.size()) {
            throw std::runtime_error("CSPRNG returned an invalid nonce length.");
        }
        std::copy(bytes.begin(), bytes.end(), nonce.begin());
        protocol::secure_wipe(bytes);
        if (std::any_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b != 0; })) {
            return nonce;
        }
    }
}

// Example: issued_at 1000, expires_at 1600, now 1200 is valid if 600 is within
// max_lease_lifetime_seconds. A lease may be issued up to max_lease_clock_skew_seconds in the
// future. It is already dead when now equals expires_at. issued_at 0 and issued_at equal to
// expires_at are both rejected.
void check_lease_lifetime(std::string_view name, std::uint64_t issued_at, std::uint64_t expires_at,
                          std::uint64_t now) {
    const bool valid = issued_at != 0 && issued_at < expires_at &&
                       expires_at - issued_at <= max_lease_lifetime_seconds &&
                       issued_at <= now + max_lease_clock_skew_seconds && now < expires_at;
    if (!valid) {
        throw std::invalid_argument(std::string(name) + " is expired or has an invalid lifetime.");
    }
}

// Each lambda captures the agent client by reference, so that client must outlive the returned
// callbacks and any session built from them. Each call sends one IPC request and decodes the
// reply, and decode failures come from the decoder.
HostAuthorizationCallbacks agent_channel_callbacks(agent_authorization_ipc::Client& agent) {
    using agent_authorization_ipc::Operation;
    HostAuthorizationCallbacks callbacks;
    callbacks.fetch_host_authorization = [&agent] {
        return agent_authorization_ipc::decode_host_authorization(
            agent.request(Operation::host_authorization, {}));
    };
    callbacks.sign_host_proof_with_agent = [&agent](const authorization::HostProof& proof) {
        return agent_authorization_ipc::decode_signature_response(
            agent.request(Operation::sign_host_proof,
                          agent_authorization_ipc::encode_host_proof_signing_request(proof)));
    };
    callbacks.sign_agent_challenge_with_agent =
        [&agent](const lease_protocol::AgentChallengeRequest& request,
                 const authorization::AgentChallenge& challenge) {
            return agent_authorization_ipc::decode_signature_response(
                agent.request(Operation::sign_agent_challenge,
                              agent_authorization_ipc::encode_agent_challenge_signing_request(
                                  request, challenge)));
        };
    return callbacks;
}

// Both constructors delegate to initialize, so every check and the authorization fetch happen
// during construction.
HostRelayAuthorizationSession::HostRelayAuthorizationSession(agent_authorization_ipc::Client& agent,
                                                             std::string device_id,
                                                             std::string role,
                                                             HostAuthorizationClock clock) {
    initialize(agent_channel_callbacks(agent), device_id, std::move(role), std::move(clock));
}

HostRelayAuthorizationSession::HostRelayAuthorizationSession(HostAuthorizationCallbacks callbacks,
                                                             std::string device_id,
                                                             std::string role,
                                                             HostAuthorizationClock clock) {
    initialize(std::move(callbacks), device_id, std::move(role), std::move(clock));
}

// Resets all state first, then checks that the three callbacks are set before calling any of them.
// Role must be "host" or "host-cursor". The authorization is fetched and validated before the
// hello is built. The hello encoding is discarded, so only a throw from encode_host_hello matters
// here.
void HostRelayAuthorizationSession::initialize(HostAuthorizationCallbacks callbacks,
                                               std::string_view device_id, std::string role,
                                               HostAuthorizationClock clock) {
    callbacks_ = std::move(callbacks);
    clock_ = std::move(clock);
    state_ = State::fresh;
    pending_.clear();
    challenged_.clear();
    if (!callbacks_.fetch_host_authorization || !callbacks_.sign_host_proof_with_agent ||
        !callbacks_.sign_agent_challenge_with_agent) {
        throw std::invalid_argument("Host Relay authorization callbacks are not fully configured.");
    }
    if (role != "host" && role != "host-cursor") {
        throw std::invalid_argument("Host Relay authorization role is invalid.");
    }
    // An empty clock falls back to the system clock, so a test can inject a fixed time instead.
    if (!clock_) clock_ = host_authorization_clock;
    authorization_ = callbacks_.fetch_host_authorization();
    validate_agent_host_lease(device_id, now());
    hello_.role = std::move(role);
    hello_.lease = authorization_.lease;
    hello_.device_public_key = authorization_.device_public_key;
    hello_.agent_nonce = random_nonce32();
    (void)lease_protocol::encode_host_hello(hello_);
}

// Every time check goes through here, so an injected clock that returns 0 throws instead of
// passing lifetime checks with a zero time.
std::uint64_t HostRelayAuthorizationSession::now() const {
    const std::uint64_t seconds = clock_();
    if (seconds == 0) throw std::runtime_error("Host authorization clock is invalid.");
    return seconds;
}

// The signing input is computed and discarded, so only a throw from it matters. The lease must
// name the configured device and have a key id. Its device key hash must equal the SHA-256 of the
// device public key the agent supplied. It must not need an agent protocol above 1, and it must be
// within its lifetime.
void HostRelayAuthorizationSession::validate_agent_host_lease(std::string_view device_id,
                                                              std::uint64_t now) const {
    const authorization::HostLease& lease = authorization_.lease;
    (void)authorization::host_lease_signing_input(lease);
    if (lease.device_id != device_id) {
        throw std::invalid_argument(
            "Agent HostLease device does not match the Host runtime configuration.");
    }
    if (lease.kid.empty()) throw std::invalid_argument("Agent HostLease key id is empty.");
    if (lease.min_agent_protocol > 1) {
        throw std::invalid_argument("Agent HostLease requires a newer Agent protocol.");
    }
    if (lease_protocol::device_public_key_sha256(authorization_.device_public_key) !=
        lease.device_pubkey_sha256) {
        throw std::invalid_argument(
            "Agent HostLease does not match the protected device public key.");
    }
    check_lease_lifetime(host_lease_name, lease.issued_at, lease.expires_at, now);
}

// Valid only in the fresh state. The challenge must echo both the lease id and the nonce sent in
// the hello. The proof fields come from the lease and the challenge. The agent's signature is
// verified before anything changes, so any throw leaves the state fresh.
authorization::HostProof HostRelayAuthorizationSession::answer_host_challenge(
    const lease_protocol::HostChallenge& challenge) {
    if (state_ != State::fresh)
        throw std::logic_error("HostChallenge is repeated or out of order.");
    const authorization::HostLease& lease = authorization_.lease;
    if (challenge.host_lease_id != lease.lease_id || challenge.agent_nonce != hello_.agent_nonce) {
        throw std::invalid_argument(
            "HostChallenge does not match this HostLease connection nonce.");
    }
    check_lease_lifetime(host_lease_name, lease.issued_at, lease.expires_at, now());

    authorization::HostProof proof;
    proof.protocol = 1;
    proof.role = hello_.role;
    proof.device_id = lease.device_id;
    proof.binding_id = lease.binding_id;
    proof.relay_instance_id = lease.relay_instance_id;
    proof.host_lease_id = lease.lease_id;
    proof.relay_connection_id = challenge.relay_connection_id;
    proof.agent_connection_generation = challenge.agent_connection_generation;
    proof.relay_nonce = challenge.relay_nonce;
    proof.agent_nonce = challenge.agent_nonce;
    proof.signature = callbacks_.sign_host_proof_with_agent(proof);
    if (!verify(authorization_.device_public_key, authorization::host_proof_digest(proof),
                proof.signature)) {
        throw std::runtime_error(
            "Agent authorization IPC returned an invalid HostProof signature.");
    }
    // The challenge is kept because later steps compare the connection id and agent connection
    // generation against it.
    accepted_transcript_ = challenge;
    state_ = State::challenged;
    return proof;
}

// The relay's acceptance must repeat the signed transcript exactly. That means role "host", the
// same connection id and generation, no control lease, zero capabilities, and the host lease's own
// expiry.
void HostRelayAuthorizationSession::accept_lease(const lease_protocol::LeaseAccepted& accepted) {
    if (state_ != State::challenged) {
        throw std::logic_error("Host LeaseAccepted is repeated or out of order.");
    }
    const authorization::HostLease& lease = authorization_.lease;
    const bool matches =
        accepted.role == "host" &&
        accepted.relay_connection_id == accepted_transcript_.relay_connection_id &&
        accepted.host_lease_id == lease.lease_id && accepted.control_lease_id.empty() &&
        accepted.agent_connection_generation == accepted_transcript_.agent_connection_generation &&
        accepted.capability_mask == 0 && accepted.expires_at == lease.expires_at;
    if (!matches) {
        throw std::invalid_argument(
            "Host LeaseAccepted does not match the signed HostChallenge transcript.");
    }
    check_lease_lifetime(host_lease_name, lease.issued_at, lease.expires_at, now());
    state_ = State::accepted;
}

// Guards the control-session steps. They need the accepted state and a plain "host" role, so a
// host-cursor connection is refused even after acceptance.
void HostRelayAuthorizationSession::require_host_authenticated() const {
    if (state_ != State::accepted) {
        throw std::logic_error("The Host Relay session is not authenticated.");
    }
    if (hello_.role != "host") {
        throw std::logic_error("A host-cursor connection cannot authorize Control sessions.");
    }
}

// A control lease must target the same account, device, binding and relay instance as the host
// lease, need agent protocol 1 or below, and be within its lifetime.
void HostRelayAuthorizationSession::validate_control_lease(const authorization::ControlLease& lease,
                                                           std::uint64_t now) const {
    (void)authorization::control_lease_signing_input(lease);
    const authorization::HostLease& host = authorization_.lease;
    if (lease.account_id != host.account_id || lease.device_id != host.device_id ||
        lease.binding_id != host.binding_id || lease.relay_instance_id != host.relay_instance_id) {
        throw std::invalid_argument(
            "ControlLease does not target this authenticated Agent binding and Relay.");
    }
    if (lease.min_agent_protocol > 1) {
        throw std::invalid_argument("ControlLease requires a newer Agent protocol.");
    }
    check_lease_lifetime(control_lease_name, lease.issued_at, lease.expires_at, now);
}

// A pending challenge is dropped once its control lease expires. challenged_ maps a control lease
// id to that lease's expiry, so an id stays blocked exactly until its lease is dead.
void HostRelayAuthorizationSession::prune_expired_challenges(std::uint64_t now) {
    std::erase_if(pending_, [now](const auto& entry) {
        return entry.second.request.control_lease.expires_at <= now;
    });
    std::erase_if(challenged_, [now](const auto& entry) { return entry.second <= now; });
}

// Checks run in order: authentication, the host lease's lifetime, the control lease, and the
// generation from the accepted transcript. Expired entries are then pruned, so they cannot block
// the duplicate checks or count against the pending limit.
lease_protocol::AgentChallengeEnvelope HostRelayAuthorizationSession::answer_agent_challenge(
    const lease_protocol::AgentChallengeRequest& request) {
    require_host_authenticated();
    const std::uint64_t current = now();
    const authorization::HostLease& lease = authorization_.lease;
    check_lease_lifetime(host_lease_name, lease.issued_at, lease.expires_at, current);
    const authorization::ControlLease& control = request.control_lease;
    validate_control_lease(control, current);
    if (request.agent_connection_generation != accepted_transcript_.agent_connection_generation) {
        throw std::invalid_argument(
            "AgentChallengeRequest targets a stale Agent connection generation.");
    }
    prune_expired_challenges(current);
    // Each control lease id may be challenged once per session, until it expires, even after its
    // proof was accepted.
    if (challenged_.contains(control.lease_id)) {
        throw std::invalid_argument("ControlLease was already challenged by this Agent session.");
    }
    // One outstanding challenge per relay connection, because verify_control_proof looks
    // challenges up by connection id.
    if (pending_.contains(request.relay_connection_id)) {
        throw std::invalid_argument("Relay connection already has a pending Agent challenge.");
    }
    if (pending_.size() >= max_pending_agent_challenges) {
        throw std::runtime_error(
            "Too many ControlLease authorizations are pending for this Agent.");
    }

    lease_protocol::AgentChallengeEnvelope envelope;
    envelope.protocol = 1;
    envelope.host_lease = lease;
    envelope.device_public_key = authorization_.device_public_key;
    authorization::AgentChallenge& challenge = envelope.agent_challenge;
    challenge.protocol = 1;
    challenge.control_lease_id = control.lease_id;
    challenge.host_lease_id = lease.lease_id;
    challenge.device_id = lease.device_id;
    challenge.binding_id = lease.binding_id;
    challenge.relay_instance_id = lease.relay_instance_id;
    challenge.relay_connection_id = request.relay_connection_id;
    challenge.agent_connection_generation = request.agent_connection_generation;
    challenge.capability_mask = control.capability_mask;
    challenge.control_nonce = request.control_nonce;
    challenge.challenge = request.challenge;
    // A fresh agent nonce is made for each challenge, and the proof must echo it back.
    challenge.agent_nonce = random_nonce32();
    challenge.signature = callbacks_.sign_agent_challenge_with_agent(request, challenge);
    if (!verify(authorization_.device_public_key, authorization::agent_challenge_digest(challenge),
                challenge.signature)) {
        throw std::runtime_error(
            "Agent authorization IPC returned an invalid AgentChallenge signature.");
    }
    (void)lease_protocol::encode_agent_challenge(envelope);
    // Both maps are updated only after the signature verifies, so a failed signing leaves no
    // pending entry and does not use up the control lease id.
    pending_.emplace(request.relay_connection_id, PendingChallenge{request, envelope});
    challenged_.emplace(control.lease_id, control.expires_at);
    return envelope;
}

// Finds the pending challenge by the proof's connection id and rechecks both leases at the current
// time, since either may have expired while waiting. If any field mismatches, the call throws and
// leaves the pending entry in place, where it stays until its lease expires.
lease_protocol::LeaseAccepted HostRelayAuthorizationSession::verify_control_proof(
    const authorization::ControlProof& proof) {
    require_host_authenticated();
    const auto found = pending_.find(proof.relay_connection_id);
    if (found == pending_.end()) {
        throw std::invalid_argument("ControlProof is stale or was not requested.");
    }
    const PendingChallenge& pending = found->second;
    const std::uint64_t current = now();
    const authorization::HostLease& lease = authorization_.lease;
    check_lease_lifetime(host_lease_name, lease.issued_at, lease.expires_at, current);
    const authorization::ControlLease& control = pending.request.control_lease;
    validate_control_lease(control, current);

    const authorization::AgentChallenge& sent = pending.envelope.agent_challenge;
    // The proof must repeat every sent field, including the agent nonce and the hash of the signed
    // challenge. Its signature is checked against the control lease's ephemeral key, not the
    // device key.
    const bool matches =
        proof.control_lease_id == control.lease_id && proof.host_lease_id == lease.lease_id &&
        proof.device_id == lease.device_id && proof.binding_id == lease.binding_id &&
        proof.relay_instance_id == lease.relay_instance_id &&
        proof.relay_connection_id == pending.request.relay_connection_id &&
        proof.agent_connection_generation == accepted_transcript_.agent_connection_generation &&
        proof.capability_mask == control.capability_mask &&
        proof.control_nonce == pending.request.control_nonce &&
        proof.challenge == pending.request.challenge && proof.agent_nonce == sent.agent_nonce &&
        proof.agent_challenge_sha256 == authorization::signed_agent_challenge_sha256(sent) &&
        verify(control.control_ephemeral_public_key, authorization::control_proof_digest(proof),
               proof.signature);
    if (!matches) {
        throw std::invalid_argument(
            "ControlProof does not match the Agent challenge and ControlLease transcript.");
    }

    // The acceptance expires with the control lease, not the host lease, and it carries the
    // control lease's capability mask.
    lease_protocol::LeaseAccepted accepted;
    accepted.protocol = 1;
    accepted.role = "agent";
    accepted.relay_connection_id = proof.relay_connection_id;
    accepted.host_lease_id = lease.lease_id;
    accepted.control_lease_id = control.lease_id;
    accepted.agent_connection_generation = accepted_transcript_.agent_connection_generation;
    accepted.capability_mask = control.capability_mask;
    accepted.expires_at = control.expires_at;
    (void)lease_protocol::encode_lease_accepted(accepted);
    // Erased only on success. The challenged_ entry remains, so the same control lease cannot
    // start a second challenge.
    pending_.erase(found);
    return accepted;
}

}  // namespace brenmarlow::client
