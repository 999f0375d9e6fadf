/*
 * Keeps a table of file-transfer routes, keyed by host device id and transfer id, so viewer file
 * messages and host acknowledgements only flow along a transfer that a viewer opened. A viewer's
 * file_start creates a route in phase 0 with a fresh token. Chunks pass only in phase 0, and
 * file_complete or file_cancel move the route to phase 1 or 2. Host acks must fit the route's
 * phase; a terminal ack marks the route closing and counts a pending send. Snapshots let later
 * ticket, finish and rollback calls touch only the route version they saw, always under
 * file_routes_mutex.
 */
#include <chrono>
#include <mutex>
#include <string>

#include "protocol/file_transfer.h"
#include "server/connection/relay_log.h"
#include "server/core/relay_failures.h"
#include "server/frame_routing.h"
#include "server/routing/routing_tables.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

using file_transfer::FileStatus;
using protocol::MessageType;

constexpr std::int64_t nanoseconds_per_ms = 1000000;

// Picks the reason reported when decoding or routing a file message throws in relay_file_message;
// any type outside the four file messages gets the generic reason.
std::string_view invalid_reason(std::uint16_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::file_start:
            return "file_start_invalid";
        case MessageType::file_chunk:
            return "file_chunk_invalid";
        case MessageType::file_complete:
            return "file_complete_invalid";
        case MessageType::file_cancel:
            return "file_cancel_invalid";
        default:
            return "file_message_invalid";
    }
}

// Compares identity only; phase is left out so rollback_created_file_route can apply its own phase
// test, while matching_route adds the phase comparison.
bool same_route(const FileRoute& route, const FileRouteSnapshot& snapshot) {
    return route.route_token == snapshot.route_token &&
           route.host_session_id == snapshot.host_session_id &&
           route.viewer_session_id == snapshot.viewer_session_id;
}

// The table entry that the snapshot still describes, phase included; the caller holds
// file_routes_mutex.
FileRoute* matching_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot) {
    // A route re-created under the same key gets a new token, and a complete or cancel changes its
    // phase, so a snapshot taken earlier yields null here instead of reaching the newer entry.
    auto at = routing_tables.file_transfer_routes.find(snapshot.key);
    if (at == routing_tables.file_transfer_routes.end() || !same_route(at->second, snapshot) ||
        at->second.phase != snapshot.phase) {
        return nullptr;
    }
    return &at->second;
}

FileRouteSnapshot snapshot_of(const std::string& key, const FileRoute& route) {
    return {key, route.route_token, route.host_session_id, route.viewer_session_id, route.phase};
}

// The reason goes into the reply, not decision.reason; act_on_refused_file_decision reads an empty
// reason as "send this file-start status back as a file_ack".
void reject_start(FileRouteDecision& decision, const file_transfer::FileStart& start,
                  std::string_view reason) {
    decision.forward = false;
    decision.reply =
        FileStatus{start.id, "file-start", "rejected", 0, 0, start.name, std::string(reason)};
}

