/*
 * Carries agent-control messages between a viewer and the host it is paired with. A viewer's
 * request is decoded, matched by host and viewer name to the paired sessions, and checked against
 * the viewer's input grant and the host's agent_control_version. It is then re-encoded with the
 * relay's own viewer session id and forwarded. The host's result must name a viewer session id,
 * and the relay forwards it only to the published viewer with that id. Refusals go back to the
 * sender as error frames, and some are also logged.
 */
#include <string>

#include "server/connection/relay_log.h"
#include "server/frame_routing.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

// Builds the text frame for one agent-control message, so a request and a result are re-encoded
// the same way before forwarding.
protocol::Frame agent_control_frame(std::string_view action, std::string_view host,
                                    std::string_view viewer, std::string_view request_id,
                                    std::string_view viewer_session_id, std::string_view detail) {
    return protocol::make_text_frame(
        protocol::MessageType::agent_control,
        protocol::encode_agent_control(action, host, viewer, request_id, viewer_session_id,
                                       detail));
}

}  // namespace

// "uninstall" is accepted from a host at version 1 and every other action known to
// is_agent_control_action needs version 2. 0 marks an unknown action, which the viewer handler
// refuses.
std::uint32_t required_agent_control_version(std::string_view action) {
    if (action == "uninstall") {
        return 1;
    }
    return protocol::is_agent_control_action(action) ? 2 : 0;
}

bool FrameRouter::handle_viewer_agent_control(const SessionPtr& viewer,
                                              const protocol::Frame& frame) {
    ClientSession& v = *viewer;
    const std::string viewer_device = escape_log_text(v.device_id);
    protocol::AgentControl request;
    // A payload that fails to decode is answered with an error and logged with the decoder's
    // message escaped.
    try {
        request = protocol::decode_agent_control(frame.payload);
    } catch (const std::exception& error) {
        boundary_.send_error_to_session(v, "agent_control_payload_invalid");
        log_.log_error("relay rejected Agent control viewer=" + viewer_device +
                       " reason=invalid_payload: " + escape_log_text(error.what()));
        return true;
    }
    const std::uint32_t required_version = required_agent_control_version(request.action);
    if (required_version == 0) {
        boundary_.send_error_to_session(v, "agent_control_action_invalid");
        return true;
    }
    // Only the host currently paired with this viewer can be addressed, and the request must name
    // exactly that host and this viewer.
    SessionPtr host = paired_host_of_viewer(session_tables_, v);
    if (!host) {
        boundary_.send_error_to_session(v, "host_not_connected");
        return true;
    }
    const ClientSession& h = *host;
    if (request.host != h.device_id) {
        boundary_.send_error_to_session(v, "agent_control_host_mismatch");
        return true;
    }
    if (request.viewer != v.device_id) {
        boundary_.send_error_to_session(v, "agent_control_viewer_mismatch");
        return true;
    }
    // The relay names the viewer connection itself, so a result can only reach the asker.
    if (!request.viewer_session_id.empty()) {
        boundary_.send_error_to_session(v, "agent_control_viewer_session_invalid");
        return true;
    }
    const std::string host_device = escape_log_text(h.device_id);
    const std::string action = escape_log_text(request.action);
    // Sends the error, logs it and returns true, so each refusal below ends the handler.
    auto refuse = [&](std::string_view reason) {
        boundary_.send_error_to_session(v, reason);
        log_.log_error("relay rejected Agent control action=" + action + " viewer=" +
                       viewer_device + " host=" + host_device + " reason=" + std::string(reason));
        return true;
    };
    // The grant is looked up for this viewer connection, by its session id as well as its device
    // id.
    if (!session_tables_.registry.has_input_grant(h.device_id, v.device_id, v.session_id)) {
        return refuse("agent_control_not_authorized");
    }
    // For example, a host at version 1 can receive "uninstall" but no action that needs version 2.
    if (h.agent_control_version < required_version) {
        return refuse("agent_control_host_upgrade_required");
    }

    // The viewer's detail is never forwarded.
    protocol::Frame forwarded = agent_control_frame(request.action, h.device_id, v.device_id,
                                                    request.request_id, v.session_id, "");
    SendOptions options;
    // Re-checks that both sessions are still the current ones and that the grant still holds; it
    // captures host and viewer by reference.
    options.still_current = [this, &host, &viewer] {
        return is_host_session_current(session_tables_, host) &&
               is_viewer_session_current(session_tables_, viewer) &&
               session_tables_.registry.has_input_grant(host->device_id, viewer->device_id,
                                                        viewer->session_id);
    };
    RouteSendResult result =
        boundary_.send_non_video_on_route(viewer, host, forwarded, false, options);
    switch (result) {
        case RouteSendResult::sent:
            log_.log_info("relayed Agent control request action=" + action +
                          " viewer=" + viewer_device + " host=" + host_device +
                          " request_id=" + escape_log_text(request.request_id));
            return true;
        case RouteSendResult::send_failed:
            // A failed write to the host closes the host's session; the viewer gets no error here.
            boundary_.close_session(host);
            return true;
        default:
            // Any other outcome means a session on the route was replaced. False is returned only
            // when the replaced one is the viewer, which is the source.
            boundary_.send_error_to_session(v, "agent_control_session_replaced");
            return result != RouteSendResult::source_replaced;
    }
}

