#pragma once
// The relay's authorization gate: the transport form fixed by the first frame, the lease
// handshakes that must precede a registration when leases are required, and the checks of a
// registration against its lease and tokens.

#include <utility>

#include "protocol/frame.h"
#include "server/core/relay_impl.h"
#include "server/relay_registration.h"

namespace brenmarlow::server {

// The first frame, opened, within first_frame_timeout_ms and 65536 payload bytes; fixes the
// session's transport form.
protocol::Frame check_first_frame_encryption(const ServerOptions& options, ClientSession& session);

// One frame of a lease handshake under the session's receive security.
protocol::Frame receive_authorization_frame(const ServerOptions& options, ClientSession& session);

// The registration frame to use, and false when the connection was already rejected.
std::pair<protocol::Frame, bool> authorize_registration(RelayServer::Impl& relay,
                                                        const SessionPtr& session,
                                                        protocol::Frame first);

bool registration_matches_lease(const ServerOptions& options, const ClientSession& session,
                                const RelayRegistration& registration);

bool verify_registration_token(const ServerOptions& options, const RelayRegistration& registration);

// Lease handshakes; false after they rejected the connection themselves.
bool authorize_host_lease(RelayServer::Impl& relay, const SessionPtr& session,
                          const protocol::Frame& hello);
bool authorize_control_lease(RelayServer::Impl& relay, const SessionPtr& session,
                             const protocol::Frame& hello);

// A host's agent challenge (25) or lease acceptance (27) for a waiting control console.
bool handle_agent_authorization_frame(RelayServer::Impl& relay, const SessionPtr& host,
                                      const protocol::Frame& frame);

// Whole seconds of the system clock; "Relay authorization clock is invalid." below 1.
std::uint64_t relay_unix_seconds();

}  // namespace brenmarlow::server
