/*
 * Forms the relay's send boundary: routed non-video frames are written on the destination's writer
 * only after both route ends are proven current. The two delivery helpers share one pattern. They
 * take the destination's send gate, then the route locks and the sessions mutex, check currency
 * and register the relay fence. After the locks are released they recheck closing and currency,
 * and end the fence just before the write. `send_frame_with_ticket` performs the write, optionally
 * claiming a file-route ticket, consulting `still_current` and a frame builder, and turning a
 * thrown std::exception into failed. Synchronous entry points go through `run_send_on_writer`. The
 * post_ variants queue a task and report through a callback.
 */
#include "server/routing/send_boundary.h"

#include <chrono>
#include <mutex>

#include "protocol/net/transport_security.h"
#include "server/connection/relay_log.h"
#include "server/core/relay_guards.h"
#include "server/frame_routing.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

bool is_host_side(ConnectionRole role) {
    return role == ConnectionRole::host || role == ConnectionRole::host_cursor;
}

bool is_viewer_side(ConnectionRole role) {
    return role == ConnectionRole::viewer || role == ConnectionRole::viewer_cursor;
}

// Compares pointers, not ids. A session replaced by a newer one of the same device counts as not
// published.
bool published_as(const PublishedSessions& map, const ClientSession& session) {
    auto at = map.find(session.device_id);
    return at != map.end() && at->second.get() == &session;
}

// A ticket skip means the destination is no longer wanted. Any other unexpected value counts as a
// failed send.
RouteSendResult from_ticket_result(TicketSendResult result) {
    switch (result) {
        case TicketSendResult::sent:
            return RouteSendResult::sent;
        case TicketSendResult::skipped:
            return RouteSendResult::destination_replaced;
        case TicketSendResult::failed:
        default:
            return RouteSendResult::send_failed;
    }
}

}  // namespace

// Called with the sessions mutex held by both delivery helpers. Host routes use the host-side
// currency rules. Plain viewer-to-host and host-to-viewer routes require both ends to be published
// and the viewer to target that host. Any other role pair keeps the default-constructed result.
// With leases required, only an end already current has its lease checked.
RouteEndpoints RelaySendBoundary::route_endpoints_current(const ClientSession& source,
                                                          const ClientSession& destination,
                                                          bool host_route) const {
    RouteEndpoints result;
    if (host_route) {
        result.source_current = is_host_side_session_current(session_tables_, source);
        result.destination_current =
            is_viewer_side_session_of(session_tables_, source, destination);
    } else if (source.role == ConnectionRole::viewer && destination.role == ConnectionRole::host) {
        result.source_current = published_as(session_tables_.published_viewers, source) &&
                                source.target_device_id == destination.device_id;
        result.destination_current = published_as(session_tables_.published_hosts, destination);
    } else if (source.role == ConnectionRole::host && destination.role == ConnectionRole::viewer) {
        result.source_current = published_as(session_tables_.published_hosts, source);
        result.destination_current = published_as(session_tables_.published_viewers, destination) &&
                                     destination.target_device_id == source.device_id;
    }
    if (options_.lease_required) {
        if (result.source_current) result.source_current = session_lease_holds(source);
        if (result.destination_current)
            result.destination_current = session_lease_holds(destination);
    }
    return result;
}

// Steps run in a fixed order: claim the file-route ticket, check still_current, build the frame,
// run before_write, write, then run after_send. Any step but the write can turn the send into
// skipped. The guard releases the ticket on every exit, but only if it was claimed.
TicketSendResult RelaySendBoundary::send_frame_with_ticket(const SessionPtr& destination,
                                                           const protocol::Frame& frame,
                                                           const SendOptions& send_options,
                                                           std::int64_t timeout_ms) {
    bool claimed = false;
    RelayCleanupGuard release_ticket(
        failures_, "file_route_ticket_cleanup",
        [&] {
            if (claimed)
                release_file_route_ticket(routing_tables_, *send_options.file_route_ticket);
        },
        destination);
    try {
        if (send_options.file_route_ticket) {
            if (!acquire_file_route_ticket(routing_tables_, *send_options.file_route_ticket)) {
                return TicketSendResult::skipped;
            }
            claimed = true;
        }
        if (send_options.still_current && !send_options.still_current()) {
            return TicketSendResult::skipped;
        }
        std::optional<protocol::Frame> built;
        const protocol::Frame* to_send = &frame;
        if (send_options.frame_builder) {
            send_options.frame_builder(built);
            if (!built) return TicketSendResult::skipped;
            to_send = &*built;
        }
        // A timeout below 1 ms means the relay default. For example, 0 gives
        // `options_.relay_send_timeout_ms`, and 250 gives 250.
        std::int64_t deadline_ms = timeout_ms >= 1 ? timeout_ms : options_.relay_send_timeout_ms;
        if (send_options.before_write) send_options.before_write();
        net::send_secured_frame(destination->socket, to_send->type, to_send->payload, deadline_ms,
                                destination->send_security);
        if (send_options.after_send) send_options.after_send(*to_send);
        return TicketSendResult::sent;
    } catch (const std::exception& error) {
        log_.log_error("relay send failed device=" + escape_log_text(destination->device_id) +
                       " error=" + escape_log_text(error.what()));
        return TicketSendResult::failed;
    }
}