bool FrameRouter::relay_agent_control_result(const SessionPtr& host, const protocol::Frame& frame) {
    ClientSession& h = *host;
    protocol::AgentControl result;
    try {
        result = protocol::decode_agent_control(frame.payload);
    } catch (const std::exception& error) {
        boundary_.send_error_to_session(h, "agent_control_payload_invalid");
        log_.log_error("relay rejected Agent control host=" + escape_log_text(h.device_id) +
                       " reason=invalid_payload: " + escape_log_text(error.what()));
        return true;
    }
    // Only these two outcomes may come back from a host, so the action is logged below without
    // escaping.
    if (result.action != "accepted" && result.action != "failed") {
        boundary_.send_error_to_session(h, "agent_control_action_invalid");
        return true;
    }
    if (result.host != h.device_id) {
        boundary_.send_error_to_session(h, "agent_control_host_mismatch");
        return true;
    }
    // Without a viewer session id the result could not be tied to the connection that asked.
    if (result.viewer_session_id.empty()) {
        boundary_.send_error_to_session(h, "agent_control_viewer_session_required");
        return true;
    }
    // The viewer is looked up by host, viewer device and session id, so a result reaches only that
    // published connection.
    SessionPtr viewer = find_published_viewer(session_tables_, h.device_id, result.viewer,
                                              result.viewer_session_id);
    if (!viewer) {
        boundary_.send_error_to_session(h, "agent_control_viewer_session_not_current");
        return true;
    }
    // Unlike the request, the host's detail is forwarded here. The viewer's name and session id
    // come from the looked-up session.
    protocol::Frame forwarded =
        agent_control_frame(result.action, h.device_id, viewer->device_id, result.request_id,
                            viewer->session_id, result.detail);
    RouteSendResult sent =
        boundary_.send_non_video_on_route(host, viewer, forwarded, is_host_route(h, *viewer));
    switch (sent) {
        case RouteSendResult::sent:
            log_.log_info("relayed Agent control result host=" + escape_log_text(h.device_id) +
                          " viewer=" + escape_log_text(viewer->device_id) + " action=" +
                          result.action + " request_id=" + escape_log_text(result.request_id));
            return true;
        case RouteSendResult::send_failed:
            // A failed write to the viewer closes the viewer's session.
            boundary_.close_session(viewer);
            return true;
        default:
            // The viewer moved on; the result has nobody to go to.
            return sent != RouteSendResult::source_replaced;
    }
}

}  // namespace brenmarlow::server
