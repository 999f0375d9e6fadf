/*
 * Runs the client side of Control Relay authorization over an open socket.
 * authorize_control_relay_connection validates inputs, makes a one-off P-256 key, obtains a
 * Control lease for its public point through AccountSession and verifies it against the release
 * keys at the response's server time. It then sends a hello with a fresh nonce, reads the agent
 * challenge and checks it against the Control and Host leases. It answers with a signed
 * ControlProof and requires the relay's acceptance to repeat the proven transcript. Every mismatch
 * throws, and every frame is read through read_control_authorization_frame, which turns relay
 * error frames into exceptions.
 */
#include "account/control_relay_authorization.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/p256_key.h"
#include "protocol/json/strict_json.h"
#include "protocol/net/transport_security.h"
#include "protocol/support.h"

namespace brenmarlow::account {
namespace {

using authorization::AuthorizationKeySet;
using authorization::Bytes32;
using authorization::ControlLease;
using protocol::MessageType;

// Upper bound for payloads during authorization, passed to the receive and checked again after the
// frame is opened.
constexpr std::uint32_t control_authorization_payload_limit = 16384;

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

// Only the two viewer roles are accepted; the relay's acceptance is later required to say "viewer"
// for both.
bool valid_inputs(std::string_view role, std::string_view viewer_id,
                  std::string_view target_device_id, std::uint64_t capability_mask) {
    return (role == "viewer" || role == "viewer-cursor") &&
           lease_protocol::is_valid_viewer_id(viewer_id) &&
           strict_json::is_canonical_uuid_v4(target_device_id) &&
           authorization::is_valid_capability_mask(capability_mask);
}

// Constant-time comparison, so the time taken does not depend on how many leading bytes match.
template <std::size_t N>
bool same(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
    return protocol::constant_time_equal(protocol::ByteView(a), protocol::ByteView(b));
}

Bytes32 fresh_control_nonce() {
    protocol::Bytes random = protocol::random_bytes(32);
    // The length check guards the copy: fewer bytes would leave zeros in the nonce, more would
    // write past it.
    if (random.size() != 32) {
        throw std::runtime_error("CSPRNG returned an invalid Control nonce length.");
    }
    Bytes32 nonce{};
    std::copy(random.begin(), random.end(), nonce.begin());
    return nonce;
}

void send(net::TcpSocket& socket, MessageType type, const protocol::Bytes& payload) {
    net::send_frame(socket, type, payload, control_authorization_frame_timeout_ms);
}

// Every field comes from the verified lease or the checked challenge; the signature is set last,
// over the digest of the filled proof.
authorization::ControlProof build_control_proof(
    const ControlLease& lease, const lease_protocol::AgentChallengeEnvelope& envelope,
    std::string_view relay_instance_id, const Bytes32& control_nonce,
    const protocol::P256SigningKey& key) {
    const authorization::AgentChallenge& challenge = envelope.agent_challenge;
    authorization::ControlProof proof;
    proof.control_lease_id = lease.lease_id;
    proof.host_lease_id = envelope.host_lease.lease_id;
    proof.device_id = lease.device_id;
    proof.binding_id = lease.binding_id;
    proof.relay_instance_id = std::string(relay_instance_id);
    proof.relay_connection_id = challenge.relay_connection_id;
    proof.agent_connection_generation = challenge.agent_connection_generation;
    proof.capability_mask = lease.capability_mask;
    proof.control_nonce = control_nonce;
    proof.agent_nonce = challenge.agent_nonce;
    proof.challenge = challenge.challenge;
    proof.agent_challenge_sha256 = authorization::signed_agent_challenge_sha256(challenge);
    proof.signature = key.sign_digest_low_s(authorization::control_proof_digest(proof));
    return proof;
}

}  // namespace

AuthorizationKeySet release_authorization_keys(const ReleaseConfig& release) {
    const AuthorizationKey& current = release.current_authorization_key;
    const AuthorizationKey& next = release.next_authorization_key;
    // 65 bytes is an uncompressed P-256 point; both sizes are checked before the fixed arrays are
    // filled, so std::copy cannot overrun.
    if (current.public_key.size() != 65 || next.public_key.size() != 65) {
        refuse("Release authorization public keys are incomplete.");
    }
    AuthorizationKeySet keys;
    keys.current.kid = current.key_id;
    std::copy(current.public_key.begin(), current.public_key.end(),
              keys.current.public_key.begin());
    keys.next.kid = next.key_id;
    std::copy(next.public_key.begin(), next.public_key.end(), keys.next.public_key.begin());
    return keys;
}

protocol::Frame read_control_authorization_frame(net::TcpSocket& socket) {
    // The receive is bounded by the frame timeout and the payload limit; transport encryption is
    // disabled for these frames.
    protocol::Frame frame = net::open_received_frame(
        net::receive_frame_until(socket, control_authorization_frame_timeout_ms,
                                 control_authorization_payload_limit),
        net::TransportSecurity(net::TransportEncryptionMode::disabled, "",
                               std::string(net::server_to_client_context)));
    if (frame.payload.size() > control_authorization_payload_limit) {
        throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
    }
    // A relay error frame becomes an exception; empty text gets a fixed message.
    if (frame.message_type() == MessageType::error) {
        const std::string_view reason(reinterpret_cast<const char*>(frame.payload.data()),
                                      frame.payload.size());
        if (reason.empty()) {
            throw std::runtime_error("Relay rejected the Control authorization.");
        }
        // The reason is the relay's text: escaped and cut, so it cannot forge lines or flood.
        std::string shown = protocol::escape_control_characters(reason);
        if (shown.size() > relay_refusal_text_limit) {
            shown.resize(relay_refusal_text_limit);
        }
        throw std::runtime_error("Relay rejected the Control authorization: " + shown);
    }
    return frame;
}

void check_agent_challenge(const lease_protocol::AgentChallengeEnvelope& envelope,
                           const ControlLease& control_lease, const Bytes32& control_nonce,
                           const AuthorizationKeySet& keys, std::string_view relay_instance_id,
                           std::uint64_t server_time) {
    const authorization::HostLease& host = envelope.host_lease;
    // The Host lease is checked first, since it binds the device key the challenge signature is
    // verified with.
    authorization::check_host_lease_binding(host, envelope.device_public_key, keys,
                                            relay_instance_id, server_time);
    const authorization::AgentChallenge& challenge = envelope.agent_challenge;
    // The nonce comparison always runs, in constant time, before the field equalities are combined
    // with it.
    const bool nonce_matches = same(challenge.control_nonce, control_nonce);
    const bool matches =
        control_lease.account_id == host.account_id && control_lease.device_id == host.device_id &&
        control_lease.binding_id == host.binding_id &&
        control_lease.relay_instance_id == host.relay_instance_id &&
        challenge.control_lease_id == control_lease.lease_id &&
        challenge.host_lease_id == host.lease_id && challenge.device_id == host.device_id &&
        challenge.binding_id == host.binding_id &&
        challenge.relay_instance_id == relay_instance_id &&
        challenge.capability_mask == control_lease.capability_mask && nonce_matches;
    // The signature is verified only after every field matches, and both failures give the same
    // message.
    if (!matches || !authorization::verify_p256_signature(
                        envelope.device_public_key,
                        authorization::agent_challenge_digest(challenge), challenge.signature)) {
        refuse("Agent challenge does not match the signed Control and Host leases.");
    }
}

void authorize_control_relay_connection(net::TcpSocket& socket, AccountSession& session,
                                        const ReleaseConfig& release, std::string_view role,
                                        std::string_view viewer_id,
                                        std::string_view target_device_id,
                                        std::uint64_t capability_mask) {
    if (!valid_inputs(role, viewer_id, target_device_id, capability_mask)) {
        refuse("Control Relay authorization inputs are invalid.");
    }
    // A fresh key per connection: its public point goes into the lease request, and the private
    // key signs the proof later.
    const protocol::P256SigningKey key = protocol::P256SigningKey::generate();
    const ControlLeaseResponse response = session.request_control_lease(
        std::string(target_device_id), release.central_relay_instance_id, key.public_point(),
        capability_mask);
    // A server time below 1 is refused before the cast to unsigned, so a negative value cannot
    // wrap to a huge time.
    if (response.server_time < 1) {
        refuse("Control lease response has no trusted server time.");
    }
    const auto server_time = static_cast<std::uint64_t>(response.server_time);
    const AuthorizationKeySet keys = release_authorization_keys(release);
    const ControlLease& lease = response.lease;
    authorization::verify_control_lease(lease, keys, release.central_relay_instance_id,
                                        server_time);

    // The agent challenge must echo this nonce, which ties the challenge to this hello.
    const Bytes32 control_nonce = fresh_control_nonce();
    lease_protocol::ControlLeaseHello hello;
    hello.role = std::string(role);
    hello.viewer_id = std::string(viewer_id);
    hello.target_device_id = std::string(target_device_id);
    hello.required_capability_mask = capability_mask;
    hello.control_nonce = control_nonce;
    hello.lease = lease;
    send(socket, MessageType::control_lease, lease_protocol::encode_control_lease_hello(hello));

    const protocol::Frame challenge_frame = read_control_authorization_frame(socket);
    // Any frame other than the agent challenge at this step is refused.
    if (challenge_frame.message_type() != MessageType::agent_challenge) {
        refuse("Relay returned an out-of-order Control authorization frame.");
    }
    const lease_protocol::AgentChallengeEnvelope envelope =
        lease_protocol::parse_agent_challenge_envelope(challenge_frame.payload);
    check_agent_challenge(envelope, lease, control_nonce, keys, release.central_relay_instance_id,
                          server_time);

    const authorization::ControlProof proof =
        build_control_proof(lease, envelope, release.central_relay_instance_id, control_nonce, key);
    send(socket, MessageType::control_proof,
         lease_protocol::encode_payload(lease_protocol::control_proof_members(proof)));

    // A second error frame here still throws through read_control_authorization_frame with the
    // relay's escaped text.
    const protocol::Frame accepted_frame = read_control_authorization_frame(socket);
    if (accepted_frame.message_type() != MessageType::lease_accepted) {
        refuse("Relay did not accept the Control lease.");
    }
    const lease_protocol::LeaseAccepted accepted =
        lease_protocol::decode_lease_accepted(accepted_frame.payload);
    const authorization::AgentChallenge& challenge = envelope.agent_challenge;
    // Every echoed field must match: an acceptance naming another relay_connection_id, or a lease
    // expiring at another time, fails even though the relay sent lease_accepted.
    if (accepted.role != "viewer" ||
        accepted.relay_connection_id != challenge.relay_connection_id ||
        accepted.agent_connection_generation != challenge.agent_connection_generation ||
        accepted.host_lease_id != envelope.host_lease.lease_id ||
        accepted.control_lease_id != lease.lease_id ||
        accepted.capability_mask != capability_mask || accepted.expires_at != lease.expires_at) {
        refuse("Relay lease acceptance does not match the proven transcript.");
    }
}

}  // namespace brenmarlow::account
