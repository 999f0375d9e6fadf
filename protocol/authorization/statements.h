#pragma once
// Signed authorization statements of the lease scheme: their canonical signing inputs, the
// SHA-256 digests that are signed, and ECDSA P-256 verification of 64-byte low-S r||s
// signatures. Everything here is a pure function of its arguments and safe from any thread.
// Signing inputs throw std::invalid_argument on any field that breaks its rule; verification
// never throws and never says why it failed.

#include <array>
#include <cstdint>
#include <string>

#include "protocol/crypto/crypto.h"
#include "protocol/frame.h"

namespace brenmarlow::authorization {

using protocol::Bytes;
using protocol::ByteView;

// Nonces, challenges, digests and device key digests.
using Bytes32 = std::array<std::uint8_t, 32>;
// Uncompressed SEC1 P-256 point: 0x04, X, Y.
using P256PublicKey = std::array<std::uint8_t, 65>;
// r then s, each 32 bytes big-endian.
using P256Signature = std::array<std::uint8_t, 64>;

inline constexpr std::uint32_t authorization_protocol_version = 1;

inline constexpr char host_lease_domain[] = "Brenmarlow/HostLease/v1";
inline constexpr char control_lease_domain[] = "Brenmarlow/ControlLease/v1";
inline constexpr char host_proof_domain[] = "Brenmarlow/HostProof/v1";
inline constexpr char agent_challenge_domain[] = "Brenmarlow/AgentChallenge/v1";
inline constexpr char control_proof_domain[] = "Brenmarlow/ControlProof/v1";
inline constexpr char pairing_start_domain[] = "Brenmarlow/PairingStart/v1";
inline constexpr char host_lease_request_domain[] = "Brenmarlow/HostLeaseRequest/v1";

// UUID fields hold canonical lower-case UUIDv4 texts; times are Unix seconds.
struct HostLease {
    std::uint32_t protocol = authorization_protocol_version;
    std::string kid;
    std::string lease_id;
    std::string account_id;
    std::string device_id;
    std::string binding_id;
    Bytes32 device_pubkey_sha256{};
    std::string relay_instance_id;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    std::uint32_t min_agent_protocol = 1;
    P256Signature signature{};
};

struct ControlLease {
    std::uint32_t protocol = authorization_protocol_version;
    std::string kid;
    std::string lease_id;
    std::string account_id;
    std::string device_id;
    std::string binding_id;
    std::string active_session_id;
    std::uint64_t session_generation = 0;
    P256PublicKey control_ephemeral_public_key{};
    std::uint64_t capability_mask = 0;
    std::string relay_instance_id;
    std::uint64_t issued_at = 0;
    std::uint64_t expires_at = 0;
    std::uint32_t min_control_protocol = 1;
    std::uint32_t min_agent_protocol = 1;
    P256Signature signature{};
};

struct HostProof {
    std::uint32_t protocol = authorization_protocol_version;
    std::string role;  // "host" or "host-cursor"
    std::string device_id;
    std::string binding_id;
    std::string host_lease_id;
    std::string relay_instance_id;
    std::string relay_connection_id;
    std::uint64_t agent_connection_generation = 0;
    Bytes32 relay_nonce{};
    Bytes32 agent_nonce{};
    P256Signature signature{};
};

struct AgentChallenge {
    std::uint32_t protocol = authorization_protocol_version;
    std::string control_lease_id;
    std::string host_lease_id;
    std::string device_id;
    std::string binding_id;
    std::string relay_instance_id;
    std::string relay_connection_id;
    std::uint64_t agent_connection_generation = 0;
    std::uint64_t capability_mask = 0;
    Bytes32 control_nonce{};
    Bytes32 agent_nonce{};
    Bytes32 challenge{};
    P256Signature signature{};
};

struct ControlProof {
    std::uint32_t protocol = authorization_protocol_version;
    std::string control_lease_id;
    std::string host_lease_id;
    std::string device_id;
    std::string binding_id;
    std::string relay_instance_id;
    std::string relay_connection_id;
    std::uint64_t agent_connection_generation = 0;
    std::uint64_t capability_mask = 0;
    Bytes32 control_nonce{};
    Bytes32 agent_nonce{};
    Bytes32 challenge{};
    Bytes32 agent_challenge_sha256{};  // signed_agent_challenge_sha256 of the answered challenge
    P256Signature signature{};
};

// What an agent's device key signs to start a pairing; every field but `protocol` travels in the
// request too.
struct PairingStartStatement {
    std::uint32_t protocol = authorization_protocol_version;
    std::string request_id;
    std::int64_t timestamp = 0;
    std::string device_id;
    P256PublicKey device_public_key{};
    std::string device_name;  // 1..128 bytes of UTF-8
    std::string agent_build;  // 1..128 bytes of UTF-8
    Bytes32 client_nonce{};
};

// What an agent's device key signs to ask for a host lease.
struct HostLeaseRequestStatement {
    std::uint32_t protocol = authorization_protocol_version;
    std::string request_id;
    std::int64_t timestamp = 0;
    std::string device_id;
    std::string binding_id;
    std::string relay_instance_id;
    std::string agent_build;
    Bytes32 client_nonce{};
};

Bytes encode_pairing_start_statement(const PairingStartStatement& statement);
Bytes encode_host_lease_request_statement(const HostLeaseRequestStatement& statement);

// Canonical byte encodings; the signature is never part of them. They double as the validation
// of a whole record.
Bytes host_lease_signing_input(const HostLease& lease);
Bytes control_lease_signing_input(const ControlLease& lease);
Bytes host_proof_signing_input(const HostProof& proof);
Bytes agent_challenge_signing_input(const AgentChallenge& challenge);
Bytes control_proof_signing_input(const ControlProof& proof);

// SHA-256 of a signing input; std::runtime_error "SHA-256 returned an invalid size." when the
// hash is not 32 bytes. Lease verifiers use it on the lease signing inputs.
Bytes32 signing_input_digest(ByteView signing_input);

Bytes32 host_proof_digest(const HostProof& proof);
Bytes32 agent_challenge_digest(const AgentChallenge& challenge);
Bytes32 control_proof_digest(const ControlProof& proof);

// SHA-256 of the challenge's signing input followed by its signature: binds a ControlProof to
// one exact signed challenge.
Bytes32 signed_agent_challenge_sha256(const AgentChallenge& challenge);

// 64 bytes, 0 < r < n, 0 < s <= n/2 (low S).
bool is_canonical_signature(ByteView signature) noexcept;

// False unless the key is 65 bytes beginning with 0x04, the digest is 32 bytes and the
// signature is canonical; then the ECDSA P-256 check itself. Never throws.
bool verify_p256_signature(ByteView public_key, ByteView digest, ByteView signature) noexcept;

constexpr bool is_valid_capability_mask(std::uint64_t mask) noexcept {
    return (mask & 1U) != 0 && mask < 32;
}

// Capability bit a relayed message type needs under a lease; 0 when it needs none.
std::uint64_t message_capability(protocol::MessageType type) noexcept;
inline std::uint64_t message_capability(std::uint16_t type) noexcept {
    return message_capability(static_cast<protocol::MessageType>(type));
}

}  // namespace brenmarlow::authorization
