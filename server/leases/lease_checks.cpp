/*
 * Implements the lease checks that need no relay state: decoding a host proof and refusing
 * all-zero nonces, matching host proofs, control proofs and the agent's signed challenge field by
 * field against what the relay holds, and making fresh nonces. Byte arrays go through same_bytes.
 * The two signature verifications run only after every field and nonce has matched. Each function
 * reads only its arguments and, for nonces, the random generator.
 */
#include "server/leases/lease_checks.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/crypto/crypto.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::server {
namespace {

using authorization::Bytes32;

// The template gives both arrays the same N, so two arrays of different lengths can never be
// compared.
template <std::size_t N>
bool same_bytes(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
    return protocol::constant_time_equal(protocol::ByteView(a), protocol::ByteView(b));
}

// Example: thirty-two zero bytes give true, while a single non-zero byte anywhere gives false.
bool is_all_zero(const Bytes32& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

authorization::HostProof decode_host_proof(protocol::ByteView payload) {
    authorization::HostProof proof = lease_protocol::read_host_proof(payload);
    // Only the two nonces are screened here; every other field is left to
    // host_proof_matches_transcript.
    if (is_all_zero(proof.relay_nonce)) {
        throw std::invalid_argument("host proof relay_nonce must not be all zero.");
    }
    if (is_all_zero(proof.agent_nonce)) {
        throw std::invalid_argument("host proof agent_nonce must not be all zero.");
    }
    return proof;
}

bool host_proof_matches_transcript(const authorization::HostProof& proof,
                                   const lease_protocol::HostHello& hello,
                                   const lease_protocol::HostChallenge& challenge,
                                   std::string_view relay_instance_id) {
    const authorization::HostLease& lease = hello.lease;
    // The role is compared with the hello's role, not with a fixed string. Every other field must
    // equal the hello's lease, the relay's own challenge or its instance id.
    const bool fields = proof.role == hello.role && proof.device_id == lease.device_id &&
                        proof.binding_id == lease.binding_id &&
                        proof.host_lease_id == lease.lease_id &&
                        proof.relay_instance_id == relay_instance_id &&
                        proof.relay_connection_id == challenge.relay_connection_id &&
                        proof.agent_connection_generation == challenge.agent_connection_generation;
    // Both nonces are compared even when a field already differs, so the time taken does not
    // tell which part of the proof was wrong.
    const bool relay_nonce = same_bytes(proof.relay_nonce, challenge.relay_nonce);
    const bool agent_nonce = same_bytes(proof.agent_nonce, hello.agent_nonce);
    return fields && relay_nonce && agent_nonce;
}

bool check_agent_challenge_envelope(const ClientSession& agent,
                                    const lease_protocol::AgentChallengeRequest& request,
                                    const lease_protocol::AgentChallengeEnvelope& envelope,
                                    std::string_view relay_instance_id) {
    // An agent session without an accepted host lease is refused before any of the envelope is
    // read.
    if (!agent.accepted_host_lease) {
        return false;
    }
    const authorization::HostLease& lease = envelope.host_lease;
    // The host lease sent with the answer must be the one recorded on the agent's session at its
    // handshake, and it must be issued for this relay instance.
    if (lease.lease_id != agent.host_lease_id || lease.account_id != agent.lease_account_id ||
        lease.device_id != agent.device_id || lease.binding_id != agent.lease_binding_id ||
        lease.relay_instance_id != relay_instance_id) {
        return false;
    }
    // All three must hold: the key's first byte is 0x04, its SHA-256 equals the digest pinned in
    // the lease, and it equals the key stored on the session.
    if (envelope.device_public_key[0] != 0x04 ||
        !same_bytes(lease_protocol::device_public_key_sha256(envelope.device_public_key),
                    lease.device_pubkey_sha256) ||
        !same_bytes(envelope.device_public_key, agent.device_public_key)) {
        return false;
    }
    const authorization::AgentChallenge& challenge = envelope.agent_challenge;
    // The signed capability_mask must be the lease's full mask, not the console's requested
    // subset.
    const bool fields =
        challenge.control_lease_id == request.control_lease.lease_id &&
        challenge.host_lease_id == agent.host_lease_id && challenge.device_id == agent.device_id &&
        challenge.binding_id == agent.lease_binding_id &&
        challenge.agent_connection_generation == agent.agent_connection_generation &&
        challenge.relay_instance_id == relay_instance_id &&
        challenge.relay_connection_id == request.relay_connection_id &&
        challenge.capability_mask == request.control_lease.capability_mask;
    const bool control_nonce = same_bytes(challenge.control_nonce, request.control_nonce);
    const bool issued_challenge = same_bytes(challenge.challenge, request.challenge);
    // A mismatch in any field or nonce returns false without a signature ever being verified.
    if (!fields || !control_nonce || !issued_challenge) {
        return false;
    }
    const Bytes32 digest = authorization::agent_challenge_digest(challenge);
    // The signature is verified with the key from the agent's session rather than the one in the
    // envelope; the check above showed the two are equal.
    return authorization::verify_p256_signature(agent.device_public_key, digest,
                                                challenge.signature);
}

bool control_proof_matches_transcript(const authorization::ControlProof& proof,
                                      const ClientSession& agent,
                                      const lease_protocol::AgentChallengeRequest& request,
                                      const authorization::AgentChallenge& agent_challenge,
                                      std::string_view relay_instance_id) {
    const authorization::ControlLease& lease = request.control_lease;
    const bool fields =
        proof.control_lease_id == lease.lease_id && proof.host_lease_id == agent.host_lease_id &&
        proof.device_id == agent.device_id && proof.binding_id == agent.lease_binding_id &&
        proof.agent_connection_generation == agent.agent_connection_generation &&
        proof.relay_instance_id == relay_instance_id &&
        proof.relay_connection_id == request.relay_connection_id &&
        proof.capability_mask == lease.capability_mask;
    const bool control_nonce = same_bytes(proof.control_nonce, request.control_nonce);
    const bool agent_nonce = same_bytes(proof.agent_nonce, agent_challenge.agent_nonce);
    const bool issued_challenge = same_bytes(proof.challenge, request.challenge);
    // The proof carries a hash of the exact agent challenge the console was forwarded, which ties
    // its signature to that one answer.
    const bool answered_challenge =
        same_bytes(proof.agent_challenge_sha256,
                   authorization::signed_agent_challenge_sha256(agent_challenge));
    if (!fields || !control_nonce || !agent_nonce || !issued_challenge || !answered_challenge) {
        return false;
    }
    const Bytes32 digest = authorization::control_proof_digest(proof);
    // The verifying key comes from the control lease itself, not from any session.
    return authorization::verify_p256_signature(lease.control_ephemeral_public_key, digest,
                                                proof.signature);
}

authorization::Bytes32 random_nonce32() {
    protocol::Bytes bytes = protocol::random_bytes(32);
    Bytes32 nonce{};
    // A result of any length other than 32 is refused. The temporary buffer is wiped on both
    // paths.
    if (bytes.size() != nonce.size()) {
        protocol::secure_wipe(bytes);
        throw std::runtime_error("CSPRNG returned an invalid nonce length.");
    }
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    protocol::secure_wipe(bytes);
    return nonce;
}

}  // namespace brenmarlow::server