// Makes no route or currency check: it takes the send gate and writes on the destination's writer.
// True only when the frame was sent.
bool RelaySendBoundary::send_on_route(const SessionPtr& destination, const protocol::Frame& frame) {
    auto deliver = [&] {
        protocol::RelaySendGateGuard gate =
            protocol::RelaySendGateGuard::lock(destination->send_gate);
        return from_ticket_result(send_frame_with_ticket(destination, frame, {}, 0));
    };
    return run_send_on_writer(destination, deliver, frame.payload.size()) == RouteSendResult::sent;
}

RouteSendResult RelaySendBoundary::send_non_video_on_route(const SessionPtr& source,
                                                           const SessionPtr& destination,
                                                           const protocol::Frame& frame,
                                                           const SendOptions& send_options) {
    // The same role rule as `is_host_route` in input_grants.cpp.
    bool host_route = is_host_side(source->role) && is_viewer_side(destination->role);
    return send_non_video_on_route(source, destination, frame, host_route, send_options);
}

namespace {

// The send boundary of a routed frame, run on the destination's writer: the route is checked
// under the route locks, the relay fences are held through the re-check under the send gate
// and let go right before the write, so that no publication or removal waits for a socket.
RouteSendResult deliver_non_video_on_route(RelaySendBoundary& boundary,
                                           SessionTables& session_tables, RelayFailures& failures,
                                           const SessionPtr& source, const SessionPtr& destination,
                                           const protocol::Frame& frame, bool host_route,
                                           const SendOptions& send_options) {
    // Held as shared pointers so the route states stay alive through this delivery.
    std::shared_ptr<DeviceRouteState> source_state = source->route_state;
    std::shared_ptr<DeviceRouteState> destination_state = destination->route_state;
    if (!source_state || !destination_state) {
        // A missing state on either side is reported as source_replaced.
        return RouteSendResult::source_replaced;
    }
    // The gate first: a fence is then held only while locks are taken, never while this writer
    // waits for the viewer's video sender to finish a write.
    protocol::RelaySendGateGuard gate = protocol::RelaySendGateGuard::lock(destination->send_gate);
    {
        // Host routes lock the destination's route mutex, then the source's fan-out mutex. A
        // session routed to itself locks its single route mutex once. Two different states are
        // taken together by `lock_two` and then adopted.
        std::unique_lock<RankedMutex> first, second;
        if (host_route) {
            first = std::unique_lock(destination_state->route_mutex);
            second = std::unique_lock(source_state->fanout_mutex);
        } else if (source_state == destination_state) {
            first = std::unique_lock(source_state->route_mutex);
        } else {
            lock_two(source_state->route_mutex, destination_state->route_mutex);
            first = std::unique_lock(source_state->route_mutex, std::adopt_lock);
            second = std::unique_lock(destination_state->route_mutex, std::adopt_lock);
        }
        // Taken after the route locks, so publication cannot change while both ends are checked.
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        RouteEndpoints endpoints =
            boundary.route_endpoints_current(*source, *destination, host_route);
        if (!endpoints.source_current || !endpoints.destination_current) {
            // When both ends are stale, the source is reported.
            return endpoints.source_current ? RouteSendResult::destination_replaced
                                            : RouteSendResult::source_replaced;
        }
        RelayFenceResult fence = begin_session_relay(*source, *destination);
        if (fence == RelayFenceResult::source_blocked) return RouteSendResult::source_replaced;
        if (fence == RelayFenceResult::destination_blocked) {
            return RouteSendResult::destination_replaced;
        }
    }
    // Ends the fence on every exit, including a thrown exception. A session sending to itself is
    // ended once.
    RelayCleanupGuard end_relays(
        failures, "non_video_route_ticket_cleanup",
        [&] {
            end_session_relay(*source);
            if (source != destination) end_session_relay(*destination);
        },
        destination);
    {
        // Rechecked after the route locks are released. A removal that set closing meanwhile stops
        // the send here.
        TwoLockGuard fences(source->activity_mutex, destination->activity_mutex);
        if (source->closing != 0) return RouteSendResult::source_replaced;
        if (destination->closing != 0) return RouteSendResult::destination_replaced;
    }
    {
        // Currency is checked again because publication could have changed once the locks were
        // dropped.
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        RouteEndpoints endpoints =
            boundary.route_endpoints_current(*source, *destination, host_route);
        if (!endpoints.source_current) return RouteSendResult::source_replaced;
        if (!endpoints.destination_current) return RouteSendResult::destination_replaced;
    }
    SendOptions at_write = send_options;
    // Ends the fence just before the socket write, then runs the caller's hook, so a removal
    // waiting on the fence never waits on this write.
    at_write.before_write = [&end_relays, inner = send_options.before_write] {
        end_relays.run();
        if (inner) inner();
    };
    return from_ticket_result(boundary.send_frame_with_ticket(destination, frame, at_write, 0));
}

// The same for a frame to one session that only has to be current itself.
RouteSendResult deliver_non_video_if_current(RelaySendBoundary& boundary,
                                             SessionTables& session_tables, RelayFailures& failures,
                                             const SessionPtr& session,
                                             const protocol::Frame& frame,
                                             const std::function<bool()>& still_current,
                                             const SendOptions& send_options) {
    // No route state means the session is treated as replaced.
    std::shared_ptr<DeviceRouteState> state = session->route_state;
    if (!state) {
        return RouteSendResult::destination_replaced;
    }
    protocol::RelaySendGateGuard gate = protocol::RelaySendGateGuard::lock(session->send_gate);
    {
        std::lock_guard route_lock(state->route_mutex);
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        if (!is_session_current(session_tables, *session))
            return RouteSendResult::destination_replaced;
        std::lock_guard fence_lock(session->activity_mutex);
        if (session->closing != 0) return RouteSendResult::destination_replaced;
        // The fence is raised under the same locks as the currency check, so a removal either sees
        // this relay or blocks the send.
        ++session->active_relays;
    }
    RelayCleanupGuard end_relay(
        failures, "non_video_send_ticket_cleanup", [&] { end_session_relay(*session); }, session);
    {
        std::lock_guard fence_lock(session->activity_mutex);
        if (session->closing != 0) return RouteSendResult::destination_replaced;
    }
    {
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        if (!is_session_current(session_tables, *session))
            return RouteSendResult::destination_replaced;
    }
    // Called with no lock held, because callers such as `publish_runtime_input_grant` take the
    // sessions mutex inside it.
    if (!still_current()) return RouteSendResult::destination_replaced;
    SendOptions at_write = send_options;
    at_write.before_write = [&end_relay, inner = send_options.before_write] {
        end_relay.run();
        if (inner) inner();
    };
    return from_ticket_result(boundary.send_frame_with_ticket(session, frame, at_write, 0));
}

}  // namespace

