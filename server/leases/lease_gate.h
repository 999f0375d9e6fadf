#pragma once
// The relay's authorization gate: the transport form fixed by the first frame, the lease
// handshakes that must precede a registration when leases are required, and the checks of a
// registration against its lease and tokens.
//
// Threading: each handshake runs on its connection's worker; an agent's answers arrive on the
// host connection's worker and reach the waiting console through the pending table
// (lease_tables.h), whose lock is never held while waiting or sending.

#include <cstdint>
#include <utility>

#include "protocol/frame.h"
#include "server/core/client_session.h"
#include "server/relay_registration.h"
#include "server/server_options.h"

namespace brenmarlow::server {

class RelayFailures;
class RelayLog;
class RelaySendBoundary;
struct LeaseTables;
struct SessionTables;

// The first frame, opened, within first_frame_timeout_ms and 65536 payload bytes; fixes the
// session's transport form.
protocol::Frame check_first_frame_encryption(const ServerOptions& options, ClientSession& session);

// One frame of a lease handshake under the session's receive security.
protocol::Frame receive_authorization_frame(const ServerOptions& options, ClientSession& session);

bool registration_matches_lease(const ServerOptions& options, const ClientSession& session,
                                const RelayRegistration& registration);

bool verify_registration_token(const ServerOptions& options, const RelayRegistration& registration);

// The lease handshakes, which answer, wait and reject: built by the relay from the parts they
// read, its send boundary and its failure reporting. Lives as long as the relay.
class LeaseGate {
  public:
    LeaseGate(SessionTables& session_tables, LeaseTables& lease_tables, RelaySendBoundary& boundary,
              RelayFailures& failures, const ServerOptions& options, RelayLog& log)
        : session_tables_(session_tables),
          lease_tables_(lease_tables),
          boundary_(boundary),
          failures_(failures),
          options_(options),
          log_(log) {}
    LeaseGate(const LeaseGate&) = delete;
    LeaseGate& operator=(const LeaseGate&) = delete;

    // The registration frame to use, and false when the connection was already rejected.
    std::pair<protocol::Frame, bool> authorize_registration(const SessionPtr& session,
                                                            protocol::Frame first);

    // Lease handshakes; false after they rejected the connection themselves.
    bool authorize_host_lease(const SessionPtr& session, const protocol::Frame& hello);
    bool authorize_control_lease(const SessionPtr& session, const protocol::Frame& hello);

    // A host's agent challenge (25) or lease acceptance (27) for a waiting control console.
    bool handle_agent_authorization_frame(const SessionPtr& host, const protocol::Frame& frame);

  private:
    SessionTables& session_tables_;
    LeaseTables& lease_tables_;
    RelaySendBoundary& boundary_;
    RelayFailures& failures_;
    const ServerOptions& options_;
    RelayLog& log_;
};

// Whole seconds of the system clock; "Relay authorization clock is invalid." below 1.
std::uint64_t relay_unix_seconds();

}  // namespace brenmarlow::server
