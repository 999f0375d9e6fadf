/*
 * Carries the input-control handshake between a viewer and its paired host. A viewer's request is
 * rebuilt with relay-chosen identities and forwarded to the host. The host answers with grant,
 * deny or revoke, which update three stores: the registry's grant list, the host session's
 * `input_grant_viewer_ids` used when a registration is restored, and `runtime_input_grants`, keyed
 * by viewer session id. Registry and list changes happen under the host's fan-out mutex. A
 * session-bound grant is published to the host first and the viewer second, and is taken back if
 * either send does not go through. The free functions at the end are the only code here that
 * touches the runtime grant table, each under its own mutex.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/connection/relay_log.h"
#include "server/frame_routing.h"
#include "server/routing/routing_tables.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

// Every input_control frame the relay sends itself goes through here. An empty `viewer_session_id`
// marks a device-wide grant.
protocol::Frame input_control_frame(std::string_view action, std::string_view host,
                                    std::string_view viewer, std::string_view request_id,
                                    std::string_view viewer_session_id) {
    return protocol::make_text_frame(
        protocol::MessageType::input_control,
        protocol::encode_input_control(action, host, viewer, request_id, viewer_session_id));
}

// For callers that hold no sessions lock. It must never be called while `sessions_mutex` is held,
// or the lock is taken twice.
bool session_current(SessionTables& session_tables, const ClientSession& session) {
    std::lock_guard lock(session_tables.sessions_mutex);
    return is_session_current(session_tables, session);
}

// What a host's grant, deny and revoke use of the router's parts.
struct GrantParts {
    FrameRouter& router;  // publishes a grant to both ends
    SessionTables& session_tables;
    RoutingTables& routing_tables;
    RelaySendBoundary& boundary;
    RelayLog& log;
};

// A grant names either a specific viewer session (given by the host, or taken from the host's
// current signal viewer) or, when none is found, the viewer device as a whole. Session grants go
// through `grant_viewer_input`. Device grants are checked and added under the registry mutex. Both
// kinds are recorded in the host's restore list. A session grant is then published to both ends. A
// device grant is echoed only to the host.
void handle_grant(const GrantParts& parts, const SessionPtr& host,
                  const protocol::InputControl& control) {
    ClientSession& h = *host;
    const std::string& viewer_device = control.viewer;
    // A copy, because it may be filled in from the signal viewer below.
    std::string viewer_session = control.viewer_session_id;
    RegistryResult result;
    {
        // Serialised with the host's fan-out, so a grant never interleaves with a send to its
        // viewers.
        std::lock_guard fanout(h.route_state->fanout_mutex);
        // The host may grant without naming a session. The viewer currently signalling this host
        // supplies one if it exists.
        if (viewer_session.empty()) {
            if (SignalViewer found = find_signal_viewer(parts.session_tables, h, viewer_device);
                found.viewer) {
                viewer_session = found.viewer->session_id;
            }
        }
        if (!viewer_session.empty()) {
            result = parts.session_tables.registry.grant_viewer_input(
                h.device_id, h.session_id, viewer_device, viewer_session);
        } else {
            // Held across both calls, so the host session cannot be replaced between the check and
            // adding the device grant.
            std::lock_guard registry_lock(parts.session_tables.registry.registry_mutex());
            result =
                parts.session_tables.registry.check_host_session_locked(h.device_id, h.session_id);
            if (result.ok) {
                parts.session_tables.registry.add_input_grant_locked(h.device_id, viewer_device);
            }
        }
        // A restored registration is rebuilt from this list, so a device grant given at run
        // time must survive the host's registry entry expiring.
        auto& ids = h.input_grant_viewer_ids;
        // Skips duplicates, so repeated grants for the same device leave one entry.
        if (result.ok && std::find(ids.begin(), ids.end(), viewer_device) == ids.end()) {
            ids.push_back(viewer_device);
        }
    }
    // The reason comes from the registry and goes only to the host. No frame reaches the viewer.
    if (!result.ok) {
        parts.boundary.send_error_to_session(h, result.reason);
        return;
    }

    SessionPtr viewer;
    if (!viewer_session.empty()) {
        bool host_current = false;
        {
            std::lock_guard lock(parts.session_tables.sessions_mutex);
            SessionPtr candidate =
                find_published_session(parts.session_tables.published_viewers, viewer_device);
            // The published viewer must target this host and be the exact session granted. A newer
            // session of the same device does not match.
            if (candidate && candidate->target_device_id == h.device_id &&
                candidate->session_id == viewer_session) {
                viewer = candidate;
            }
            host_current = is_session_current(parts.session_tables, h);
        }
        // Drops any runtime grant stored for this host and viewer session pair, then reports the
        // stale session to the host.
        if (!host_current || !viewer) {
            erase_runtime_input_grant(parts.routing_tables, h.session_id, viewer_session);
            parts.boundary.send_error_to_session(h, "viewer_session_not_current");
            return;
        }
    }

    parts.log.log_info("input control granted host=" + escape_log_text(h.device_id) +
                       " viewer=" + escape_log_text(viewer_device));
    if (viewer) {
        // The request id is passed through so the host can match the grant to its request. The
        // publish result is not used here.
        parts.router.publish_runtime_input_grant(host, viewer, control.request_id);
        return;
    }
    // A pending device grant: only the host hears of it until the viewer attaches.
    if (!parts.boundary.send_on_route(host, input_control_frame("grant", h.device_id, viewer_device,
                                                                control.request_id, ""))) {
        // `send_on_route` is true only when the frame was sent, so a host whose own echo was
        // replaced or failed is closed.
        parts.boundary.close_session(host);
    }
}

// A deny changes no grant state. It only checks that the named viewer session is published for
// this host, then passes the host's own frame unchanged to both ends.
void handle_deny(const GrantParts& parts, const SessionPtr& host,
                 const protocol::InputControl& control, const protocol::Frame& frame) {
    ClientSession& h = *host;
    // The request id is required because a deny answers one specific request.
    if (control.request_id.empty()) {
        parts.boundary.send_error_to_session(h, "input_control_request_id_required");
        return;
    }
    SessionPtr viewer = find_published_viewer(parts.session_tables, h.device_id, control.viewer,
                                              control.viewer_session_id);
    if (!viewer) {
        parts.boundary.send_error_to_session(h, "viewer_session_not_current");
        return;
    }
    parts.log.log_info("input control denied host=" + escape_log_text(h.device_id) +
                       " viewer=" + escape_log_text(control.viewer) +
                       " request_id=" + escape_log_text(control.request_id));
    // The echo is only a confirmation; a host that cannot read it fails on its own.
    parts.boundary.send_on_route(host, frame);
    // Only a failed write closes the viewer. A replaced source or destination drops the frame
    // silently.
    if (parts.boundary.send_non_video_on_route(host, viewer, frame, is_host_route(h, *viewer)) ==
        RouteSendResult::send_failed) {
        parts.boundary.close_session(viewer);
    }
}

// With a named viewer session, that session must still be published for this host, or nothing is
// revoked. Without one, the host's current signal viewer only supplies the session id written into
// the outgoing frame. The registry grant, every runtime grant of this host session and viewer
// device, and the restore-list entry are then removed.
void handle_revoke(const GrantParts& parts, const SessionPtr& host,
                   const protocol::InputControl& control) {
    ClientSession& h = *host;
    const std::string& viewer_device = control.viewer;
    const std::string& viewer_session = control.viewer_session_id;
    std::string outgoing_session = viewer_session;
    if (!viewer_session.empty()) {
        if (!find_published_viewer(parts.session_tables, h.device_id, viewer_device,
                                   viewer_session)) {
            parts.boundary.send_error_to_session(h, "viewer_session_not_current");
            return;
        }
    } else if (SignalViewer found = find_signal_viewer(parts.session_tables, h, viewer_device);
               found.viewer) {
        outgoing_session = found.viewer->session_id;
    }

    // Registry mutex nested inside the fan-out mutex, the same order `handle_grant` uses.
    RegistryResult result;
    {
        std::lock_guard fanout(h.route_state->fanout_mutex);
        {
            std::lock_guard registry_lock(parts.session_tables.registry.registry_mutex());
            result =
                parts.session_tables.registry.check_host_session_locked(h.device_id, h.session_id);
            if (result.ok) {
                parts.session_tables.registry.remove_input_grant_locked(h.device_id, viewer_device);
            }
        }
        if (result.ok) {
            // Removes the runtime grants of every session of that viewer device under this host
            // session, not only `viewer_session`.
            erase_runtime_input_grants_of_pair(parts.routing_tables, h.session_id, viewer_device);
            // The registration's list must not grant the viewer again; restorations read it
            // under this lock.
            auto& ids = h.input_grant_viewer_ids;
            ids.erase(std::remove(ids.begin(), ids.end(), viewer_device), ids.end());
        }
    }
    if (!result.ok) {
        parts.boundary.send_error_to_session(h, result.reason);
        return;
    }
    parts.log.log_info("input control revoked host=" + escape_log_text(h.device_id) +
                       " viewer=" + escape_log_text(viewer_device));
    protocol::Frame revoke = input_control_frame("revoke", h.device_id, viewer_device,
                                                 control.request_id, outgoing_session);
    // Any result other than sent closes the host.
    if (!parts.boundary.send_on_route(host, revoke)) {
        parts.boundary.close_session(host);
    }
    // The viewer is told only when the host named its session. A device-only revoke reaches just
    // the host.
    if (viewer_session.empty()) {
        return;
    }
    // Looked up again, since the viewer may have been replaced while the locks were held.
    if (SessionPtr viewer = find_published_viewer(parts.session_tables, h.device_id, viewer_device,
                                                  viewer_session)) {
        if (parts.boundary.send_non_video_on_route(
                host, viewer, revoke, is_host_route(h, *viewer)) == RouteSendResult::send_failed) {
            parts.boundary.close_session(viewer);
        }
    }
}

}  // namespace

// True only for a host or host_cursor source sending to a viewer or viewer_cursor destination. For
// example, viewer to host gives false, and host to host gives false.
bool is_host_route(const ClientSession& source, const ClientSession& destination) {
    bool host_side =
        source.role == ConnectionRole::host || source.role == ConnectionRole::host_cursor;
    bool viewer_side = destination.role == ConnectionRole::viewer ||
                       destination.role == ConnectionRole::viewer_cursor;
    return host_side && viewer_side;
}

// Validates a viewer's request in order: action, request id, paired host, then the optional host
// and viewer fields. Every failure goes back to the viewer as an error. Returns true on every
// path.
bool FrameRouter::handle_input_control_request(const SessionPtr& viewer,
                                               const protocol::Frame& frame) {
    ClientSession& v = *viewer;
    protocol::InputControl control = protocol::decode_input_control(frame.payload);
    if (control.action != "request") {
        boundary_.send_error_to_session(v, "input_control_action_invalid");
        return true;
    }
    if (control.request_id.empty()) {
        boundary_.send_error_to_session(v, "input_control_request_id_required");
        return true;
    }
    SessionPtr host = paired_host_of_viewer(session_tables_, v);
    if (!host) {
        boundary_.send_error_to_session(v, "host_not_connected");
        return true;
    }
    // An empty host or viewer field is accepted. Only a non-empty field that names someone else is
    // refused.
    if (!control.host.empty() && control.host != host->device_id) {
        boundary_.send_error_to_session(v, "input_control_host_mismatch");
        return true;
    }
    if (!control.viewer.empty() && control.viewer != v.device_id) {
        boundary_.send_error_to_session(v, "input_control_viewer_mismatch");
        return true;
    }
    // The relay names the pair itself; whatever the viewer wrote there is replaced.
    protocol::Frame request = input_control_frame("request", host->device_id, v.device_id,
                                                  control.request_id, v.session_id);
    // host_route is false because this is a viewer-to-host send. `route_endpoints_current` then
    // checks that the viewer targets this host and both are published.
    switch (boundary_.send_non_video_on_route(viewer, host, request, false)) {
        case RouteSendResult::sent:
            log_.log_info("input control requested host=" + escape_log_text(host->device_id) +
                          " viewer=" + escape_log_text(v.device_id) +
                          " request_id=" + escape_log_text(control.request_id));
            break;
        case RouteSendResult::send_failed:
            // A failed write to the host closes the host, not the requesting viewer.
            boundary_.close_session(host);
            break;
        // A replaced source or destination drops the request without telling the viewer.
        default:
            break;
    }
    return true;
}

// The host must name itself and a viewer before the action is looked at. An unknown action is
// reported only after both checks pass.
bool FrameRouter::handle_host_input_control(const SessionPtr& host, const protocol::Frame& frame) {
    ClientSession& h = *host;
    protocol::InputControl control = protocol::decode_input_control(frame.payload);
    if (control.host.empty() || control.host != h.device_id) {
        boundary_.send_error_to_session(h, "input_control_host_mismatch");
        return true;
    }
    if (control.viewer.empty()) {
        boundary_.send_error_to_session(h, "input_control_viewer_required");
        return true;
    }
    // Built once per frame. It holds references only, so it must not outlive this call.
    const GrantParts grant_parts{*this, session_tables_, routing_tables_, boundary_, log_};
    if (control.action == "grant") {
        handle_grant(grant_parts, host, control);
    } else if (control.action == "deny") {
        handle_deny(grant_parts, host, control, frame);
    } else if (control.action == "revoke") {
        handle_revoke(grant_parts, host, control);
    } else {
        boundary_.send_error_to_session(h, "input_control_action_invalid");
    }
    return true;
}

// Returns true when there is nothing to publish: a null session, or no registry grant for this
// viewer session. Otherwise it stores the runtime grant, sends to the host first, then to the
// viewer. Returns false when either send did not go through, after undoing the grant.
bool FrameRouter::publish_runtime_input_grant(const SessionPtr& host, const SessionPtr& viewer,
                                              std::string_view request_id) {
    if (!host || !viewer ||
        !session_tables_.registry.has_input_grant(host->device_id, viewer->device_id,
                                                  viewer->session_id)) {
        return true;
    }
    const ClientSession& h = *host;
    const ClientSession& v = *viewer;
    // Sessions without ids are never stored, because the table is keyed by viewer session id. The
    // frames are still sent.
    if (!h.session_id.empty() && !v.session_id.empty()) {
        store_runtime_input_grant(routing_tables_,
                                  {h.device_id, h.session_id, v.device_id, v.session_id});
    }
    protocol::Frame grant =
        input_control_frame("grant", h.device_id, v.device_id, request_id, v.session_id);
    // Captures by reference. It is safe because `send_non_video_if_current` runs it before
    // returning. It takes the sessions lock itself, so it is called outside that lock.
    auto still_granted = [&] {
        return session_current(session_tables_, v) &&
               is_host_session_current(session_tables_, host) &&
               is_viewer_session_current(session_tables_, viewer) &&
               session_tables_.registry.has_input_grant(h.device_id, v.device_id, v.session_id);
    };
    // The host hears of the grant first, so the viewer can never act on a grant its host does not
    // know.
    RouteSendResult to_host = boundary_.send_non_video_if_current(host, grant, still_granted);
    if (to_host != RouteSendResult::sent) {
        // A replaced session only erases the stored grant. A failed write also closes the host.
        erase_runtime_input_grant(routing_tables_, h.session_id, v.session_id);
        if (to_host == RouteSendResult::send_failed) {
            boundary_.close_session(host);
        }
        return false;
    }
    RouteSendResult to_viewer =
        boundary_.send_non_video_on_route(host, viewer, grant, is_host_route(h, v));
    if (to_viewer == RouteSendResult::sent) {
        return true;
    }
    if (to_viewer == RouteSendResult::send_failed) {
        boundary_.close_session(viewer);
    }
    // The host believes in a grant the viewer never heard of: take it back and say so.
    if (std::optional<RuntimeInputGrant> taken =
            revoke_viewer_input_grant(routing_tables_, v.session_id)) {
        notify_host_runtime_input_revoked(*taken, "grant_delivery_stale");
    }
    return false;
}

// For a host, every restore-list viewer that is published and targets it is published outside the
// sessions lock, because publishing takes that lock and sends. It returns false only when a
// publish fails and the host itself is no longer current. A failure for one viewer while the host
// stays current moves on to the next. A viewer publishes for its paired host. Other roles return
// true.
bool FrameRouter::publish_initial_input_grants(const SessionPtr& session) {
    ClientSession& s = *session;
    if (s.role == ConnectionRole::host) {
        std::vector<SessionPtr> viewers;
        {
            std::lock_guard lock(session_tables_.sessions_mutex);
            for (const std::string& viewer_id : s.input_grant_viewer_ids) {
                SessionPtr viewer =
                    find_published_session(session_tables_.published_viewers, viewer_id);
                if (!viewer || viewer->target_device_id != s.device_id) {
                    continue;
                }
                // Deduplicates, so a device listed twice is published once.
                append_unique_session(viewers, viewer);
            }
        }
        for (const SessionPtr& viewer : viewers) {
            if (!publish_runtime_input_grant(session, viewer, "") &&
                (!session_current(session_tables_, s) ||
                 !is_host_session_current(session_tables_, session))) {
                return false;
            }
        }
        return true;
    }
    if (s.role == ConnectionRole::viewer) {
        SessionPtr host = paired_host_of_viewer(session_tables_, s);
        return host ? publish_runtime_input_grant(host, session, "") : true;
    }
    return true;
}

// The revoke goes to the host only while the grant's host session is still the one published for
// that device. The send is queued on the host's writer and rechecked there. The log line is
// written only when the frame was sent, and a failed write closes the host.
void FrameRouter::notify_host_runtime_input_revoked(const RuntimeInputGrant& grant,
                                                    std::string_view reason) {
    SessionPtr host;
    {
        std::lock_guard lock(session_tables_.sessions_mutex);
        host = find_published_session(session_tables_.published_hosts, grant.host_device_id);
    }
    if (!host || host->session_id != grant.host_session_id) {
        return;
    }
    auto revoke = std::make_shared<const protocol::Frame>(input_control_frame(
        "revoke", grant.host_device_id, grant.viewer_device_id, "", grant.viewer_session_id));
    // The host's writer sends the revocation: a removal running on a video writer thread must
    // not wait for a host that stopped reading.
    std::weak_ptr<ClientSession> weak_host = host;
    // Built before posting and moved into the callback, so the `reason` view does not need to
    // outlive this call.
    std::string line =
        "input control revoked by relay host=" + escape_log_text(grant.host_device_id) +
        " viewer=" + escape_log_text(grant.viewer_device_id) +
        " viewer_session=" + escape_log_text(grant.viewer_session_id) +
        " reason=" + std::string(reason);
    boundary_.post_non_video_if_current(
        host, std::move(revoke),
        [this, weak_host] {
            SessionPtr current = weak_host.lock();
            return current && is_host_session_current(session_tables_, current);
        },
        [this, weak_host, line = std::move(line)](RouteSendResult result) {
            if (result == RouteSendResult::sent) {
                log_.log_info(line);
            } else if (result == RouteSendResult::send_failed) {
                if (SessionPtr current = weak_host.lock()) boundary_.close_session(current);
            }
        });
}

// An empty id returns nullopt without locking. Otherwise the entry is moved out and erased, so
// only one caller receives a given grant.
std::optional<RuntimeInputGrant> revoke_viewer_input_grant(RoutingTables& routing_tables,
                                                           const std::string& viewer_session_id) {
    if (viewer_session_id.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(routing_tables.input_grants_mutex);
    auto at = routing_tables.runtime_input_grants.find(viewer_session_id);
    if (at == routing_tables.runtime_input_grants.end()) {
        return std::nullopt;
    }
    RuntimeInputGrant grant = std::move(at->second);
    routing_tables.runtime_input_grants.erase(at);
    return grant;
}

// Removes every grant of one host session, for any viewer.
void withdraw_host_input_grants(RoutingTables& routing_tables, const std::string& host_session_id) {
    std::lock_guard lock(routing_tables.input_grants_mutex);
    std::erase_if(routing_tables.runtime_input_grants, [&](const auto& entry) {
        return entry.second.host_session_id == host_session_id;
    });
}

// Erases only when the stored grant belongs to this host session, so a grant already re-keyed to
// another host is left alone.
void erase_runtime_input_grant(RoutingTables& routing_tables, const std::string& host_session_id,
                               const std::string& viewer_session_id) {
    std::lock_guard lock(routing_tables.input_grants_mutex);
    auto at = routing_tables.runtime_input_grants.find(viewer_session_id);
    if (at != routing_tables.runtime_input_grants.end() &&
        at->second.host_session_id == host_session_id) {
        routing_tables.runtime_input_grants.erase(at);
    }
}

// Erases grants matching both the host session and the viewer device, across all of that device's
// sessions.
void erase_runtime_input_grants_of_pair(RoutingTables& routing_tables,
                                        const std::string& host_session_id,
                                        const std::string& viewer_device_id) {
    std::lock_guard lock(routing_tables.input_grants_mutex);
    std::erase_if(routing_tables.runtime_input_grants, [&](const auto& entry) {
        return entry.second.host_session_id == host_session_id &&
               entry.second.viewer_device_id == viewer_device_id;
    });
}

// Keyed by viewer session, so a viewer session holds at most one grant, and a newer grant replaces
// the older one.
void store_runtime_input_grant(RoutingTables& routing_tables, const RuntimeInputGrant& grant) {
    std::lock_guard lock(routing_tables.input_grants_mutex);
    routing_tables.runtime_input_grants.insert_or_assign(grant.viewer_session_id, grant);
}

// All four ids must match. A grant from an earlier session of the same host device, for example,
// returns false.
bool has_runtime_input_grant(RoutingTables& routing_tables, const ClientSession& host,
                             const ClientSession& viewer) {
    std::lock_guard lock(routing_tables.input_grants_mutex);
    auto at = routing_tables.runtime_input_grants.find(viewer.session_id);
    if (at == routing_tables.runtime_input_grants.end()) {
        return false;
    }
    const RuntimeInputGrant& grant = at->second;
    return grant.host_device_id == host.device_id && grant.host_session_id == host.session_id &&
           grant.viewer_device_id == viewer.device_id &&
           grant.viewer_session_id == viewer.session_id;
}

}  // namespace brenmarlow::server