// The route table part of relay_file_message; the caller holds file_routes_mutex.
void route_file_message(RoutingTables& routing_tables, const ServerOptions& options,
                        const ClientSession& viewer, const ClientSession& host,
                        const std::string& key, const file_transfer::FileStart* start,
                        std::int64_t now, FileRouteDecision& decision) {
    FileRouteTable& routes = routing_tables.file_transfer_routes;
    auto existing = routes.find(key);
    // file_start path: refuse a duplicate id on the same host connection, enforce the per-viewer
    // limit, then create or overwrite the entry.
    if (start) {
        // An entry left by an earlier connection of the host device does not count; it is
        // overwritten below.
        if (existing != routes.end() && existing->second.host_session_id == host.session_id) {
            reject_start(decision, *start, "duplicate_transfer_id");
            return;
        }
        // Counts every route held by this viewer connection, whatever its phase or closing flag.
        // For example, with a limit of 4, a start arriving while three are open proceeds, and one
        // arriving while four are open is rejected.
        std::uint64_t open = 0;
        for (const auto& [route_key, route] : routes) {
            if (route.viewer_device_id == viewer.device_id &&
                route.viewer_session_id == viewer.session_id) {
                ++open;
            }
        }
        if (open >= options.max_active_file_transfers_per_viewer) {
            reject_start(decision, *start, "too_many_active_transfers");
            return;
        }
        // A zero counter is refused instead of issued, so this path never hands out token 0. The
        // refusal sets reason rather than a reply, so the viewer gets a session error, not a
        // file-start status.
        if (routing_tables.next_file_route_token == 0) {
            decision.forward = false;
            decision.reason = "file_route_token_exhausted";
            return;
        }
        // The counter is post-incremented so each start gets a different token, which is what
        // makes snapshots of an overwritten entry stop matching.
        FileRoute route{routing_tables.next_file_route_token++,
                        host.session_id,
                        viewer.device_id,
                        viewer.session_id,
                        0,
                        0,
                        now,
                        false};
        if (existing != routes.end()) {
            existing->second = std::move(route);
        } else {
            existing = routes.emplace(key, std::move(route)).first;
        }
        // created lets FileRouteRollback erase this new entry if the frame never reaches the host.
        decision.route = snapshot_of(key, existing->second);
        decision.created = decision.route;
        return;
    }

    // Any other file message needs a route opened by this same viewer connection towards this same
    // host connection. A route marked closing by a terminal host ack also refuses further viewer
    // messages.
    if (existing == routes.end() || existing->second.host_session_id != host.session_id ||
        existing->second.viewer_device_id != viewer.device_id ||
        existing->second.viewer_session_id != viewer.session_id || existing->second.closing) {
        decision.forward = false;
        decision.reason = "file_route_not_found";
        return;
    }
    FileRoute& route = existing->second;
    // Once complete or cancel has been sent, the route leaves phase 0 and every later viewer
    // message on it is refused.
    if (route.phase != 0) {
        decision.forward = false;
        decision.reason = "file_route_phase_invalid";
        return;
    }
    // A chunk leaves the phase unchanged, complete sets 1 and cancel sets 2; the phase decides
    // which host acks file_ack_matches_phase accepts.
    if (decision.message_type == static_cast<std::uint16_t>(MessageType::file_complete)) {
        route.phase = 1;
    } else if (decision.message_type == static_cast<std::uint16_t>(MessageType::file_cancel)) {
        route.phase = 2;
    }
    decision.route = snapshot_of(key, route);
    // transition is set only when the phase moved, so a failed send of complete or cancel can put
    // the route back to phase 0.
    if (route.phase != 0) {
        decision.transition = decision.route;
    }
    route.last_activity = now;
}

// Decodes just far enough to get the transfer id; for file_start the decoded start is kept for
// route_file_message. Anything thrown here is caught in relay_file_message.
std::string transfer_id_of(const protocol::Frame& frame,
                           std::optional<file_transfer::FileStart>& start) {
    switch (frame.message_type()) {
        case MessageType::file_start:
            start = file_transfer::decode_file_start(frame.payload);
            return start->id;
        case MessageType::file_chunk:
            return file_transfer::decode_file_chunk(frame.payload).id;
        case MessageType::file_complete:
            return file_transfer::decode_file_complete(frame.payload).id;
        case MessageType::file_cancel:
            return file_transfer::decode_file_cancel(frame.payload).id;
        default:
            return {};
    }
}

// Only source_replaced is told apart; every other result gets the destination wording.
std::string_view boundary_reason(RouteSendResult result) {
    return result == RouteSendResult::source_replaced
               ? " reason=source_session_replaced_at_send_boundary"
               : " reason=destination_session_replaced_at_send_boundary";
}

