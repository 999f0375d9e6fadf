#pragma once
// Lease helpers for tests of either end of the lease handshakes: P-256 keys made with OpenSSL, a
// signer standing in for the account service, leases for one agent device, and scripted peers
// that speak the host, agent and control-console sides of the handshakes over loopback.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/authorization/lease_messages.h"
#include "protocol/authorization/statements.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/p256_key.h"
#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/registration.h"
#include "protocol/wait_time.h"

namespace brenmarlow::test_support {

using authorization::Bytes32;
using authorization::P256PublicKey;
using authorization::P256Signature;

// 32 random bytes, as the agent and the console draw their nonces.
inline Bytes32 random_nonce32() {
    const protocol::Bytes bytes = protocol::random_bytes(32);
    Bytes32 nonce{};
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

inline std::uint64_t unix_now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A P-256 key pair that signs digests into the low-S r||s form the relay accepts.
class TestP256Key {
  public:
    const P256PublicKey& public_key() const { return public_key_; }
    P256Signature sign(const Bytes32& digest) const { return key_.sign_digest_low_s(digest); }

  private:
    protocol::P256SigningKey key_ = protocol::P256SigningKey::generate();
    P256PublicKey public_key_ = key_.public_point();
};

// Stands in for the account service: signs host and control leases with the relay
// authorization keys the relay trusts.
struct LeaseAuthority {
    TestP256Key current;
    TestP256Key next;
    std::string current_kid = "kid-current";
    std::string next_kid = "kid-next";
    std::string relay_instance_id = protocol::random_uuid_v4();

    // Signs with the key the lease's kid names; an unknown kid is signed with the current key.
    void sign(authorization::HostLease& lease) const {
        lease.signature = key_for(lease.kid).sign(
            authorization::signing_input_digest(authorization::host_lease_signing_input(lease)));
    }
    void sign(authorization::ControlLease& lease) const {
        lease.signature = key_for(lease.kid).sign(
            authorization::signing_input_digest(authorization::control_lease_signing_input(lease)));
    }

  private:
    const TestP256Key& key_for(const std::string& kid) const {
        return kid == next_kid ? next : current;
    }
};

// One agent device: its account, binding and device key.
struct AgentIdentity {
    std::string device_id = protocol::random_uuid_v4();
    std::string account_id = protocol::random_uuid_v4();
    std::string binding_id = protocol::random_uuid_v4();
    TestP256Key device_key;
};

// An unsigned host lease for the agent, valid from `issued_at` for `lifetime` seconds.
inline authorization::HostLease make_host_lease(const LeaseAuthority& authority,
                                                const AgentIdentity& agent, std::uint64_t issued_at,
                                                std::uint64_t lifetime = 600) {
    authorization::HostLease lease;
    lease.kid = authority.current_kid;
    lease.lease_id = protocol::random_uuid_v4();
    lease.account_id = agent.account_id;
    lease.device_id = agent.device_id;
    lease.binding_id = agent.binding_id;
    lease.device_pubkey_sha256 =
        lease_protocol::device_public_key_sha256(agent.device_key.public_key());
    lease.relay_instance_id = authority.relay_instance_id;
    lease.issued_at = issued_at;
    lease.expires_at = issued_at + lifetime;
    return lease;
}

// A signed host lease valid now.
inline authorization::HostLease signed_host_lease(const LeaseAuthority& authority,
                                                  const AgentIdentity& agent) {
    authorization::HostLease lease = make_host_lease(authority, agent, unix_now_seconds());
    authority.sign(lease);
    return lease;
}

// A console's control lease for the agent's device; the console holds `ephemeral`.
inline authorization::ControlLease make_control_lease(const LeaseAuthority& authority,
                                                      const AgentIdentity& agent,
                                                      const TestP256Key& ephemeral,
                                                      std::uint64_t capability_mask = 31,
                                                      std::uint64_t lifetime = 600) {
    authorization::ControlLease lease;
    lease.kid = authority.current_kid;
    lease.lease_id = protocol::random_uuid_v4();
    lease.account_id = agent.account_id;
    lease.device_id = agent.device_id;
    lease.binding_id = agent.binding_id;
    lease.active_session_id = protocol::random_uuid_v4();
    lease.session_generation = 1;
    lease.control_ephemeral_public_key = ephemeral.public_key();
    lease.capability_mask = capability_mask;
    lease.relay_instance_id = authority.relay_instance_id;
    lease.issued_at = unix_now_seconds();
    lease.expires_at = lease.issued_at + lifetime;
    authority.sign(lease);
    return lease;
}

// A plaintext loopback peer of the relay with deadlines on every step.
class LeasePeer {
  public:
    explicit LeasePeer(std::uint16_t port)
        : socket_(net::TcpSocket::connect("127.0.0.1", port, 2000)) {}

    void send(protocol::MessageType type, protocol::ByteView payload) {
        net::send_frame(socket_, type, payload, 2000);
    }
    // The next frame; nothing when none arrives in time or the relay closed the connection.
    std::optional<protocol::Frame> receive(std::int64_t timeout_ms = 3000) {
        try {
            return net::receive_frame_until(socket_, timeout_ms, 1024 * 1024);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The next frame of the type, skipping others (relay notices such as input grants).
    std::optional<protocol::Frame> receive_type(protocol::MessageType type,
                                                std::int64_t timeout_ms = 3000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
            if (left == 0) return std::nullopt;
            std::optional<protocol::Frame> frame = receive(left);
            if (!frame || frame->message_type() == type) return frame;
        }
    }
    // The next error frame's text; empty when none came.
    std::string receive_error(std::int64_t timeout_ms = 3000) {
        std::optional<protocol::Frame> frame =
            receive_type(protocol::MessageType::error, timeout_ms);
        return frame ? std::string(protocol::as_text(frame->payload)) : std::string();
    }
    // A lease-bound registration: no token and no proofs.
    void register_as(std::string_view role, std::string_view device, std::string_view target = {},
                     const std::vector<std::string>& grant_input = {}) {
        protocol::RegistrationInputs inputs;
        inputs.role = role;
        inputs.device = device;
        inputs.target = target;
        inputs.grant_input = grant_input;
        send(protocol::MessageType::registration,
             protocol::as_bytes(protocol::encode_registration(inputs)));
    }
    void close() { socket_.close(); }

  private:
    net::TcpSocket socket_;
};

// The host side of the host-lease handshake and the agent's side of a control authorization.
// The agent identity must outlive the peer.
class ScriptedAgentHost {
  public:
    ScriptedAgentHost(std::uint16_t port, const AgentIdentity& agent,
                      authorization::HostLease lease, std::string role = "host")
        : peer(port), agent_(agent), lease_(std::move(lease)), role_(std::move(role)) {}

    // Hello, challenge, proof (signed by `signer`, the device key unless given), acceptance.
    // Returns the relay's acceptance, or nothing when it refused.
    std::optional<lease_protocol::LeaseAccepted> authenticate(const TestP256Key* signer = nullptr) {
        lease_protocol::HostHello hello;
        hello.role = role_;
        hello.lease = lease_;
        hello.device_public_key = agent_.device_key.public_key();
        hello.agent_nonce = random_nonce32();
        peer.send(protocol::MessageType::host_hello, lease_protocol::encode_host_hello(hello));
        std::optional<protocol::Frame> frame = peer.receive();
        if (!frame || frame->message_type() != protocol::MessageType::host_challenge) {
            last_frame = std::move(frame);
            return std::nullopt;
        }
        challenge = lease_protocol::decode_host_challenge(frame->payload);
        authorization::HostProof proof;
        proof.role = role_;
        proof.device_id = lease_.device_id;
        proof.binding_id = lease_.binding_id;
        proof.host_lease_id = lease_.lease_id;
        proof.relay_instance_id = lease_.relay_instance_id;
        proof.relay_connection_id = challenge.relay_connection_id;
        proof.agent_connection_generation = challenge.agent_connection_generation;
        proof.relay_nonce = challenge.relay_nonce;
        proof.agent_nonce = hello.agent_nonce;
        proof.signature =
            (signer ? *signer : agent_.device_key).sign(authorization::host_proof_digest(proof));
        peer.send(protocol::MessageType::host_proof,
                  lease_protocol::encode_payload(lease_protocol::host_proof_members(proof)));
        frame = peer.receive();
        if (!frame || frame->message_type() != protocol::MessageType::lease_accepted) {
            last_frame = std::move(frame);
            return std::nullopt;
        }
        return lease_protocol::decode_lease_accepted(frame->payload);
    }

    // The relay's challenge request for a console (frame 24).
    std::optional<lease_protocol::AgentChallengeRequest> receive_challenge_request() {
        std::optional<protocol::Frame> frame =
            peer.receive_type(protocol::MessageType::agent_challenge_request);
        if (!frame) return std::nullopt;
        return lease_protocol::decode_agent_challenge_request(frame->payload);
    }

    // The agent's signed answer to a request (frame 25), as the real agent would build it.
    lease_protocol::AgentChallengeEnvelope answer_for(
        const lease_protocol::AgentChallengeRequest& request) const {
        lease_protocol::AgentChallengeEnvelope envelope;
        envelope.host_lease = lease_;
        envelope.device_public_key = agent_.device_key.public_key();
        authorization::AgentChallenge& c = envelope.agent_challenge;
        c.control_lease_id = request.control_lease.lease_id;
        c.host_lease_id = lease_.lease_id;
        c.device_id = lease_.device_id;
        c.binding_id = lease_.binding_id;
        c.relay_instance_id = lease_.relay_instance_id;
        c.relay_connection_id = request.relay_connection_id;
        c.agent_connection_generation = request.agent_connection_generation;
        c.capability_mask = request.control_lease.capability_mask;
        c.control_nonce = request.control_nonce;
        c.agent_nonce = random_nonce32();
        c.challenge = request.challenge;
        c.signature = agent_.device_key.sign(authorization::agent_challenge_digest(c));
        return envelope;
    }

    void send_answer(const lease_protocol::AgentChallengeEnvelope& envelope) {
        peer.send(protocol::MessageType::agent_challenge,
                  lease_protocol::encode_agent_challenge(envelope));
    }

    // The agent's acceptance of a forwarded control proof (frame 27, role "agent").
    static lease_protocol::LeaseAccepted acceptance_for(
        const lease_protocol::AgentChallengeRequest& request, const ScriptedAgentHost& host) {
        lease_protocol::LeaseAccepted accepted;
        accepted.role = "agent";
        accepted.relay_connection_id = request.relay_connection_id;
        accepted.host_lease_id = host.lease_.lease_id;
        accepted.control_lease_id = request.control_lease.lease_id;
        accepted.agent_connection_generation = request.agent_connection_generation;
        accepted.capability_mask = request.control_lease.capability_mask;
        accepted.expires_at = request.control_lease.expires_at;
        return accepted;
    }

    void send_acceptance(const lease_protocol::LeaseAccepted& accepted) {
        peer.send(protocol::MessageType::lease_accepted,
                  lease_protocol::encode_lease_accepted(accepted));
    }

    // Answers one control authorization completely: request, answer, proof, acceptance.
    bool serve_control_authorization() {
        std::optional<lease_protocol::AgentChallengeRequest> request = receive_challenge_request();
        if (!request) return false;
        send_answer(answer_for(*request));
        if (!peer.receive_type(protocol::MessageType::control_proof)) return false;
        send_acceptance(acceptance_for(*request, *this));
        return true;
    }

    const authorization::HostLease& lease() const { return lease_; }

    LeasePeer peer;
    lease_protocol::HostChallenge challenge;
    // The frame that arrived instead of the expected one, if any (an error frame on refusal).
    std::optional<protocol::Frame> last_frame;

  private:
    const AgentIdentity& agent_;
    authorization::HostLease lease_;
    std::string role_;
};

// A console's proof over an answered agent challenge for its lease, signed by `signer`.
inline authorization::ControlProof make_control_proof(const authorization::ControlLease& lease,
                                                      const Bytes32& control_nonce,
                                                      const authorization::AgentChallenge& c,
                                                      const TestP256Key& signer) {
    authorization::ControlProof proof;
    proof.control_lease_id = lease.lease_id;
    proof.host_lease_id = c.host_lease_id;
    proof.device_id = c.device_id;
    proof.binding_id = c.binding_id;
    proof.relay_instance_id = c.relay_instance_id;
    proof.relay_connection_id = c.relay_connection_id;
    proof.agent_connection_generation = c.agent_connection_generation;
    proof.capability_mask = lease.capability_mask;
    proof.control_nonce = control_nonce;
    proof.agent_nonce = c.agent_nonce;
    proof.challenge = c.challenge;
    proof.agent_challenge_sha256 = authorization::signed_agent_challenge_sha256(c);
    proof.signature = signer.sign(authorization::control_proof_digest(proof));
    return proof;
}

// The control console's side: lease hello, the forwarded agent challenge, the proof signed
// with the lease's ephemeral key, the acceptance. The ephemeral key must outlive the peer.
class ScriptedConsole {
  public:
    ScriptedConsole(std::uint16_t port, authorization::ControlLease lease,
                    const TestP256Key& ephemeral, std::string viewer_id = "console-1")
        : peer(port),
          lease_(std::move(lease)),
          ephemeral_(ephemeral),
          viewer_id_(std::move(viewer_id)) {}

    void send_hello(std::uint64_t required_capability_mask = 1, std::string role = "viewer") {
        lease_protocol::ControlLeaseHello hello;
        hello.role = std::move(role);
        hello.viewer_id = viewer_id_;
        hello.target_device_id = lease_.device_id;
        hello.required_capability_mask = required_capability_mask;
        hello.control_nonce = random_nonce32();
        hello.lease = lease_;
        control_nonce_ = hello.control_nonce;
        peer.send(protocol::MessageType::control_lease,
                  lease_protocol::encode_control_lease_hello(hello));
    }

    // The forwarded agent challenge (frame 25); nothing when the relay refused instead.
    std::optional<lease_protocol::AgentChallengeEnvelope> receive_agent_challenge(
        std::int64_t timeout_ms = 3000) {
        std::optional<protocol::Frame> frame = peer.receive(timeout_ms);
        if (!frame || frame->message_type() != protocol::MessageType::agent_challenge) {
            last_frame = std::move(frame);
            return std::nullopt;
        }
        return lease_protocol::parse_agent_challenge_envelope(frame->payload);
    }

    // The proof over the whole exchange, signed with `signer` (the lease's ephemeral key unless
    // given).
    void send_proof(const lease_protocol::AgentChallengeEnvelope& envelope,
                    const TestP256Key* signer = nullptr) {
        const authorization::ControlProof proof = make_control_proof(
            lease_, control_nonce_, envelope.agent_challenge, signer ? *signer : ephemeral_);
        peer.send(protocol::MessageType::control_proof,
                  lease_protocol::encode_payload(lease_protocol::control_proof_members(proof)));
    }

    std::optional<lease_protocol::LeaseAccepted> receive_acceptance(
        std::int64_t timeout_ms = 3000) {
        std::optional<protocol::Frame> frame = peer.receive(timeout_ms);
        if (!frame || frame->message_type() != protocol::MessageType::lease_accepted) {
            last_frame = std::move(frame);
            return std::nullopt;
        }
        return lease_protocol::decode_lease_accepted(frame->payload);
    }

    const std::string& viewer_id() const { return viewer_id_; }

    LeasePeer peer;
    // The frame that arrived instead of the expected one, if any (an error frame on refusal).
    std::optional<protocol::Frame> last_frame;

  private:
    authorization::ControlLease lease_;
    const TestP256Key& ephemeral_;
    std::string viewer_id_;
    Bytes32 control_nonce_{};
};

// The text of a refusal frame, or empty.
inline std::string error_text(const std::optional<protocol::Frame>& frame) {
    if (!frame || frame->message_type() != protocol::MessageType::error) return {};
    return std::string(protocol::as_text(frame->payload));
}

// The five-frame control exchange driven from both ends; the console's acceptance, or nothing
// when the relay refused along the way.
inline std::optional<lease_protocol::LeaseAccepted> complete_control_exchange(
    ScriptedAgentHost& host, ScriptedConsole& console, std::uint64_t required_capability_mask) {
    console.send_hello(required_capability_mask);
    std::optional<lease_protocol::AgentChallengeRequest> request = host.receive_challenge_request();
    if (!request) return std::nullopt;
    host.send_answer(host.answer_for(*request));
    std::optional<lease_protocol::AgentChallengeEnvelope> envelope =
        console.receive_agent_challenge();
    if (!envelope) return std::nullopt;
    console.send_proof(*envelope);
    if (!host.peer.receive_type(protocol::MessageType::control_proof)) return std::nullopt;
    host.send_acceptance(ScriptedAgentHost::acceptance_for(*request, host));
    return console.receive_acceptance();
}

}  // namespace brenmarlow::test_support
