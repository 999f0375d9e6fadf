#pragma once
// JSON messages of the relay lease handshake (relay frames 20 to 27) and the JSON objects of
// the leases, proofs and challenges inside them. Every message is one compact object of at most
// 16384 bytes with exactly its listed members; byte values travel as canonical base64url. Every
// writer and reader of a statement also builds its signing input, so an invalid statement can be
// neither sent nor accepted. Pure functions; failures are std::invalid_argument.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/authorization/statements.h"
#include "protocol/crypto/crypto.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::lease_protocol {

using authorization::Bytes32;
using authorization::P256PublicKey;
using protocol::Bytes;
using protocol::ByteView;
using strict_json::Members;

inline constexpr std::uint32_t lease_message_protocol = 1;
inline constexpr std::size_t max_lease_payload_bytes = 16384;

// Frame 20, host -> relay.
struct HostHello {
    std::uint32_t protocol = lease_message_protocol;
    std::string role;  // "host" or "host-cursor"
    authorization::HostLease lease;
    P256PublicKey device_public_key{};
    Bytes32 agent_nonce{};
};

// Frame 21, relay -> host.
struct HostChallenge {
    std::uint32_t protocol = lease_message_protocol;
    std::string relay_connection_id;
    std::string host_lease_id;
    std::uint64_t agent_connection_generation = 0;
    Bytes32 relay_nonce{};
    Bytes32 agent_nonce{};  // the hello's nonce, returned
};

// Frame 22 carries the signed statement itself.
using HostProof = authorization::HostProof;

// Frame 23, control console -> relay.
struct ControlLeaseHello {
    std::uint32_t protocol = lease_message_protocol;
    std::string role;  // "viewer" or "viewer-cursor"
    std::string viewer_id;
    std::string target_device_id;
    std::uint64_t required_capability_mask = 0;
    Bytes32 control_nonce{};
    authorization::ControlLease lease;
};

// Frame 24, relay -> host.
struct AgentChallengeRequest {
    std::uint32_t protocol = lease_message_protocol;
    std::string viewer_id;
    std::string relay_connection_id;
    std::uint64_t agent_connection_generation = 0;
    Bytes32 control_nonce{};
    Bytes32 challenge{};
    authorization::ControlLease control_lease;
};

// Frame 25, host -> relay and relay -> control console.
struct AgentChallengeEnvelope {
    std::uint32_t protocol = lease_message_protocol;
    authorization::HostLease host_lease;
    P256PublicKey device_public_key{};
    authorization::AgentChallenge agent_challenge;
};

// Frame 26 carries the signed statement itself.
using ControlProof = authorization::ControlProof;

// Frame 27: relay -> host ("host"), host -> relay ("agent"), relay -> control console
// ("viewer"). With role "host" the control fields are empty and 0.
struct LeaseAccepted {
    std::uint32_t protocol = lease_message_protocol;
    std::string role;
    std::string relay_connection_id;
    std::string host_lease_id;
    std::string control_lease_id;
    std::uint64_t agent_connection_generation = 0;
    std::uint64_t capability_mask = 0;
    std::uint64_t expires_at = 0;
};

// 1 to 128 ASCII letters, digits, '-', '.', '_' or '~'.
bool is_valid_viewer_id(std::string_view id) noexcept;

// SHA-256 of a 65-byte uncompressed device key; "Device public key is not uncompressed P-256."
// for another first byte.
Bytes32 device_public_key_sha256(const P256PublicKey& key);

// Payload level: one compact JSON object of at most max_lease_payload_bytes.
Bytes encode_payload(Members&& members);
Members decode_payload(ByteView payload, std::string_view label);

// Objects nested in messages (and the proofs, which are whole messages).
Members host_lease_members(const authorization::HostLease& lease);
authorization::HostLease read_host_lease(const Members& members);
Members control_lease_members(const authorization::ControlLease& lease);
authorization::ControlLease read_control_lease(const Members& members);
Members agent_challenge_members(const authorization::AgentChallenge& challenge);
authorization::AgentChallenge read_agent_challenge(const Members& members);
Members host_proof_members(const HostProof& proof);
HostProof read_host_proof(const Members& members);
HostProof read_host_proof(ByteView payload);  // decode_payload, then the member reader
Members control_proof_members(const ControlProof& proof);
ControlProof read_control_proof(const Members& members);
ControlProof read_control_proof(ByteView payload);

// Messages.
Bytes encode_host_hello(const HostHello& hello);
HostHello decode_host_hello(ByteView payload);
Bytes encode_host_challenge(const HostChallenge& challenge);
HostChallenge decode_host_challenge(ByteView payload);
Bytes encode_control_lease_hello(const ControlLeaseHello& hello);
ControlLeaseHello decode_control_lease_hello(ByteView payload);
Bytes encode_agent_challenge_request(const AgentChallengeRequest& request);
AgentChallengeRequest decode_agent_challenge_request(ByteView payload);
Bytes encode_agent_challenge(const AgentChallengeEnvelope& envelope);
AgentChallengeEnvelope parse_agent_challenge_envelope(ByteView payload);
Bytes encode_lease_accepted(const LeaseAccepted& accepted);
LeaseAccepted decode_lease_accepted(ByteView payload);

}  // namespace brenmarlow::lease_protocol