// Releases the pending send of a resolved acknowledgement that did not reach its viewer.
class FileAckCleanup {
  public:
    // route is held by reference, so the FileAckRoute must outlive the guard; both callers declare
    // it before the guard.
    FileAckCleanup(RoutingTables& routing_tables, RelayFailures& failures, const char* component,
                   const FileAckRoute& route, SessionPtr session)
        : routing_tables_(routing_tables),
          failures_(failures),
          component_(component),
          route_(route),
          session_(std::move(session)) {}
    // While armed, releases the pending send counted in resolve_file_ack_route without erasing,
    // and clears closing when the ack was terminal, so a later ack can resolve the route again.
    // Exceptions go to failures_ because a destructor must not throw.
    ~FileAckCleanup() {
        if (!armed_) {
            return;
        }
        try {
            finish_file_ack_route(routing_tables_, route_.route, false, route_.terminal);
        } catch (...) {
            failures_.stop_after_background_failure(component_, session_, std::current_exception());
        }
    }
    FileAckCleanup(const FileAckCleanup&) = delete;
    FileAckCleanup& operator=(const FileAckCleanup&) = delete;
    void disarm() noexcept { armed_ = false; }

  private:
    RoutingTables& routing_tables_;
    RelayFailures& failures_;
    const char* component_;
    const FileAckRoute& route_;
    SessionPtr session_;
    bool armed_ = true;
};

}  // namespace

// Monotonic steady_clock time in nanoseconds, so route idle ages are not affected by wall-clock
// changes.
std::int64_t file_route_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A refused file-start or file-chunk ack ends the transfer, so resolve_file_ack_route treats it as
// terminal even in phase 0.
bool is_file_ack_rejection(const FileStatus& status) {
    return (status.message == "file-start" || status.message == "file-chunk") &&
           (status.status == "rejected" || status.status == "failed" || status.status == "ignored");
}

// Phase 0 takes start and chunk acks. Phase 1 takes only file-complete with completed or a
// refusal. Any other phase (2 after a cancel) takes only file-cancel with cancelled or a refusal.
// An ack that fits none of these is dropped by the caller.
bool file_ack_matches_phase(std::uint32_t phase, const FileStatus& status) {
    const bool refused =
        status.status == "rejected" || status.status == "failed" || status.status == "ignored";
    switch (phase) {
        case 0:
            return (status.message == "file-start" && status.status == "accepted") ||
                   (status.message == "file-chunk" && status.status == "progress") ||
                   is_file_ack_rejection(status);
        case 1:
            return status.message == "file-complete" && (status.status == "completed" || refused);
        default:
            return status.message == "file-cancel" && (status.status == "cancelled" || refused);
    }
}

void prune_idle_file_routes(RoutingTables& routing_tables, const ServerOptions& options,
                            std::int64_t now_ns) {
    // The millisecond option is widened to int64 before multiplying. For example, 30000 ms gives
    // 30,000,000,000 ns, so a route last active 35 s before now_ns is erased.
    const std::int64_t idle_ns =
        static_cast<std::int64_t>(options.file_transfer_route_idle_timeout_ms) * nanoseconds_per_ms;
    FileRouteTable& routes = routing_tables.file_transfer_routes;
    for (auto at = routes.begin(); at != routes.end();) {
        const FileRoute& route = at->second;
        // Routes with sends in flight are never pruned. Callers read now_ns before taking the
        // mutex, so another thread may have stored a later last_activity; the <= test skips such
        // routes instead of computing a negative age.
        if (route.pending_sends == 0 && route.last_activity <= now_ns &&
            now_ns - route.last_activity > idle_ns) {
            at = routes.erase(at);
        } else {
            ++at;
        }
    }
}

