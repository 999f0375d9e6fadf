/*
 * Admits frames from a connected session and hands each to the handler for its role and type.
 * relay_frame checks that the session is still current, enforces lease state and capabilities when
 * leases are required, and decodes and cross-checks stream signals. It then refreshes the
 * registration and checks currency again before dispatching. relay_viewer_frame_to_host forwards
 * viewer input, clipboard and file messages to the paired host, routes file messages through the
 * file route table, and undoes their route changes when the send fails.
 */
#include <chrono>

#include "protocol/authorization/statements.h"
#include "protocol/control.h"
#include "protocol/media.h"
#include "server/connection/relay_log.h"
#include "server/core/relay_counters.h"
#include "server/frame_routing.h"
#include "server/leases/lease_gate.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"

namespace brenmarlow::server {
namespace {

using protocol::MessageType;

// A viewer frame whose type falls in this inclusive range is treated as an out-of-order
// authorization message and ends the registration.
bool is_lease_handshake_type(std::uint16_t type) { return type >= 20 && type <= 27; }

// Relaxed ordering is enough because the counters are independent tallies with no other data
// published through them.
void add_relayed(std::atomic<std::uint64_t>& messages, std::atomic<std::uint64_t>& bytes,
                 std::size_t size) {
    messages.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
}

// Hands a frame that passed every check to its handler, by role and type. `device` is the
// sender's escaped device id, for the log lines.
bool dispatch_admitted_frame(FrameRouter& router, VideoRelay& video, RelaySendBoundary& boundary,
                             RelayLog& log, const SessionPtr& session, protocol::Frame& frame,
                             const std::optional<protocol::StreamSignal>& signal,
                             const std::string& device) {
    ClientSession& s = *session;
    const std::uint16_t type = frame.type;
    const bool host = s.role == ConnectionRole::host;
    const bool viewer = s.role == ConnectionRole::viewer;
    const auto message = frame.message_type();
    // Successful relays are counted, not logged: the relay logs per connection and refusal.
    if ((host || s.role == ConnectionRole::host_cursor) && message == MessageType::cursor_update) {
        HostFanOutResult result =
            router.fan_out_host_frame(session, frame, HostFanOutTarget::cursor_recipients);
        if (!result.current) {
            log.log_error("relay rejected cursor host=" + device +
                          " reason=session_replaced_at_fanout_boundary");
        }
        return result.current;
    }
    // A video frame counts as handled even if it is not forwarded; only a replaced host yields
    // false.
    if (host && message == MessageType::video_frame) {
        HostVideoIntakeResult result = video.handle_host_video_frame(session, frame);
        if (!result.host_current) {
            log.log_error("relay rejected host=" + device +
                          " reason=session_replaced_after_frame_check");
            return false;
        }
        return true;
    }
    if (host && message == MessageType::clipboard) {
        HostFanOutResult result =
            router.fan_out_host_frame(session, frame, HostFanOutTarget::viewers);
        if (!result.current) {
            log.log_error("relay rejected clipboard host=" + device +
                          " reason=session_replaced_at_fanout_boundary");
        }
        return result.current;
    }
    if (host && message == MessageType::input_control)
        return router.handle_host_input_control(session, frame);
    if (host && message == MessageType::agent_control)
        return router.relay_agent_control_result(session, frame);
    if (host && message == MessageType::stream_control)
        return video.handle_host_codec_report(session, frame);
    // relay_frame decoded and checked signal for host and viewer stream_signal frames, which are
    // exactly the cases that dereference it here.
    if (host && message == MessageType::stream_signal)
        return router.relay_stream_signal_to_viewer(session, *signal);
    if (viewer && message == MessageType::input_control)
        return router.handle_input_control_request(session, frame);
    if (viewer && message == MessageType::agent_control)
        return router.handle_viewer_agent_control(session, frame);
    if (viewer && message == MessageType::stream_control)
        return video.handle_viewer_stream_control(session, frame);
    if (viewer && message == MessageType::stream_signal)
        return router.relay_stream_signal_to_host(session, *signal);
    // Viewer input, clipboard and file messages all take the same path to the host.
    if (viewer && (message == MessageType::input || message == MessageType::clipboard ||
                   is_file_transfer_message(type))) {
        return router.relay_viewer_frame_to_host(session, frame);
    }
    if (host && message == MessageType::file_ack) return router.relay_file_ack(session, frame);
    // A heartbeat is accepted from any role; its only effect is the registration refresh already
    // done before dispatch.
    if (message == MessageType::heartbeat) return true;
    // Any role and type pair not matched above ends the registration.
    boundary.reject_registration(s, "message_not_allowed_for_role");
    return false;
}

}  // namespace

bool FrameRouter::relay_frame(const SessionPtr& session, protocol::Frame& frame) {
    ClientSession& s = *session;
    const std::uint16_t type = frame.type;
    // Takes sessions_mutex on each call, so currency can be checked again after the registration
    // refresh.
    auto current = [&] {
        std::lock_guard lock(session_tables_.sessions_mutex);
        return is_session_current(session_tables_, s);
    };
    const std::string device = escape_log_text(s.device_id);

    // A stale viewer's keyframe request is answered with an error before the frame is dropped.
    if (!current()) {
        if (s.role == ConnectionRole::viewer && is_keyframe_request_frame(frame)) {
            boundary_.send_error_to_session(s, "video_keyframe_request_viewer_session_not_current");
        }
        log_.log_error("relay rejected device=" + device + " reason=session_replaced");
        return false;
    }

    if (options_.lease_required) {
        if (!session_lease_holds(s)) {
            boundary_.send_error_to_session(s, "lease_expired");
            log_.log_error("relay rejected device=" + device + " reason=lease_expired");
            return false;
        }
        // Host authorization frames go straight to the lease handler, before stream-signal checks
        // and the registration refresh, and its result is returned as is.
        if (s.role == ConnectionRole::host &&
            (frame.message_type() == MessageType::agent_challenge ||
             frame.message_type() == MessageType::lease_accepted)) {
            return leases_.handle_agent_authorization_frame(session, frame);
        }
        if (s.role == ConnectionRole::viewer) {
            // A zero capability means the type needs none. A denied capability is reported to the
            // viewer, but the connection continues (true).
            std::uint64_t capability = authorization::message_capability(type);
            if (capability != 0 && !lease_allows_capability(options_, session, capability)) {
                boundary_.send_error_to_session(s, "lease_capability_denied");
                log_.log_error("relay rejected viewer=" + device +
                               " reason=lease_capability_denied");
                return true;
            }
            if (is_lease_handshake_type(type)) {
                boundary_.reject_registration(s, "authorization_message_out_of_order");
                return false;
            }
        }
    }

    std::optional<protocol::StreamSignal> signal;
    // Decoded only for host and viewer. A bad or mismatching signal is reported and dropped while
    // the connection continues; for example, a viewer targeting host A that sends a signal naming
    // host B gets stream_signal_host_mismatch.
    if (frame.message_type() == MessageType::stream_signal &&
        (s.role == ConnectionRole::host || s.role == ConnectionRole::viewer)) {
        try {
            signal = protocol::decode_stream_signal(frame.payload);
        } catch (const std::exception& error) {
            boundary_.send_error_to_session(s, "stream_signal_invalid");
            log_.log_error(
                "relay rejected stream signal role=" + std::string(connection_role_name(s.role)) +
                " device=" + device + " reason=invalid_payload: " + escape_log_text(error.what()));
            return true;
        }
        if (s.role == ConnectionRole::host && signal->host != s.device_id) {
            boundary_.send_error_to_session(s, "stream_signal_host_mismatch");
            return true;
        }
        if (s.role == ConnectionRole::viewer) {
            if (signal->host != s.target_device_id) {
                boundary_.send_error_to_session(s, "stream_signal_host_mismatch");
                return true;
            }
            if (signal->viewer != s.device_id) {
                boundary_.send_error_to_session(s, "stream_signal_viewer_mismatch");
                return true;
            }
        }
    }

    if (!touch_session_registration(session_tables_, routing_tables_, video_, options_, log_,
                                    session)) {
        // When the refresh fails, a fresh currency check tells a viewer's keyframe request whether
        // its own session went stale or the host is not attached.
        if (s.role == ConnectionRole::viewer && is_keyframe_request_frame(frame)) {
            boundary_.send_error_to_session(
                s, current() ? "video_keyframe_request_host_not_attached"
                             : "video_keyframe_request_viewer_session_not_current");
        }
        return false;
    }
    // Checked again because the session can be replaced between the first check and here.
    if (!current()) {
        log_.log_error("relay rejected device=" + device + " reason=session_replaced_after_touch");
        return false;
    }

    return dispatch_admitted_frame(*this, video_, boundary_, log_, session, frame, signal, device);
}

bool FrameRouter::relay_viewer_frame_to_host(const SessionPtr& viewer,
                                             const protocol::Frame& frame) {
    ClientSession& v = *viewer;
    const std::string kind(relayed_message_kind(frame.type));
    const std::string viewer_device = escape_log_text(v.device_id);
    SessionPtr host = paired_host_of_viewer(session_tables_, v);
    // A missing host is only logged, and the viewer connection stays up.
    if (!host) {
        log_.log_error("relay rejected viewer=" + viewer_device + " target=" +
                       escape_log_text(v.target_device_id) + " reason=host_not_connected");
        return true;
    }
    const std::string host_device = escape_log_text(host->device_id);
    const auto message = frame.message_type();
    // The grant is keyed by host device, viewer device and viewer session, so a reconnected viewer
    // needs a new grant; it is checked again at send time below.
    if (message == MessageType::input &&
        !session_tables_.registry.has_input_grant(host->device_id, v.device_id, v.session_id)) {
        boundary_.send_error_to_session(v, "input_not_authorized");
        log_.log_error("relay rejected input viewer=" + viewer_device + " host=" + host_device +
                       " reason=input_not_authorized");
        return true;
    }

    // Only file messages get a decision; a refused one is answered to the viewer and nothing
    // reaches the host.
    std::optional<FileRouteDecision> decision;
    if (is_file_transfer_message(frame.type)) {
        decision = relay_file_message(viewer, host, frame);
        if (!decision->forward) {
            act_on_refused_file_decision(viewer, host, *decision);
            return true;
        }
    }
    // Built for every frame. With a null decision run does nothing; for file messages it undoes a
    // created route or a complete or cancel transition unless the send succeeds.
    FileRouteRollback rollback(*this, decision ? &*decision : nullptr);

    SendOptions send_options;
    protocol::Frame prepared;
    const protocol::Frame* to_send = &frame;
    // Input is rewrapped with the viewer's device and session ids. prepared must stay alive until
    // the send returns, because to_send points at it.
    if (message == MessageType::input) {
        try {
            prepared.type = frame.type;
            prepared.payload =
                protocol::encode_relayed_input(v.device_id, v.session_id, frame.payload);
        } catch (const std::invalid_argument&) {
            boundary_.send_error_to_session(v, "input_payload_invalid");
            return true;
        }
        to_send = &prepared;
        // Lets the send boundary recheck both sessions and the input grant, which may have been
        // revoked after the check above.
        send_options.still_current = [this, host, viewer] {
            return is_host_session_current(session_tables_, host) &&
                   is_viewer_session_current(session_tables_, viewer) &&
                   session_tables_.registry.has_input_grant(host->device_id, viewer->device_id,
                                                            viewer->session_id);
        };
    }
    // Set for accepted file messages; the snapshot ties the send to that exact route version.
    if (decision && decision->route) {
        send_options.file_route_ticket = decision->route;
    }

    RouteSendResult result =
        boundary_.send_non_video_on_route(viewer, host, *to_send, send_options);
    if (result == RouteSendResult::sent) {
        rollback.disarm();
        if (message == MessageType::input) {
            add_relayed(counters_.relayed_inputs, counters_.relayed_input_bytes,
                        frame.payload.size());
        } else if (message == MessageType::clipboard) {
            add_relayed(counters_.relayed_clipboards, counters_.relayed_clipboard_bytes,
                        frame.payload.size());
        } else {
            add_relayed(counters_.relayed_file_messages, counters_.relayed_file_bytes,
                        frame.payload.size());
        }
        return true;
    }
    // Any unsent outcome restores the route table before the result is handled, so the viewer can
    // retry the start, complete or cancel.
    rollback.run();
    switch (result) {
        // The host could not take the frame, so the host connection is closed; the viewer's call
        // still returns true.
        case RouteSendResult::send_failed:
            boundary_.close_session(host);
            return true;
        case RouteSendResult::source_replaced:
            log_.log_error("relay rejected " + kind + " viewer=" + viewer_device + " host=" +
                           host_device + " reason=source_session_replaced_at_send_boundary");
            // Only a replaced viewer, the sender here, returns false.
            return false;
        default:
            log_.log_error("relay rejected " + kind + " viewer=" + viewer_device + " host=" +
                           host_device + " reason=destination_session_replaced_at_send_boundary");
            return true;
    }
}

}  // namespace brenmarlow::server
