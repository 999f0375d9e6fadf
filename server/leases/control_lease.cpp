// The control-lease handshake: a console's lease is checked and consumed, the leased agent's
// host connection is asked for a signed challenge, the console proves the whole exchange with
// its ephemeral key, and the agent accepts.
//
// Threading: authorize_control_lease runs on the console's worker and blocks it; the agent's
// answers arrive on the host connection's worker through handle_agent_authorization_frame. A
// PendingLeaseAuthorization links the two: its own mutex guards its flags and answer, its
// request is written before the record enters the pending table and only read afterwards.
// pending_leases_mutex guards the pending and consumed-lease tables and is never held while
// waiting or sending; sessions_mutex is taken alone and only to read a published host.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "protocol/authorization/lease_messages.h"
#include "protocol/crypto/crypto.h"
#include "server/connection/relay_log.h"
#include "server/leases/lease_checks.h"
#include "server/leases/lease_gate.h"
#include "server/leases/lease_tables.h"
#include "server/routing/send_boundary.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

using protocol::MessageType;

// The published host of the leased device, if it proved the same account and binding with a
// host lease of its own that still holds. A cursor channel never answers for the agent.
SessionPtr find_leased_agent_host(SessionTables& session_tables, const ServerOptions& options,
                                  const authorization::ControlLease& lease) {
    const std::uint64_t now = relay_unix_seconds();
    std::lock_guard lock(session_tables.sessions_mutex);
    auto at = session_tables.published_hosts.find(lease.device_id);
    if (at == session_tables.published_hosts.end()) {
        return nullptr;
    }
    const ClientSession& host = *at->second;
    // When options.lease_required is false the host's lease flag and expiry are skipped. The role,
    // account, binding and device must still match, and accepted_host_lease must still be set.
    const bool lease_holds =
        !options.lease_required || (host.lease_accepted && host.lease_expires_at > now);
    if (!lease_holds || host.lease_role != "host" || host.lease_account_id != lease.account_id ||
        host.lease_binding_id != lease.binding_id || host.device_id != lease.device_id ||
        !host.accepted_host_lease) {
        return nullptr;
    }
    // The shared pointer from the table is returned, so the session stays alive for the whole
    // handshake even if it stops being the published host; agent_still_current catches that case
    // later.
    return at->second;
}

// The very agent connection that was asked is still the published host and its lease holds.
bool agent_still_current(SessionTables& session_tables, const ClientSession& agent) {
    const std::uint64_t now = relay_unix_seconds();
    std::lock_guard lock(session_tables.sessions_mutex);
    // The host lease's expiry is compared with the current second on every call. A host lease that
    // runs out while the console is still proving itself fails the handshake even if the agent has
    // already answered.
    return is_session_current(session_tables, agent) && agent.lease_accepted &&
           agent.lease_expires_at > now;
}

// Records the lease as consumed and enters the pending record, both under one lock so that two
// consoles presenting the same lease can never both get past this point.
void consume_control_lease(LeaseTables& lease_tables, const authorization::ControlLease& lease,
                           const std::string& relay_connection_id,
                           const std::shared_ptr<PendingLeaseAuthorization>& record,
                           bool& inserted) {
    std::lock_guard lock(lease_tables.pending_leases_mutex);
    const std::uint64_t now = relay_unix_seconds();
    // An entry is kept until its lease's own expires_at and erased at or after that second.
    // Example: a lease expiring at 1000 is still listed when now is 999 and is gone on the first
    // call with now 1000.
    std::erase_if(lease_tables.consumed_control_leases,
                  [now](const auto& entry) { return entry.second <= now; });
    // The check and the emplace below share one hold of pending_leases_mutex. A lease id that is
    // already listed throws here, and the caller turns that into a rejection.
    if (lease_tables.consumed_control_leases.count(lease.lease_id) != 0) {
        throw std::invalid_argument("Control lease was already consumed.");
    }
    lease_tables.consumed_control_leases.emplace(lease.lease_id, lease.expires_at);
    // The record becomes visible to the host's worker only at this point, after the caller filled
    // in its request. take_agent_challenge therefore never reads a half-built request.
    lease_tables.pending_lease_authorizations.insert_or_assign(relay_connection_id, record);
    // The caller's cleanup was handed a pointer to this flag. If the lease was already consumed
    // and the function threw above, the flag is still false when cleanup sees it.
    inserted = true;
}

