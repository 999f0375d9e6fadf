/*
 * Relays stream signals between a viewer and its target host and switches the viewer's video
 * between the relayed path and a direct path. Viewer-to-host signals are checked against the
 * published tables under the target device's stream_signal_mutex. The webrtc-* actions then run a
 * two-step switch. begin_direct_video_transition validates the signal and, when the path really
 * changes, resets the viewer's video queue under a new publication id. After in-flight video
 * handoffs drain, commit_direct_video_transition rechecks that id and records the path. Forwarded
 * signals are re-encoded with the tables' device ids and sent through the send boundary.
 */
#include <mutex>
#include <string>

#include "server/connection/relay_log.h"
#include "server/frame_routing.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

enum class SignalOutcome {
    forward,
    viewer_not_current,
    host_offline,
    host_mismatch,
    viewer_mismatch,
    not_accepted,
};

// Zero stays reserved for "no switch", so the largest value wraps to 1.
std::uint64_t next_nonzero(std::uint64_t value) { return value + 1 == 0 ? 1 : value + 1; }

// Frames already handed to the viewer's sender finish before a switch commits.
void wait_video_handoffs(ClientSession& viewer) {
    // This takes video_handoff_mutex itself, so the caller must not hold it.
    // relay_stream_signal_to_host calls it with only stream_signal_mutex held.
    std::unique_lock lock(viewer.video_handoff_mutex);
    viewer.video_handoff_idle.wait(lock, [&] { return viewer.video_handoffs_in_flight == 0; });
}

bool is_published(const PublishedSessions& sessions, const ClientSession& session) {
    auto at = sessions.find(session.device_id);
    // The pointer is compared, not just the device id, so a session replaced under the same device
    // id reads as not published.
    return at != sessions.end() && at->second.get() == &session;
}

protocol::Frame stream_signal_frame(const protocol::StreamSignal& signal, std::string_view host,
                                    std::string_view viewer) {
    // The ids passed in come from the published sessions, not from the host or viewer named in the
    // signal.
    return protocol::make_frame(protocol::MessageType::stream_signal,
                                protocol::encode_stream_signal(signal.action, host, viewer,
                                                               signal.signal_id, signal.payload));
}

std::string_view boundary_reason(RouteSendResult result) {
    // This is reached only for source_replaced or destination_replaced. Anything other than
    // source_replaced is reported as the destination's.
    return result == RouteSendResult::source_replaced
               ? " reason=source_session_replaced_at_send_boundary"
               : " reason=destination_session_replaced_at_send_boundary";
}

}  // namespace

// Any other action is an ordinary signal and leaves the viewer's video path alone.
std::optional<DirectVideoTransition> direct_video_transition_of(std::string_view action) {
    if (action == "webrtc-active") return DirectVideoTransition::active;
    if (action == "webrtc-negotiating") return DirectVideoTransition::negotiating;
    if (action == "webrtc-fallback") return DirectVideoTransition::fallback;
    return std::nullopt;
}

SignalViewer find_signal_viewer(SessionTables& session_tables, const ClientSession& host,
                                const std::string& viewer_device_id) {
    if (host.device_id.empty() || viewer_device_id.empty()) {
        return {};
    }
    std::lock_guard lock(session_tables.sessions_mutex);
    SignalViewer found;
    found.host_current = is_published(session_tables.published_hosts, host);
    // A viewer is looked up only while this host session is published. It is kept only if it
    // targets this host's device.
    if (found.host_current) {
        SessionPtr viewer =
            find_published_session(session_tables.published_viewers, viewer_device_id);
        if (viewer && viewer->target_device_id == host.device_id) {
            found.viewer = std::move(viewer);
        }
    }
    return found;
}

SessionPtr find_published_viewer(SessionTables& session_tables, const std::string& host_device_id,
                                 const std::string& viewer_device_id,
                                 const std::string& viewer_session_id) {
    // The session id must match as well, so a reconnected viewer with a new session id is not
    // returned.
    if (host_device_id.empty() || viewer_device_id.empty() || viewer_session_id.empty()) {
        return nullptr;
    }
    std::lock_guard lock(session_tables.sessions_mutex);
    SessionPtr viewer = find_published_session(session_tables.published_viewers, viewer_device_id);
    if (viewer && viewer->target_device_id == host_device_id &&
        viewer->session_id == viewer_session_id) {
        return viewer;
    }
    return nullptr;
}