FileRouteDecision FrameRouter::relay_file_message(const SessionPtr& viewer, const SessionPtr& host,
                                                  const protocol::Frame& frame) {
    FileRouteDecision decision;
    decision.message_type = frame.type;
    if (!is_file_transfer_message(frame.type)) {
        decision.forward = false;
        decision.reason = "file_message_invalid";
        return decision;
    }
    try {
        std::optional<file_transfer::FileStart> start;
        std::string transfer_id = transfer_id_of(frame, start);
        const std::string key = join_lines(host->device_id, transfer_id);
        const std::int64_t now = file_route_clock_ns();
        // Decoding and the clock read happen before locking. Pruning first clears an idle entry
        // under the same key before the duplicate and limit checks.
        std::lock_guard lock(routing_tables_.file_routes_mutex);
        prune_idle_file_routes(routing_tables_, options_, now);
        route_file_message(routing_tables_, options_, *viewer, *host, key,
                           start ? &*start : nullptr, now, decision);
    } catch (const std::exception& error) {
        // Drops any partial result, so the caller sees only a refusal with the per-type reason;
        // leaving the try block has already released the lock.
        decision = FileRouteDecision{};
        decision.message_type = frame.type;
        decision.forward = false;
        decision.reason = std::string(invalid_reason(frame.type));
        log_.log_error("relay skipped file-ack route viewer=" + escape_log_text(viewer->device_id) +
                       " host=" + escape_log_text(host->device_id) + " reason=" + decision.reason +
                       ": " + escape_log_text(error.what()));
    }
    return decision;
}

void FrameRouter::act_on_refused_file_decision(const SessionPtr& viewer, const SessionPtr& host,
                                               const FileRouteDecision& decision) {
    const std::string viewer_device = escape_log_text(viewer->device_id);
    const std::string host_device = escape_log_text(host->device_id);
    // An empty reason means reject_start filled reply. That status goes back to the viewer as a
    // file_ack, and a viewer that cannot take it is closed; other refusals go out as a session
    // error.
    if (decision.reason.empty()) {
        protocol::Frame ack{static_cast<std::uint16_t>(MessageType::file_ack),
                            file_transfer::encode_file_status(decision.reply)};
        if (!boundary_.send_on_route(viewer, ack)) {
            boundary_.close_session(viewer);
            return;
        }
        log_.log_error("relay rejected file-start viewer=" + viewer_device +
                       " host=" + host_device + " id=" + escape_log_text(decision.reply.id) +
                       " reason=" + decision.reply.reason);
        return;
    }
    log_.log_error(
        "relay rejected " +
        std::string(file_transfer::file_message_name(decision.message_type).value_or("unknown")) +
        " viewer=" + viewer_device + " host=" + host_device + " reason=" + decision.reason);
    boundary_.send_error_to_session(*viewer, decision.reason);
}

// Runs at most once, because armed_ is cleared before any work. A created route is removed before
// a transition is undone. Since the method is noexcept, failures are passed to the failure handler
// instead of thrown.
void FileRouteRollback::run() noexcept {
    if (!armed_) {
        return;
    }
    armed_ = false;
    if (!decision_) {
        return;
    }
    try {
        if (decision_->created) {
            rollback_created_file_route(router_.routing_tables_, *decision_->created);
        }
        if (decision_->transition) {
            rollback_file_route_transition(router_.routing_tables_, *decision_->transition);
        }
    } catch (...) {
        router_.failures_.stop_after_background_failure("file_ack_terminal_transition_rollback",
                                                        session_, std::current_exception());
    }
}