// Runs on the host's worker for an agent_challenge frame. It finds the pending record by the
// relay_connection_id the agent echoes, checks that the answer came from the asked host and fits
// the request, stores it and wakes the console.
void take_agent_challenge(LeaseTables& lease_tables, const ServerOptions& options,
                          const SessionPtr& host, const protocol::Frame& frame,
                          std::string& relay_connection_id) {
    lease_protocol::AgentChallengeEnvelope envelope =
        lease_protocol::parse_agent_challenge_envelope(frame.payload);
    // The id is copied out before any check so that, if a later step throws, the caller can still
    // find and abort the matching pending record.
    relay_connection_id = envelope.agent_challenge.relay_connection_id;
    const std::shared_ptr<PendingLeaseAuthorization> record =
        find_pending_lease_authorization(lease_tables, relay_connection_id);
    // The record's weak pointer must lead to this very host connection. An answer from another
    // connection, or for a record whose agent session no longer exists, is refused. The record's
    // request is read without its mutex because it is fixed before insertion.
    if (!record || record->agent_session.lock() != host ||
        !check_agent_challenge_envelope(*host, record->request, envelope,
                                        options.relay_instance_id)) {
        throw std::invalid_argument("Agent challenge is stale or invalid.");
    }
    {
        std::lock_guard lock(record->mutex);
        // The flags allow exactly one challenge per exchange. A repeated challenge, one that
        // follows the acceptance, or one that arrives after the console gave up is refused.
        if (record->challenge_received || record->agent_accepted || record->aborted) {
            throw std::invalid_argument("Agent challenge was repeated or out of order.");
        }
        // The envelope is stored under the record's mutex, and the console copies it out under the
        // same mutex after it wakes.
        record->answer = std::move(envelope);
        record->challenge_received = true;
    }
    // The notify comes after the lock scope ends, so the woken console can take the mutex at once.
    record->changed.notify_all();
}

// Runs on the host's worker for a lease_accepted frame. It is valid only after this exchange's
// challenge was taken and only once.
void take_agent_acceptance(LeaseTables& lease_tables, const SessionPtr& host,
                           const protocol::Frame& frame, std::string& relay_connection_id) {
    const lease_protocol::LeaseAccepted accepted =
        lease_protocol::decode_lease_accepted(frame.payload);
    relay_connection_id = accepted.relay_connection_id;
    const std::shared_ptr<PendingLeaseAuthorization> record =
        find_pending_lease_authorization(lease_tables, relay_connection_id);
    if (!record || record->agent_session.lock() != host) {
        throw std::invalid_argument("Agent lease acceptance is stale.");
    }
    const authorization::ControlLease& lease = record->request.control_lease;
    {
        std::lock_guard lock(record->mutex);
        // The agent must confirm the lease's full capability_mask, not the smaller mask the
        // console asked for. It must also repeat the host lease id, the connection generation, the
        // control lease id and the expiry, and name the role "agent".
        if (accepted.role != "agent" || !record->challenge_received || record->agent_accepted ||
            record->aborted || accepted.host_lease_id != host->host_lease_id ||
            accepted.agent_connection_generation != host->agent_connection_generation ||
            accepted.control_lease_id != lease.lease_id ||
            accepted.capability_mask != lease.capability_mask ||
            accepted.expires_at != lease.expires_at) {
            throw std::invalid_argument("Agent lease acceptance does not match the proof.");
        }
        record->agent_accepted = true;
    }
    record->changed.notify_all();
}

}  // namespace