RouteSendResult RelaySendBoundary::send_non_video_on_route(const SessionPtr& source,
                                                           const SessionPtr& destination,
                                                           const protocol::Frame& frame,
                                                           bool host_route,
                                                           const SendOptions& send_options) {
    return run_send_on_writer(
        destination,
        [&] {
            return deliver_non_video_on_route(*this, session_tables_, failures_, source,
                                              destination, frame, host_route, send_options);
        },
        frame.payload.size());
}

// `finish` is shared so that both the queued task and the refused-post path can reach one
// callback. A cancelled task and a post the writer refuses both report destination_replaced.
// Sessions and the frame are captured by value so the task outlives the caller.
void RelaySendBoundary::post_non_video_on_route(const SessionPtr& source,
                                                const SessionPtr& destination,
                                                SharedOutboundFrame frame, bool host_route,
                                                SendOptions send_options,
                                                std::function<void(RouteSendResult)> on_done) {
    // Read before `frame` is moved into the task.
    const std::uint64_t bytes = frame->payload.size();
    auto finish = std::make_shared<std::function<void(RouteSendResult)>>(std::move(on_done));
    auto task = [this, source, destination, frame = std::move(frame), host_route,
                 send_options = std::move(send_options), finish](bool cancelled) {
        RouteSendResult result =
            cancelled ? RouteSendResult::destination_replaced
                      : deliver_non_video_on_route(*this, session_tables_, failures_, source,
                                                   destination, *frame, host_route, send_options);
        if (*finish) (*finish)(result);
    };
    if (!post_to_writer(destination, std::move(task), bytes, false) && *finish) {
        (*finish)(RouteSendResult::destination_replaced);
    }
}

// Same queuing as `post_non_video_on_route`, for a single session. The delivery runs with empty
// send options.
void RelaySendBoundary::post_non_video_if_current(const SessionPtr& session,
                                                  SharedOutboundFrame frame,
                                                  std::function<bool()> still_current,
                                                  std::function<void(RouteSendResult)> on_done) {
    const std::uint64_t bytes = frame->payload.size();
    auto finish = std::make_shared<std::function<void(RouteSendResult)>>(std::move(on_done));
    auto task = [this, session, frame = std::move(frame), still_current = std::move(still_current),
                 finish](bool cancelled) {
        RouteSendResult result =
            cancelled ? RouteSendResult::destination_replaced
                      : deliver_non_video_if_current(*this, session_tables_, failures_, session,
                                                     *frame, still_current, {});
        if (*finish) (*finish)(result);
    };
    if (!post_to_writer(session, std::move(task), bytes, false) && *finish) {
        (*finish)(RouteSendResult::destination_replaced);
    }
}

// An empty predicate throws up front, because `deliver_non_video_if_current` calls it
// unconditionally.
RouteSendResult RelaySendBoundary::send_non_video_if_current(
    const SessionPtr& session, const protocol::Frame& frame,
    const std::function<bool()>& still_current, const SendOptions& send_options) {
    if (!still_current) {
        throw std::bad_function_call();
    }
    return run_send_on_writer(
        session,
        [&] {
            return deliver_non_video_if_current(*this, session_tables_, failures_, session, frame,
                                                still_current, send_options);
        },
        frame.payload.size());
}

}  // namespace brenmarlow::server