std::optional<FileAckRoute> FrameRouter::resolve_file_ack_route(const SessionPtr& host,
                                                                const FileStatus& status) {
    // Same key shape as relay_file_message, so the ack finds the route opened by the start with
    // the same id on this host device.
    const std::string key = join_lines(host->device_id, status.id);
    const std::int64_t now = file_route_clock_ns();
    FileAckRoute resolved;
    std::string viewer_device_id;
    {
        std::lock_guard lock(routing_tables_.file_routes_mutex);
        prune_idle_file_routes(routing_tables_, options_, now);
        auto at = routing_tables_.file_transfer_routes.find(key);
        if (at == routing_tables_.file_transfer_routes.end()) {
            return std::nullopt;
        }
        FileRoute& route = at->second;
        if (route.host_session_id != host->session_id || route.closing ||
            !file_ack_matches_phase(route.phase, status)) {
            return std::nullopt;
        }
        resolved.route = snapshot_of(key, route);
        viewer_device_id = route.viewer_device_id;
        // Any ack in phase 1 or 2, or a refusal in phase 0, ends the transfer. closing then blocks
        // viewer messages and repeated acks until finish_file_ack_route erases or reopens the
        // route.
        resolved.terminal = route.phase != 0 || is_file_ack_rejection(status);
        if (resolved.terminal) {
            route.closing = true;
        }
        route.last_activity = now;
        // The pending send keeps prune_idle_file_routes from erasing the route while the ack is
        // delivered outside the lock.
        ++route.pending_sends;
    }
    // Guards the pending send while sessions_mutex is taken; the two mutexes are never held
    // together here.
    FileAckCleanup cleanup(routing_tables_, failures_, "file_ack_route_resolution_cleanup",
                           resolved, host);
    {
        std::lock_guard lock(session_tables_.sessions_mutex);
        auto at = session_tables_.published_viewers.find(viewer_device_id);
        // The viewer must still be the connection that opened the route, and it must still target
        // this host.
        if (at != session_tables_.published_viewers.end() &&
            at->second->session_id == resolved.route.viewer_session_id &&
            at->second->target_device_id == host->device_id) {
            resolved.viewer = at->second;
        }
    }
    // From here the pending send belongs to the caller, whose own cleanup or finish_file_ack_route
    // releases it. When no viewer was found, the entry is erased outright instead.
    cleanup.disarm();
    if (!resolved.viewer) {
        // The viewer that started the transfer is gone; nobody can finish it any more.
        erase_file_route(routing_tables_, resolved.route);
        return std::nullopt;
    }
    return resolved;
}

bool FrameRouter::relay_file_ack(const SessionPtr& host, const protocol::Frame& frame) {
    const std::string host_device = escape_log_text(host->device_id);
    FileStatus status;
    try {
        // An undecodable payload is logged and dropped, and true keeps the host connection going.
        status = file_transfer::decode_file_status(frame.payload);
    } catch (const std::exception& error) {
        log_.log_error("relay rejected file-ack host=" + host_device +
                       " reason=invalid_file_ack: " + escape_log_text(error.what()));
        return true;
    }
    std::optional<FileAckRoute> resolved = resolve_file_ack_route(host, status);
    if (!resolved) {
        log_.log_error("relay dropped file-ack host=" + host_device + " id=" +
                       escape_log_text(status.id) + " status=" + escape_log_text(status.status) +
                       " reason=file_ack_route_or_phase_mismatch");
        return true;
    }
    // If the send does not complete, the destructor releases the pending send and reopens a
    // closing route.
    FileAckCleanup cleanup(routing_tables_, failures_, "file_ack_send_cleanup", *resolved, host);
    const SessionPtr& viewer = resolved->viewer;
    RouteSendResult result =
        boundary_.send_non_video_on_route(host, viewer, frame, is_host_route(*host, *viewer));
    switch (result) {
        case RouteSendResult::sent:
            // A delivered terminal ack erases the route; any other delivered ack only releases its
            // pending send.
            finish_file_ack_route(routing_tables_, resolved->route, resolved->terminal, false);
            cleanup.disarm();
            log_.log_info("relayed file-ack host=" + host_device + " viewer=" +
                          escape_log_text(viewer->device_id) + " id=" + escape_log_text(status.id) +
                          " status=" + escape_log_text(status.status) +
                          " bytes=" + std::to_string(frame.payload.size()));
            return true;
        case RouteSendResult::send_failed:
            // The viewer could not take the ack, so its connection is closed; cleanup still
            // releases the pending send.
            boundary_.close_session(viewer);
            return true;
        default:
            log_.log_error("relay rejected file-ack host=" + host_device +
                           " viewer=" + escape_log_text(viewer->device_id) + " id=" +
                           escape_log_text(status.id) + std::string(boundary_reason(result)));
            // Only a replaced host returns false; a replaced viewer leaves the host connection in
            // use.
            return result != RouteSendResult::source_replaced;
    }
}

