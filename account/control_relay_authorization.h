#pragma once
// The control console's side of the relay lease handshake: before a screen-wall connection
// registers as a viewer of an account's agent, it proves with a fresh ephemeral P-256 key and a
// control lease from the account service that the signed-in account may control that agent.
// One call per connection, on the connection's own thread; calls share only the thread-safe
// account session and the read-only release configuration.

#include <cstdint>
#include <string_view>

#include "account/account_session.h"
#include "account/http/release_config.h"
#include "protocol/authorization/lease_checks.h"
#include "protocol/authorization/lease_messages.h"
#include "protocol/net/tcp_socket.h"

namespace brenmarlow::account {

inline constexpr std::int64_t control_authorization_frame_timeout_ms = 15000;
// The relay's refusal text is outside input: kept to this many bytes after escaping.
inline constexpr std::size_t relay_refusal_text_limit = 256;

// Runs the whole exchange on `socket` (frames 23, 25, 26, 27); returns once the relay accepted
// the lease for this transcript, throws on every failure. The socket is left to the caller.
void authorize_control_relay_connection(net::TcpSocket& socket, AccountSession& session,
                                        const ReleaseConfig& release, std::string_view role,
                                        std::string_view viewer_id,
                                        std::string_view target_device_id,
                                        std::uint64_t capability_mask);

// The release configuration's two keys; "Release authorization public keys are incomplete."
// unless both are 65 bytes.
authorization::AuthorizationKeySet release_authorization_keys(const ReleaseConfig& release);

// The host lease, the agent's signed challenge and their agreement with the control lease and
// this handshake's nonce; std::invalid_argument with the first defect.
void check_agent_challenge(const lease_protocol::AgentChallengeEnvelope& envelope,
                           const authorization::ControlLease& control_lease,
                           const authorization::Bytes32& control_nonce,
                           const authorization::AuthorizationKeySet& keys,
                           std::string_view relay_instance_id, std::uint64_t server_time);

// One frame of the exchange (plaintext only, 16384 bytes, 15 s); an error frame throws
// std::runtime_error "Relay rejected the Control authorization: <escaped reason>" (or "." when
// it carries none).
protocol::Frame read_control_authorization_frame(net::TcpSocket& socket);

}  // namespace brenmarlow::account