bool LeaseGate::authorize_control_lease(const SessionPtr& session,
                                        const protocol::Frame& hello_frame) {
    ClientSession& console = *session;
    const std::string& relay_instance_id = options_.relay_instance_id;
    // The same limit is given to each of the two waits below and to the receive of the console's
    // proof.
    const std::int64_t timeout_ms = options_.first_frame_timeout_ms;
    std::shared_ptr<PendingLeaseAuthorization> record;
    bool inserted = false;
    // The cleanup is declared outside the try block so it outlives the catch. On failure, the
    // catch marks the record aborted first, and cleanup's destructor runs only when the function
    // returns.
    std::optional<PendingLeaseAuthorizationCleanup> cleanup;
    try {
        const lease_protocol::ControlLeaseHello hello =
            lease_protocol::decode_control_lease_hello(hello_frame.payload);
        const authorization::ControlLease& lease = hello.lease;
        verify_control_lease(lease, options_.authorization_keys, relay_instance_id,
                             relay_unix_seconds());
        // The required mask may only name bits the lease grants. Example: with a lease mask of
        // 0b0110, a required mask of 0b0010 gives 0 and passes, while 0b0011 leaves 0b0001 and
        // throws.
        if (hello.target_device_id != lease.device_id ||
            (hello.required_capability_mask & ~lease.capability_mask) != 0) {
            throw std::invalid_argument("Control lease target or capability is invalid.");
        }
        const SessionPtr agent = find_leased_agent_host(session_tables_, options_, lease);
        if (!agent) {
            throw std::invalid_argument("The leased Agent is not authenticated online.");
        }

        // The fresh random id keys the pending table and must be echoed by the agent's challenge,
        // by its acceptance and by the console's proof.
        const std::string relay_connection_id = protocol::random_uuid_v4();
        record = std::make_shared<PendingLeaseAuthorization>();
        record->agent_session = agent;
        record->control_session = session;
        lease_protocol::AgentChallengeRequest& request = record->request;
        request.viewer_id = hello.viewer_id;
        request.relay_connection_id = relay_connection_id;
        request.agent_connection_generation = agent->agent_connection_generation;
        request.control_nonce = hello.control_nonce;
        // The relay adds its own fresh 32-byte challenge, so an answer signed for an earlier
        // exchange cannot match this request.
        request.challenge = random_nonce32();
        request.control_lease = lease;
        // The cleanup is built before consumption, so it also covers a throw from
        // consume_control_lease; in that case the inserted flag is still false.
        cleanup.emplace(lease_tables_, failures_, &inserted, relay_connection_id, record);
        // From here on the lease counts as used, whatever happens next.
        consume_control_lease(lease_tables_, lease, relay_connection_id, record, inserted);

        if (!boundary_.send_on_route(
                agent,
                protocol::make_frame(MessageType::agent_challenge_request,
                                     lease_protocol::encode_agent_challenge_request(request)))) {
            throw std::runtime_error("Could not send challenge request to Agent.");
        }

        lease_protocol::AgentChallengeEnvelope answer;
        {
            std::unique_lock lock(record->mutex);
            wait_pending_lease_challenge(record->changed, lock, timeout_ms, *record);
            if (record->aborted || !record->challenge_received) {
                throw std::runtime_error("Agent challenge timed out or failed.");
            }
            // The answer is copied while the lock is held, and every check that follows works on
            // this copy without the lock.
            answer = record->answer;
        }
        // The envelope is checked again here, on the console's worker, against the agent session
        // as it stands now. The host may have reconnected or lost its lease while the console was
        // waiting.
        if (!agent_still_current(session_tables_, *agent) ||
            !check_agent_challenge_envelope(*agent, request, answer, relay_instance_id)) {
            throw std::invalid_argument("Agent connection changed during authorization.");
        }

        if (!boundary_.send_on_route(
                session, protocol::make_frame(MessageType::agent_challenge,
                                              lease_protocol::encode_agent_challenge(answer)))) {
            throw std::runtime_error("Could not forward Agent challenge to Control.");
        }

        // Blocks the console's worker for one frame, within the timeout and the authorization
        // payload limit.
        const protocol::Frame reply = receive_authorization_frame(options_, console);
        if (reply.message_type() != MessageType::control_proof) {
            throw std::invalid_argument("Control proof message is missing or out of order.");
        }
        const authorization::ControlProof proof = lease_protocol::read_control_proof(reply.payload);
        // The proof is checked against the exact challenge that was forwarded to the console, so a
        // console that saw a different challenge cannot pass.
        if (!control_proof_matches_transcript(proof, *agent, request, answer.agent_challenge,
                                              relay_instance_id)) {
            throw std::invalid_argument(
                "Control proof does not match the signed lease transcript.");
        }

        // What reaches the agent is the proof re-encoded from its parsed members, not the
        // console's raw payload.
        if (!boundary_.send_on_route(
                agent, protocol::make_frame(MessageType::control_proof,
                                            lease_protocol::encode_payload(
                                                lease_protocol::control_proof_members(proof))))) {
            throw std::runtime_error("Could not forward Control proof to Agent.");
        }

        {
            std::unique_lock lock(record->mutex);
            // This wait ends once take_agent_acceptance has set agent_accepted or the exchange was
            // aborted, or when the timeout passes.
            wait_pending_lease_authorization(record->changed, lock, timeout_ms, *record);
            if (record->aborted || !record->agent_accepted) {
                throw std::runtime_error("Agent proof acceptance timed out or failed.");
            }
        }
        if (!agent_still_current(session_tables_, *agent)) {
            throw std::invalid_argument("Agent connection changed before lease acceptance.");
        }

        // The session's lease fields are written only after every check has passed.
        // registration_matches_lease later compares the registration with lease_role, device_id,
        // target_device_id and lease_expires_at.
        console.lease_accepted = true;
        console.lease_role = hello.role;
        // The console's device_id becomes the viewer_id from its hello, so its registration must
        // name that id as its device.
        console.device_id = hello.viewer_id;
        console.target_device_id = lease.device_id;
        console.lease_account_id = lease.account_id;
        console.lease_binding_id = lease.binding_id;
        console.host_lease_id = agent->host_lease_id;
        console.agent_connection_generation = agent->agent_connection_generation;
        console.control_lease_id = lease.lease_id;
        console.relay_connection_id = relay_connection_id;
        // The console gets what it asked for, not everything its lease would allow.
        console.lease_capability_mask = hello.required_capability_mask;
        console.lease_expires_at = lease.expires_at;

        lease_protocol::LeaseAccepted accepted;
        // The acceptance names the role "viewer", while the session keeps hello.role, and the
        // registration is matched against hello.role.
        accepted.role = "viewer";
        accepted.relay_connection_id = relay_connection_id;
        accepted.host_lease_id = agent->host_lease_id;
        accepted.control_lease_id = lease.lease_id;
        accepted.agent_connection_generation = agent->agent_connection_generation;
        accepted.capability_mask = hello.required_capability_mask;
        accepted.expires_at = lease.expires_at;
        if (!boundary_.send_on_route(
                session, protocol::make_frame(MessageType::lease_accepted,
                                              lease_protocol::encode_lease_accepted(accepted)))) {
            throw std::runtime_error("Could not send Control lease acceptance.");
        }
        // On true, authorize_registration goes on to read the registration frame from this
        // console.
        return true;
    } catch (const std::exception& error) {
        log_.log_error("control lease authorization rejected: " + escape_log_text(error.what()));
        // A record exists only after the leased agent was found. A failure in decoding, in
        // verification or in finding the agent leaves no pending exchange to end.
        if (record) {
            mark_pending_lease_aborted(*record);
        }
        // Every failure, including a failed send, ends with the same rejection reason for the
        // console.
        boundary_.reject_registration(console, "control_lease_invalid");
        return false;
    }
}

// Runs on the host connection's worker for each authorization frame the host sends and dispatches
// on its message type.
bool LeaseGate::handle_agent_authorization_frame(const SessionPtr& host,
                                                 const protocol::Frame& frame) {
    std::string relay_connection_id;
    try {
        if (frame.message_type() == MessageType::agent_challenge) {
            take_agent_challenge(lease_tables_, options_, host, frame, relay_connection_id);
        } else if (frame.message_type() == MessageType::lease_accepted) {
            take_agent_acceptance(lease_tables_, host, frame, relay_connection_id);
        } else {
            // Any other message type throws before an id is read, so no pending record is touched.
            throw std::invalid_argument("Agent authorization message is out of order.");
        }
        return true;
    } catch (const std::exception& error) {
        log_.log_error("agent authorization frame rejected: " + escape_log_text(error.what()));
        // The console waiting on this exchange fails now instead of at its time-out.
        if (!relay_connection_id.empty()) {
            if (auto record =
                    find_pending_lease_authorization(lease_tables_, relay_connection_id)) {
                mark_pending_lease_aborted(*record);
            }
        }
        return false;
    }
}

}  // namespace brenmarlow::server