// Drops every route owned by this exact connection, ignoring pending sends; roles other than host
// and viewer own no routes.
void remove_session_file_routes(RoutingTables& routing_tables, const ClientSession& session) {
    const bool host = session.role == ConnectionRole::host;
    const bool viewer = session.role == ConnectionRole::viewer;
    if (!host && !viewer) {
        return;
    }
    std::lock_guard lock(routing_tables.file_routes_mutex);
    FileRouteTable& routes = routing_tables.file_transfer_routes;
    for (auto at = routes.begin(); at != routes.end();) {
        const FileRoute& route = at->second;
        bool owned = false;
        if (host) {
            // The host device id is the key's text up to its first newline. The session id check
            // keeps routes of a newer connection from the same device.
            std::string_view key = at->first;
            owned = key.substr(0, key.find('\n')) == session.device_id &&
                    route.host_session_id == session.session_id;
        } else {
            owned = route.viewer_device_id == session.device_id &&
                    route.viewer_session_id == session.session_id;
        }
        at = owned ? routes.erase(at) : std::next(at);
    }
}

// Counts a send in flight only if the route is still the exact version in the snapshot, phase
// included; false means the route has been replaced, has moved phase or is gone.
bool acquire_file_route_ticket(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot) {
    std::lock_guard lock(routing_tables.file_routes_mutex);
    FileRoute* route = matching_route(routing_tables, snapshot);
    if (!route) {
        return false;
    }
    ++route->pending_sends;
    return true;
}

// Never lowers the count below zero, and ignores a route that was replaced or changed phase.
void release_file_route_ticket(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot) {
    std::lock_guard lock(routing_tables.file_routes_mutex);
    if (FileRoute* route = matching_route(routing_tables, snapshot);
        route && route->pending_sends > 0) {
        --route->pending_sends;
    }
}

// Releases the pending send taken in resolve_file_ack_route. Then it either erases the route for a
// delivered terminal ack or, when clear_closing is set, reopens it; erase wins if both are set.
void finish_file_ack_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot,
                           bool erase, bool clear_closing) {
    std::lock_guard lock(routing_tables.file_routes_mutex);
    FileRoute* route = matching_route(routing_tables, snapshot);
    if (!route) {
        return;
    }
    if (route->pending_sends > 0) {
        --route->pending_sends;
    }
    if (erase) {
        routing_tables.file_transfer_routes.erase(
            routing_tables.file_transfer_routes.find(snapshot.key));
    } else if (clear_closing) {
        route->closing = false;
    }
}

// Only the snapshot's exact version is erased, so a newer route under the same key survives.
void erase_file_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot) {
    std::lock_guard lock(routing_tables.file_routes_mutex);
    if (matching_route(routing_tables, snapshot)) {
        routing_tables.file_transfer_routes.erase(
            routing_tables.file_transfer_routes.find(snapshot.key));
    }
}

// Undoes a file_start whose frame was not sent; it is skipped once the route has left phase 0 or
// been replaced.
void rollback_created_file_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot) {
    std::lock_guard lock(routing_tables.file_routes_mutex);
    auto at = routing_tables.file_transfer_routes.find(snapshot.key);
    if (at != routing_tables.file_transfer_routes.end() && same_route(at->second, snapshot) &&
        at->second.phase == 0) {
        routing_tables.file_transfer_routes.erase(at);
    }
}

// Undoes a complete or cancel that was not sent. The snapshot holds the new phase, so the route is
// reset to 0 only if nothing changed it since.
void rollback_file_route_transition(RoutingTables& routing_tables,
                                    const FileRouteSnapshot& snapshot) {
    std::lock_guard lock(routing_tables.file_routes_mutex);
    if (FileRoute* route = matching_route(routing_tables, snapshot)) {
        route->phase = 0;
    }
}

}  // namespace brenmarlow::server