DirectVideoSwitch begin_direct_video_transition(ClientSession& viewer, const ClientSession& host,
                                                DirectVideoTransition kind,
                                                std::string_view signal_id) {
    std::lock_guard lock(viewer.video_mutex);
    // Without video from this host session there is no path to switch. Only fallback is accepted,
    // with switch id 0, so nothing is reset or committed.
    if (viewer.video_source_session_id != host.session_id) {
        return {kind == DirectVideoTransition::fallback, 0};
    }
    const bool path_of_signal = viewer.direct_video_session_id == host.session_id &&
                                viewer.direct_video_signal_id == signal_id;
    switch (kind) {
        case DirectVideoTransition::active:
        case DirectVideoTransition::negotiating:
            // Both active and negotiating need the offer recorded earlier from this host session
            // with this signal id.
            if (viewer.direct_video_offer_session_id != host.session_id ||
                viewer.direct_video_offer_signal_id != signal_id) {
                return {false, 0};
            }
            // These no-op cases return accepted with switch id 0: negotiating while already
            // relayed, active on the path it already uses, and fallback from a path this signal
            // does not own.
            if (kind == DirectVideoTransition::negotiating &&
                viewer.direct_video_session_id.empty()) {
                return {true, 0};
            }
            if (kind == DirectVideoTransition::active && path_of_signal) {
                return {true, 0};
            }
            break;
        case DirectVideoTransition::fallback:
            if (!path_of_signal) {
                return {true, 0};
            }
            break;
    }
    // Start over from the queue's state at connection, under a new publication id, so that no
    // frame of either path is mixed into the other.
    viewer.publication_id = next_nonzero(viewer.publication_id);
    // Only three cases reach this reset: active moving to a new path, negotiating while a direct
    // path exists, and fallback from this signal's path. The new publication id becomes the switch
    // id, and the pending flag stays set until commit.
    viewer.video_queue_generation = next_nonzero(viewer.video_queue_generation);
    viewer.video_transition_pending = true;
    viewer.video_queue.clear();
    viewer.video_queue_bytes = 0;
    viewer.video_queue_epoch = 0;
    viewer.video_waiting_for_keyframe = true;
    viewer.video_gop_drop_reported = false;
    return {true, viewer.publication_id};
}

bool commit_direct_video_transition(ClientSession& viewer, const ClientSession& host,
                                    DirectVideoTransition kind, std::string_view signal_id,
                                    std::uint64_t switch_id) {
    std::lock_guard lock(viewer.video_mutex);
    // This fails if another begin has since changed publication_id, a commit already cleared the
    // pending flag, or the video source moved to another host session.
    if (viewer.publication_id != switch_id || !viewer.video_transition_pending ||
        viewer.video_source_session_id != host.session_id) {
        return false;
    }
    // Only fallback also forgets the matching offer, so a later active with that signal id is
    // refused.
    if (kind == DirectVideoTransition::active) {
        viewer.direct_video_session_id = host.session_id;
        viewer.direct_video_signal_id = std::string(signal_id);
    } else {
        viewer.direct_video_session_id.clear();
        viewer.direct_video_signal_id.clear();
        if (kind == DirectVideoTransition::fallback &&
            viewer.direct_video_offer_session_id == host.session_id &&
            viewer.direct_video_offer_signal_id == signal_id) {
            viewer.direct_video_offer_session_id.clear();
            viewer.direct_video_offer_signal_id.clear();
        }
    }
    viewer.video_transition_pending = false;
    return true;
}

