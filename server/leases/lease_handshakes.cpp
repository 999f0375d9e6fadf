// The host-lease handshake of a host or host-cursor connection: hello, relay challenge, proof
// signed with the device key, acceptance. Runs on the connection's own worker before the
// registration; the only shared state it touches is the generation counter and, for a cursor,
// the published host of its device under sessions_mutex.

#include <stdexcept>
#include <utility>

#include "protocol/authorization/lease_messages.h"
#include "protocol/crypto/crypto.h"
#include "server/connection/relay_log.h"
#include "server/leases/lease_checks.h"
#include "server/leases/lease_gate.h"
#include "server/routing/send_boundary.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

// 0 is never handed out, so a generation of 0 can always mean "none".
std::uint64_t next_agent_generation(SessionTables& session_tables) {
    std::uint64_t generation = session_tables.next_session_generation.fetch_add(1);
    if (generation == 0) {
        generation = session_tables.next_session_generation.fetch_add(1);
    }
    return generation;
}

// A cursor channel is the same agent connection seen twice: it shares the generation of the
// published host that holds the very same lease.
std::uint64_t host_cursor_generation(SessionTables& session_tables, const ServerOptions& options,
                                     const authorization::HostLease& lease, std::uint64_t now) {
    std::lock_guard lock(session_tables.sessions_mutex);
    auto at = session_tables.published_hosts.find(lease.device_id);
    if (at != session_tables.published_hosts.end()) {
        const ClientSession& host = *at->second;
        const bool lease_holds =
            !options.lease_required || (host.lease_accepted && host.lease_expires_at > now);
        if (lease_holds && host.host_lease_id == lease.lease_id &&
            host.lease_binding_id == lease.binding_id &&
            host.lease_account_id == lease.account_id) {
            return host.agent_connection_generation;
        }
    }
    throw std::invalid_argument("Host cursor has no matching authenticated host.");
}

}  // namespace

bool LeaseGate::authorize_host_lease(const SessionPtr& session,
                                     const protocol::Frame& hello_frame) {
    ClientSession& s = *session;
    try {
        const lease_protocol::HostHello hello =
            lease_protocol::decode_host_hello(hello_frame.payload);
        const authorization::HostLease& lease = hello.lease;
        const std::uint64_t now = relay_unix_seconds();
        check_host_lease_binding(lease, hello.device_public_key, options_.authorization_keys,
                                 options_.relay_instance_id, now);

        const std::uint64_t generation =
            hello.role == "host" ? next_agent_generation(session_tables_)
                                 : host_cursor_generation(session_tables_, options_, lease, now);

        lease_protocol::HostChallenge challenge;
        challenge.relay_connection_id = protocol::random_uuid_v4();
        challenge.host_lease_id = lease.lease_id;
        challenge.agent_connection_generation = generation;
        challenge.relay_nonce = random_nonce32();
        challenge.agent_nonce = hello.agent_nonce;
        if (!boundary_.send_on_route(
                session, protocol::make_frame(protocol::MessageType::host_challenge,
                                              lease_protocol::encode_host_challenge(challenge)))) {
            throw std::runtime_error("Could not send the host authorization challenge.");
        }

        const protocol::Frame reply = receive_authorization_frame(options_, s);
        if (reply.message_type() != protocol::MessageType::host_proof) {
            throw std::invalid_argument("Host proof message is missing or out of order.");
        }
        const authorization::HostProof proof = decode_host_proof(reply.payload);
        if (!host_proof_matches_transcript(proof, hello, challenge, options_.relay_instance_id)) {
            throw std::invalid_argument("Host proof does not match this relay connection.");
        }
        const authorization::Bytes32 digest = authorization::host_proof_digest(proof);
        if (!authorization::verify_p256_signature(hello.device_public_key, digest,
                                                  proof.signature)) {
            throw std::invalid_argument("Host proof does not match this relay connection.");
        }

        s.lease_accepted = true;
        s.lease_role = hello.role;
        s.device_id = lease.device_id;
        s.target_device_id.clear();
        s.lease_account_id = lease.account_id;
        s.lease_binding_id = lease.binding_id;
        s.host_lease_id = lease.lease_id;
        s.control_lease_id.clear();
        s.relay_connection_id = challenge.relay_connection_id;
        s.agent_connection_generation = generation;
        s.lease_capability_mask = 0;
        s.lease_expires_at = lease.expires_at;
        s.accepted_host_lease = lease;
        s.device_public_key = hello.device_public_key;

        lease_protocol::LeaseAccepted accepted;
        accepted.role = "host";
        accepted.relay_connection_id = challenge.relay_connection_id;
        accepted.host_lease_id = lease.lease_id;
        accepted.agent_connection_generation = generation;
        accepted.capability_mask = 0;
        accepted.expires_at = lease.expires_at;
        if (!boundary_.send_on_route(
                session, protocol::make_frame(protocol::MessageType::lease_accepted,
                                              lease_protocol::encode_lease_accepted(accepted)))) {
            throw std::runtime_error("Could not send host lease acceptance.");
        }
        return true;
    } catch (const std::exception& error) {
        log_.log_error("host lease authorization rejected: " + escape_log_text(error.what()));
        boundary_.reject_registration(s, "host_lease_invalid");
        return false;
    }
}

}  // namespace brenmarlow::server
