#pragma once
// The agent authorization channel: binary "BMAI" messages between the host client and the agent
// service, the payload codecs of its three operations (both ends), and Client, the requesting
// end. The channel is an AF_UNIX SOCK_SEQPACKET socket the host inherits as descriptor 0; one
// message is one datagram of at most 4096 bytes. Codecs are pure and throw
// std::invalid_argument on malformed input.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "protocol/authorization/lease_messages.h"
#include "protocol/authorization/statements.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::agent_authorization_ipc {

using protocol::Bytes;
using protocol::ByteView;

inline constexpr std::size_t message_header_bytes = 20;
inline constexpr std::size_t max_message_bytes = 4096;
inline constexpr std::size_t max_payload_bytes = max_message_bytes - message_header_bytes;
inline constexpr std::uint16_t message_version = 1;
inline constexpr std::uint32_t max_challenge_request_bytes = 16384;

enum class Operation : std::uint16_t {
    host_authorization = 1,
    sign_host_proof = 2,
    sign_agent_challenge = 3,
    error_response = 0xFFFF,
};

// Payload of an error response.
enum class ResponseStatus : std::uint32_t {
    host_lease_unavailable = 1,
    rejected = 2,
    failed = 3,
};

// Decoded message; the operation may hold a value outside the enumerators.
struct Message {
    Operation operation = Operation::host_authorization;
    std::uint64_t request_id = 0;
    Bytes payload;
};

// The current host lease with its signature and the agent device's public key.
struct HostAuthorization {
    authorization::HostLease lease;
    authorization::P256PublicKey device_public_key{};
};

struct AgentChallengeSigningRequest {
    lease_protocol::AgentChallengeRequest request;
    authorization::AgentChallenge challenge;
};

// The agent holds no usable host lease. Its own type, so that no caller mistakes a refused or
// malformed request (std::invalid_argument, also a std::logic_error) for it.
class HostLeaseUnavailable : public std::logic_error {
  public:
    HostLeaseUnavailable();
};

Bytes encode_ipc_message(Operation operation, std::uint64_t request_id, ByteView payload);
// The whole error answer to request `request_id`: operation 0xFFFF and the status as a 4-byte
// payload.
Bytes encode_error_response(std::uint64_t request_id, ResponseStatus status);
Message decode_ipc_message(ByteView bytes);

void validate_host_authorization(const HostAuthorization& authorization);
Bytes encode_host_authorization(const HostAuthorization& authorization);
HostAuthorization decode_host_authorization(ByteView payload);

// Writers run the statement through its signing input first, so an invalid statement never
// reaches the channel; readers return only statements that pass it.
Bytes encode_host_proof_signing_request(const authorization::HostProof& proof);
authorization::HostProof decode_host_proof_signing_request(ByteView payload);

Bytes encode_agent_challenge_signing_request(const lease_protocol::AgentChallengeRequest& request,
                                             const authorization::AgentChallenge& challenge);
AgentChallengeSigningRequest decode_agent_challenge_signing_request(ByteView payload);

// Answer to operations 2 and 3: exactly 64 bytes holding a canonical signature.
authorization::P256Signature decode_signature_response(ByteView payload);

// Who may answer on the channel: root, or the process that started us. A parent pid of 0 or 1
// means we have been orphaned and names nobody.
bool is_allowed_peer(uid_t peer_uid, pid_t peer_pid, pid_t parent_pid) noexcept;

// The one check of an inherited channel: an AF_UNIX SOCK_SEQPACKET socket whose peer is
// allowed, with `parent_pid` standing for our parent. Never throws.
bool is_usable_channel(int descriptor, pid_t parent_pid) noexcept;

// The requesting end of the channel.
// Threading: request may be called from any thread; mutex_ serialises whole write-and-read
// exchanges and guards next_request_id_, so answers are never crossed between callers.
class Client {
  public:
    // Takes ownership of the descriptor on success (closed by the destructor). Throws
    // std::invalid_argument "Inherited Agent authorization IPC handle is invalid." unless it is an
    // AF_UNIX SOCK_SEQPACKET socket whose peer is allowed, with getppid() as our parent.
    explicit Client(int descriptor = 0);
    // As above with the given pid standing for our parent.
    Client(int descriptor, pid_t parent_pid);
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request and its answer. Error responses throw HostLeaseUnavailable (status 1),
    // std::invalid_argument (status 2) or std::runtime_error (others); a broken or misbehaving
    // channel throws std::runtime_error.
    Bytes request(Operation operation, ByteView payload);

  private:
    int descriptor_ = -1;
    std::mutex mutex_;
    std::uint64_t next_request_id_ = 1;
};

}  // namespace brenmarlow::agent_authorization_ipc