bool FrameRouter::relay_stream_signal_to_host(const SessionPtr& viewer,
                                              const protocol::StreamSignal& signal) {
    ClientSession& v = *viewer;
    const std::optional<DirectVideoTransition> kind = direct_video_transition_of(signal.action);
    // Viewer-to-host signals for the same target device take this state's mutex, so two switches
    // toward one host cannot interleave between begin and commit.
    DeviceRouteStatePtr target_state =
        session_tables_.device_route_states->acquire(v.target_device_id);

    SignalOutcome outcome = SignalOutcome::forward;
    SessionPtr host;
    bool accepted = false;
    {
        std::lock_guard signal_lock(target_state->stream_signal_mutex);
        DirectVideoSwitch started;
        {
            // The lock order is stream_signal_mutex, video_handoff_mutex, sessions_mutex, then
            // video_mutex inside the begin or the offer record.
            std::lock_guard handoff_lock(v.video_handoff_mutex);
            std::lock_guard sessions_lock(session_tables_.sessions_mutex);
            if (!is_published(session_tables_.published_viewers, v)) {
                outcome = SignalOutcome::viewer_not_current;
            } else if (host = find_published_session(session_tables_.published_hosts,
                                                     v.target_device_id);
                       !host) {
                outcome = SignalOutcome::host_offline;
            } else if (!signal.host.empty() && signal.host != host->device_id) {
                outcome = SignalOutcome::host_mismatch;
            } else if (!signal.viewer.empty() && signal.viewer != v.device_id) {
                outcome = SignalOutcome::viewer_mismatch;
            } else if (kind) {
                started = begin_direct_video_transition(v, *host, *kind, signal.signal_id);
                accepted = started.accepted;
            } else {
                // An offer is remembered only while the viewer takes video from this host session.
                // Later active or negotiating signals must match it.
                if (signal.action == "offer" && !signal.signal_id.empty()) {
                    std::lock_guard video_lock(v.video_mutex);
                    if (v.video_source_session_id == host->session_id) {
                        v.direct_video_offer_session_id = host->session_id;
                        v.direct_video_offer_signal_id = signal.signal_id;
                    }
                }
                accepted = true;
            }
        }
        // Only a begin that reset the queue needs this second phase. Since the locks were dropped,
        // the viewer and the very same host pointer are checked again.
        if (started.switch_id != 0) {
            wait_video_handoffs(v);
            std::lock_guard handoff_lock(v.video_handoff_mutex);
            std::lock_guard sessions_lock(session_tables_.sessions_mutex);
            if (!is_published(session_tables_.published_viewers, v)) {
                outcome = SignalOutcome::viewer_not_current;
            } else if (find_published_session(session_tables_.published_hosts,
                                              v.target_device_id) != host) {
                accepted = false;
            } else {
                accepted = commit_direct_video_transition(v, *host, *kind, signal.signal_id,
                                                          started.switch_id);
            }
        }
    }
    // Host is non-null from here to the send, because a forward outcome always found one.
    if (outcome == SignalOutcome::forward && !accepted) {
        outcome = SignalOutcome::not_accepted;
    }

    const std::string viewer_device = escape_log_text(v.device_id);
    // Only viewer_not_current returns false. Every other refusal answers the viewer with an error
    // and returns true.
    switch (outcome) {
        case SignalOutcome::viewer_not_current:
            log_.log_error("relay rejected stream signal viewer=" + viewer_device +
                           " reason=session_replaced_before_accept");
            return false;
        case SignalOutcome::host_offline:
            boundary_.send_error_to_session(v, "stream_signal_host_offline");
            log_.log_info("stream signal pending viewer=" + viewer_device + " target=" +
                          escape_log_text(v.target_device_id) + " reason=host_not_connected");
            return true;
        case SignalOutcome::host_mismatch:
            boundary_.send_error_to_session(v, "stream_signal_host_mismatch");
            return true;
        case SignalOutcome::viewer_mismatch:
            boundary_.send_error_to_session(v, "stream_signal_viewer_mismatch");
            return true;
        case SignalOutcome::not_accepted:
            log_.log_error(
                "ignored direct-video transition host=" + escape_log_text(host->device_id) +
                " viewer=" + viewer_device + " action=" + escape_log_text(signal.action) +
                " reason=negotiation_not_bound_to_current_host_session");
            return true;
        case SignalOutcome::forward:
            break;
    }

    const std::string host_device = escape_log_text(host->device_id);
    RouteSendResult result = boundary_.send_non_video_on_route(
        viewer, host, stream_signal_frame(signal, host->device_id, v.device_id), false);
    switch (result) {
        case RouteSendResult::sent:
            log_.log_info("stream signal forwarded direction=viewer-to-host host=" + host_device +
                          " viewer=" + viewer_device + " action=" + escape_log_text(signal.action) +
                          " bytes=" + std::to_string(signal.payload.size()));
            return true;
        case RouteSendResult::send_failed:
            // A failed send closes the host, the destination, while the viewer's signal still
            // counts as handled.
            boundary_.close_session(host);
            return true;
        default:
            log_.log_error("relay rejected stream signal viewer=" + viewer_device +
                           " host=" + host_device + std::string(boundary_reason(result)));
            // A replaced source (the viewer) returns false, while a replaced host is logged and
            // returns true.
            return result != RouteSendResult::source_replaced;
    }
}

bool FrameRouter::relay_stream_signal_to_viewer(const SessionPtr& host,
                                                const protocol::StreamSignal& signal) {
    ClientSession& h = *host;
    const std::string host_device = escape_log_text(h.device_id);
    // This direction has no stream_signal_mutex and no switch. The host's own publication and the
    // viewer's target are checked under one sessions_mutex hold.
    SignalViewer found = find_signal_viewer(session_tables_, h, signal.viewer);
    if (!found.host_current) {
        log_.log_error("relay rejected stream signal host=" + host_device +
                       " reason=session_replaced_before_accept");
        return false;
    }
    if (!found.viewer) {
        boundary_.send_error_to_session(h, "stream_signal_viewer_offline");
        log_.log_info("stream signal dropped host=" + host_device +
                      " viewer=" + escape_log_text(signal.viewer) + " reason=viewer_not_connected");
        return true;
    }
    const SessionPtr& viewer = found.viewer;
    const std::string viewer_device = escape_log_text(viewer->device_id);
    RouteSendResult result = boundary_.send_non_video_on_route(
        host, viewer, stream_signal_frame(signal, h.device_id, viewer->device_id),
        is_host_route(h, *viewer));
    switch (result) {
        case RouteSendResult::sent:
            log_.log_info("stream signal forwarded direction=host-to-viewer host=" + host_device +
                          " viewer=" + viewer_device + " action=" + escape_log_text(signal.action) +
                          " bytes=" + std::to_string(signal.payload.size()));
            return true;
        case RouteSendResult::send_failed:
            // A failed send closes the viewer. Replaced sessions follow the same return rule as
            // the other direction.
            boundary_.close_session(viewer);
            return true;
        default:
            log_.log_error("relay rejected stream signal host=" + host_device +
                           " viewer=" + viewer_device + std::string(boundary_reason(result)));
            return result != RouteSendResult::source_replaced;
    }
}

}  // namespace brenmarlow::server
