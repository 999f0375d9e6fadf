/*
 * Keeps each live session's registry entry fresh as its frames arrive, and rebuilds the entry from
 * the session's own fields when a touch finds it gone. Viewer-side sessions are touched without
 * route locks and restored only after a currency check. Host-side sessions are checked, touched
 * and restored under their own route_mutex and fanout_mutex. A viewer's restoration registers its
 * host and then the viewer, and brings back the input grant. Video rebinding, codec-policy refresh
 * and host codec notices happen after every route lock is released.
 */
#include <chrono>
#include <mutex>

#include "server/connection/relay_log.h"
#include "server/frame_routing.h"
#include "server/relay_registration.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"

namespace brenmarlow::server {
namespace {

// The device token is normally the one the session presented. When the session uses a device token
// and the options hold an entry for its device, the configured token is used instead.
RelayRegistration registration_from_session(const ServerOptions& options,
                                            const ClientSession& session) {
    RelayRegistration registration;
    registration.role = std::string(connection_role_name(session.role));
    registration.device = session.device_id;
    registration.target = session.target_device_id;
    registration.token = options.token;
    registration.device_token = session.device_token;
    if (session.uses_device_token) {
        if (auto at = options.device_tokens.find(session.device_id);
            at != options.device_tokens.end()) {
            registration.device_token = at->second;
        }
    }
    registration.allow_viewer = session.allowed_viewer_ids;
    // Keeps the host's grants across a restoration (the caller holds the host's fanout_mutex).
    registration.grant_input = session.input_grant_viewer_ids;
    registration.session_id = session.session_id;
    registration.video_codecs = session.video_codecs;
    registration.agent_control_version = session.agent_control_version;
    return registration;
}

// Only the two boolean flags differ by role: viewer passes true then false, host passes false then
// true, and every other role, including the cursor channels, passes false for both.
RegistryResult register_as(SessionTables& session_tables, const ServerOptions& options,
                           const ClientSession& session, SessionRegistry::TimePoint now) {
    RelayRegistration registration = registration_from_session(options, session);
    switch (session.role) {
        case ConnectionRole::viewer:
            return session_tables.registry.register_session(registration, now, true, false);
        case ConnectionRole::host:
            return session_tables.registry.register_session(registration, now, false, true);
        default:
            return session_tables.registry.register_session(registration, now, false, false);
    }
}

// What restoring a lapsed registration uses.
struct TouchParts {
    SessionTables& session_tables;
    RoutingTables& routing_tables;
    VideoRelay& video;
    const ServerOptions& options;
    RelayLog& log;
};

// Cursor channels have no registry entry of their own, so their restoration is a check that
// runs on every frame; it is logged only when it fails.
bool restore_session_registration(const TouchParts& parts, const ClientSession& session,
                                  SessionRegistry::TimePoint now) {
    RegistryResult result = register_as(parts.session_tables, parts.options, session, now);
    std::string role(connection_role_name(session.role));
    if (result.ok) {
        if (session.role == ConnectionRole::host || session.role == ConnectionRole::viewer) {
            parts.log.log_info("registry restored role=" + role +
                               " device=" + escape_log_text(session.device_id));
        }
        return true;
    }
    parts.log.log_error("registry restore failed role=" + role + " device=" +
                        escape_log_text(session.device_id) + " reason=" + result.reason);
    return false;
}

// Returns false without logging when the viewer has no target or route state, is no longer the
// published viewer of its device, or its host is not published. Only a registry failure is logged.
bool restore_viewer_pair_registration(const TouchParts& parts, const SessionPtr& viewer,
                                      SessionRegistry::TimePoint now) {
    ClientSession& v = *viewer;
    if (v.target_device_id.empty() || !v.route_state) {
        return false;
    }
    std::shared_ptr<DeviceRouteState> host_state =
        parts.session_tables.device_route_states->acquire(v.target_device_id);
    SessionPtr host;
    std::string failed_role, failed_device, failed_reason;
    {
        // Both route mutexes are taken together before the host's fanout_mutex, and sessions_mutex
        // is held only for the table lookups, in keeping with the lock order the relay expects.
        TwoLockGuard routes(v.route_state->route_mutex, host_state->route_mutex);
        std::lock_guard fanout(host_state->fanout_mutex);
        {
            std::lock_guard sessions_lock(parts.session_tables.sessions_mutex);
            auto viewer_at = parts.session_tables.published_viewers.find(v.device_id);
            auto host_at = parts.session_tables.published_hosts.find(v.target_device_id);
            if (viewer_at == parts.session_tables.published_viewers.end() ||
                viewer_at->second != viewer ||
                host_at == parts.session_tables.published_hosts.end()) {
                return false;
            }
            host = host_at->second;
        }
        // The grant is read from the routing tables before anything is re-registered. The host is
        // registered first so the viewer's registration, and then the grant, can refer to an entry
        // that exists.
        bool granted = has_runtime_input_grant(parts.routing_tables, *host, v);
        RegistryResult result = register_as(parts.session_tables, parts.options, *host, now);
        if (!result.ok) {
            failed_role = "host", failed_device = host->device_id, failed_reason = result.reason;
        } else if (result = register_as(parts.session_tables, parts.options, v, now); !result.ok) {
            failed_role = "viewer", failed_device = v.device_id, failed_reason = result.reason;
        } else if (granted) {
            result = parts.session_tables.registry.grant_viewer_input(
                host->device_id, host->session_id, v.device_id, v.session_id);
            if (!result.ok) {
                failed_role = "viewer-input-grant", failed_device = v.device_id,
                failed_reason = result.reason;
            }
        }
    }
    // An empty failed_role means all three steps succeeded. The first failing step fills it and
    // stops the steps after it.
    if (!failed_role.empty()) {
        parts.log.log_error("registry pair restore failed role=" + failed_role + " device=" +
                            escape_log_text(failed_device) + " reason=" + failed_reason);
        return false;
    }
    parts.log.log_info("registry restored exact pair host=" + escape_log_text(host->device_id) +
                       " viewer=" + escape_log_text(v.device_id));
    // Runs after every route lock is released. The viewer may have been replaced in the meantime,
    // so the codec policy is refreshed only if both currency checks still pass, yet the result
    // stays true.
    rebind_viewer_video(parts.session_tables, viewer);
    bool still_current = false;
    {
        std::lock_guard sessions_lock(parts.session_tables.sessions_mutex);
        still_current = is_session_current(parts.session_tables, v);
    }
    if (still_current && is_viewer_session_current(parts.session_tables, viewer)) {
        parts.video.refresh_viewer_codec_policy(viewer);
    }
    return true;
}

}  // namespace

bool touch_session_registration(SessionTables& session_tables, RoutingTables& routing_tables,
                                VideoRelay& video, const ServerOptions& options, RelayLog& log,
                                const SessionPtr& session) {
    const TouchParts parts{session_tables, routing_tables, video, options, log};
    ClientSession& s = *session;
    // A successful touch returns at once with no locking. Otherwise a session that is no longer
    // current returns false and ends its connection instead of being restored.
    if (s.role == ConnectionRole::viewer || s.role == ConnectionRole::viewer_cursor) {
        auto now = session_tables.registry_now();
        if (session_tables.registry.touch(s.device_id, s.session_id, now)) {
            return true;
        }
        {
            std::lock_guard sessions_lock(session_tables.sessions_mutex);
            if (!is_session_current(session_tables, s)) return false;
        }
        // A viewer restores its whole pair with its host, while a viewer cursor channel only
        // re-registers itself.
        return s.role == ConnectionRole::viewer
                   ? restore_viewer_pair_registration(parts, session, now)
                   : restore_session_registration(parts, s, now);
    }
    // Host-side sessions need their own route state, because the touch and restore below run under
    // its route_mutex and fanout_mutex so no publication of the same device can interleave.
    if (!s.route_state) {
        return false;
    }
    bool result = false;
    bool restored = false;
    {
        std::lock_guard route_lock(s.route_state->route_mutex);
        std::lock_guard fanout_lock(s.route_state->fanout_mutex);
        {
            std::lock_guard sessions_lock(session_tables.sessions_mutex);
            if (!is_host_side_session_current(session_tables, s)) return false;
        }
        // The time is read only after the locks are taken, so a wait on contended locks does not
        // date the touch early.
        auto now = session_tables.registry_now();
        result = session_tables.registry.touch(s.device_id, s.session_id, now);
        if (!result) {
            result = restore_session_registration(parts, s, now);
            restored = result;
        }
    }
    // Sent after the locks are released, and only when a host's registration was actually rebuilt,
    // not on an ordinary touch or for a host cursor channel.
    if (restored && s.role == ConnectionRole::host) {
        video.notify_host_selected_video_codec(s.device_id, s.session_id, "");
    }
    return result;
}

}  // namespace brenmarlow::server
