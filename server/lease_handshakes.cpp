/*
 * Rejects every host-lease and control-lease handshake it is handed: each of the two lease
 * functions sends a registration rejection with its own reason and returns false. An agent
 * authorization frame is only logged and refused, and no rejection is sent for it.
 */
#include "server/lease_gate.h"

namespace brenmarlow::server {

// Interim: lease handshakes refuse every connection until they are built.
bool authorize_host_lease(RelayServer::Impl& relay, const SessionPtr& session,
                          const protocol::Frame&) {
    relay.reject_registration(*session, "host_lease_invalid");
    return false;
}

bool authorize_control_lease(RelayServer::Impl& relay, const SessionPtr& session,
                             const protocol::Frame&) {
    relay.reject_registration(*session, "control_lease_invalid");
    return false;
}

bool handle_agent_authorization_frame(RelayServer::Impl& relay, const SessionPtr&,
                                      const protocol::Frame&) {
    relay.log_error("agent authorization frame rejected: Agent challenge is stale or invalid.");
    return false;
}

}  // namespace brenmarlow::server
