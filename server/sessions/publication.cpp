/*
 * Publishes sessions into the per-role tables of published hosts, viewers and their cursor
 * connections, and removes them again. Both publish_session and remove_session follow the same
 * order. They first take the device's route locks and block and drain the relays of every session
 * about to go. They then take the device video locks in sorted order and change the tables under
 * sessions_mutex while the route generation moves. Only after all locks are let go do they shut
 * down replaced sessions, revoke input grants and notify peers. Lookup helpers answer whether a
 * session is still the published one and which viewers or cursor connections may receive a host's
 * output.
 */
#include "server/sessions/publication.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "server/connection/relay_log.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_failures.h"
#include "server/core/relay_guards.h"
#include "server/frame_routing.h"
#include "server/leases/lease_tables.h"
#include "server/routing/send_boundary.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"

namespace brenmarlow::server {
namespace {

// The locks of one device that publication and removal hold, taken in slot order.
struct PublicationLocks {
    std::unique_lock<RankedMutex> route;
    std::unique_lock<RankedMutex> fanout;
    std::unique_lock<RankedMutex> stream_signal;

    // Unlocks in the reverse of the order lock_publication_routes takes them.
    void release() {
        if (stream_signal.owns_lock()) stream_signal.unlock();
        if (fanout.owns_lock()) fanout.unlock();
        if (route.owns_lock()) route.unlock();
    }
};

PublicationLocks lock_publication_routes(const ClientSession& session) {
    PublicationLocks locks;
    DeviceRouteState& state = *session.route_state;
    // Every role takes route_mutex. Host and host-cursor also take fanout_mutex, and only a host
    // also takes stream_signal_mutex.
    locks.route = std::unique_lock(state.route_mutex);
    if (session.role == ConnectionRole::host || session.role == ConnectionRole::host_cursor) {
        locks.fanout = std::unique_lock(state.fanout_mutex);
    }
    if (session.role == ConnectionRole::host) {
        locks.stream_signal = std::unique_lock(state.stream_signal_mutex);
    }
    return locks;
}

bool has_active_relays(ClientSession& session) {
    std::lock_guard lock(session.activity_mutex);
    // Read under activity_mutex, like the counter it reads.
    return session.active_relays != 0;
}

bool codec_request_names(const std::optional<CodecRequest>& request, const ClientSession& host,
                         const ClientSession& viewer) {
    // All three ids must match, so a request from another session of the same viewer device does
    // not count.
    return request && request->host_session_id == host.session_id &&
           request->viewer_device_id == viewer.device_id &&
           request->viewer_session_id == viewer.session_id;
}

std::int64_t unix_seconds_checked() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock at or before 1970 would make every lease comparison meaningless, so it throws
    // instead.
    if (seconds < 1) {
        throw std::runtime_error("Relay authorization clock is invalid.");
    }
    return seconds;
}

}  // namespace

// The device video locks of the given devices, taken in ascending device-id order.
class DeviceVideoLocks {
  public:
    DeviceVideoLocks(SessionTables& session_tables, std::vector<std::string> device_ids) {
        // Sorting gives every caller the same lock order, and removing duplicates keeps one
        // device's mutex from being locked twice.
        std::sort(device_ids.begin(), device_ids.end());
        device_ids.erase(std::unique(device_ids.begin(), device_ids.end()), device_ids.end());
        for (const std::string& id : device_ids) {
            // An empty id, such as the target of a viewer with none, takes no lock.
            if (id.empty()) continue;
            // Holding the states keeps each mutex alive while it is locked. locks_ is declared
            // after states_, so it is destroyed first.
            states_.push_back(session_tables.device_route_states->acquire(id));
        }
        for (auto& state : states_) {
            locks_.emplace_back(state->device_video_mutex);
        }
    }
    // Unlocks in the reverse of the order the locks were taken.
    void release() {
        for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) {
            if (it->owns_lock()) it->unlock();
        }
    }

  private:
    std::vector<std::shared_ptr<DeviceRouteState>> states_;
    std::vector<std::unique_lock<RankedMutex>> locks_;
};

// Blocks the retire candidates and waits until no relay runs through them, with the
// publication locks taken again each round. Returns with the locks held.
template <typename Collect>
PublicationLocks block_and_drain(SessionTables& session_tables, const ClientSession& session,
                                 std::vector<SessionPtr>& transition, Collect collect) {
    // Each round locks again and collects again, because the published sessions may change while
    // the locks are let go.
    for (;;) {
        PublicationLocks locks = lock_publication_routes(session);
        std::vector<SessionPtr> candidates;
        {
            std::lock_guard sessions_lock(session_tables.sessions_mutex);
            collect(candidates);
        }
        for (const SessionPtr& candidate : candidates) {
            // A candidate is blocked only the first time it appears. transition collects all of
            // them, so the caller's cleanup can unblock each one.
            bool present = std::any_of(transition.begin(), transition.end(),
                                       [&](const SessionPtr& s) { return s == candidate; });
            if (!present) {
                transition.push_back(candidate);
                block_session_relays(*candidate);
            }
        }
        bool busy = std::any_of(candidates.begin(), candidates.end(),
                                [](const SessionPtr& s) { return has_active_relays(*s); });
        // Returns only with the locks held and every candidate idle, so no relay runs through a
        // session that is about to leave the tables.
        if (!busy) {
            return locks;
        }
        // Waiting happens without the locks, because a running relay may need them to finish.
        locks.release();
        for (const SessionPtr& candidate : candidates) {
            wait_session_relays_idle(*candidate);
        }
    }
}

namespace {

// The published sessions that publishing `s` replaces: same device, same role, and for a primary
// connection its cursor connection too. sessions_mutex held.
void collect_sessions_replaced_by(const SessionTables& session_tables, const ClientSession& s,
                                  std::vector<SessionPtr>& out) {
    const std::string& device = s.device_id;
    // A host or viewer replaces both the published primary of its device and that primary's cursor
    // connection. A cursor connection replaces only the published cursor of its own kind.
    switch (s.role) {
        case ConnectionRole::host:
            append_unique_session(out,
                                  find_published_session(session_tables.published_hosts, device));
            append_unique_session(
                out, find_published_session(session_tables.published_host_cursors, device));
            break;
        case ConnectionRole::viewer:
            append_unique_session(out,
                                  find_published_session(session_tables.published_viewers, device));
            append_unique_session(
                out, find_published_session(session_tables.published_viewer_cursors, device));
            break;
        case ConnectionRole::host_cursor:
            append_unique_session(
                out, find_published_session(session_tables.published_host_cursors, device));
            break;
        case ConnectionRole::viewer_cursor:
            append_unique_session(
                out, find_published_session(session_tables.published_viewer_cursors, device));
            break;
        default:
            break;
    }
}

// A replaced viewer's codec requests leave its host, whose epoch restarts if one went. Returns
// that host. sessions_mutex held.
SessionPtr forget_codec_requests_of(SessionTables& session_tables,
                                    const ClientSession& old_viewer) {
    SessionPtr host =
        find_published_session(session_tables.published_hosts, old_viewer.target_device_id);
    // A viewer whose target has no published host has no codec requests to forget.
    if (!host) return nullptr;
    bool emptied = false;
    // A request clears only when it names this viewer session.
    if (codec_request_names(host->requested_codec, *host, old_viewer)) {
        host->requested_codec.reset();
        emptied = true;
    }
    if (codec_request_names(host->transition_codec, *host, old_viewer)) {
        host->transition_codec.reset();
        emptied = true;
    }
    // The epoch restarts only when a request was actually dropped, and the host is returned in
    // either case.
    if (emptied) restart_host_video_epoch(session_tables, *host);
    return host;
}

// A removed host's cached picture and frame sequence go with it, or every device id ever seen
// would stay.
void forget_host_frame_records(RoutingTables& routing_tables, VideoTables& video_tables,
                               const ClientSession& host) {
    // Runs for every removed host, so both records go whether or not the host was still published.
    forget_latest_video_frame_of(video_tables, host);
    forget_frame_sequence_of(routing_tables, host);
}

// The host's fan-out snapshot still holds the removed sessions; an idle host would keep them
// (and their sockets) until its next frame.
void drop_stale_fanout_snapshot(SessionTables& session_tables, const std::string& host_device_id) {
    DeviceRouteStatePtr fanout_state = session_tables.device_route_states->acquire(host_device_id);
    std::lock_guard fanout_lock(fanout_state->fanout_mutex);
    // A snapshot built at the current generation already reflects the change and is kept. acquire
    // may create a fresh state here, whose snapshot is empty.
    if (fanout_state->fanout_snapshot &&
        fanout_state->fanout_snapshot->generation != session_tables.route_generation_now()) {
        fanout_state->fanout_snapshot.reset();
    }
}

// The sessions that publishing a session replaced, for retire_replaced_sessions, and the
// viewers of a host that was published, whose video source moves to it.
struct ReplacedSessions {
    SessionPtr session;
    SessionPtr host_cursor;
    SessionPtr viewer_cursor;
    std::vector<SessionPtr> host_viewers;
};

enum class TableEntry { entered, refused, viewer_at_limit };

// Enters `session` in the published map of its role, taking out what it replaces. The caller
// holds sessions_mutex and the device video locks and moves the route generation before it
// lets go of them. Changes nothing unless it returns entered.
TableEntry enter_published_tables(SessionTables& session_tables, VideoTables& video_tables,
                                  const ServerOptions& options, const SessionPtr& session,
                                  SessionPtr& previous_target_host, ReplacedSessions& replaced) {
    ClientSession& s = *session;
    const std::string& device = s.device_id;
    // Only hosts and viewers count toward max_sessions. A session that replaces one of its own
    // device keeps the count unchanged and is never refused for the limit.
    auto at_limit = [&] {
        return session_tables.published_hosts.size() + session_tables.published_viewers.size() >=
               options.max_sessions;
    };
    switch (s.role) {
        case ConnectionRole::viewer: {
            // The limit is checked before any table changes, so a refused viewer leaves everything
            // as it was.
            replaced.session = find_published_session(session_tables.published_viewers, device);
            if (!replaced.session && at_limit()) {
                return TableEntry::viewer_at_limit;
            }
            if (replaced.session) {
                // The replaced viewer's codec requests leave its host, and that host is reported
                // through previous_target_host.
                if (SessionPtr host = forget_codec_requests_of(session_tables, *replaced.session)) {
                    previous_target_host = host;
                }
            }
            SessionPtr target_host =
                find_published_session(session_tables.published_hosts, s.target_device_id);
            // A viewer whose target host is not published yet is bound to the empty session id.
            bind_viewer_video_source(s, target_host ? target_host->session_id : std::string());
            // The device's viewer cursor belonged to the replaced viewer. It leaves the table here
            // and is shut down later by retire_replaced_sessions.
            if (auto at = session_tables.published_viewer_cursors.find(device);
                at != session_tables.published_viewer_cursors.end()) {
                replaced.viewer_cursor = at->second;
                session_tables.published_viewer_cursors.erase(at);
            }
            session_tables.published_viewers[device] = session;
            break;
        }
        case ConnectionRole::host: {
            replaced.session = find_published_session(session_tables.published_hosts, device);
            if (!replaced.session && at_limit()) {
                return TableEntry::refused;
            }
            // Codec requests of the replaced host are cleared. Those of the same session published
            // again are kept.
            if (replaced.session && replaced.session != session) {
                replaced.session->requested_codec.reset();
                replaced.session->transition_codec.reset();
            }
            // The cached picture of the device belongs to the replaced host and is dropped.
            forget_latest_video_frame(video_tables, device);
            if (auto at = session_tables.published_host_cursors.find(device);
                at != session_tables.published_host_cursors.end()) {
                replaced.host_cursor = at->second;
                session_tables.published_host_cursors.erase(at);
            }
            session_tables.published_hosts[device] = session;
            // These viewers target this device and get their video source moved to the new host by
            // the caller.
            replaced.host_viewers = published_viewers_of(session_tables, device);
            break;
        }
        case ConnectionRole::host_cursor: {
            SessionPtr host = find_published_session(session_tables.published_hosts, device);
            // A host cursor needs a published host that the registry still holds as current. It is
            // bound to that host's session id, which is_session_current checks later.
            if (!host || !session_tables.registry.is_current_registration(
                             "host", host->device_id, host->target_device_id, host->session_id)) {
                return TableEntry::refused;
            }
            replaced.session =
                find_published_session(session_tables.published_host_cursors, device);
            s.bound_host_session_id = host->session_id;
            session_tables.published_host_cursors[device] = session;
            break;
        }
        case ConnectionRole::viewer_cursor: {
            SessionPtr viewer = find_published_session(session_tables.published_viewers, device);
            // A viewer cursor also needs its published viewer to target the same device as the
            // cursor itself.
            if (!viewer || viewer->target_device_id != s.target_device_id ||
                !session_tables.registry.is_current_registration(
                    "viewer", viewer->device_id, viewer->target_device_id, viewer->session_id)) {
                return TableEntry::refused;
            }
            replaced.session =
                find_published_session(session_tables.published_viewer_cursors, device);
            s.bound_viewer_session_id = viewer->session_id;
            session_tables.published_viewer_cursors[device] = session;
            break;
        }
        default:
            return TableEntry::refused;
    }
    return TableEntry::entered;
}

// What removing a session took out of the published maps.
struct RemovedSessions {
    bool removed = false;       // the session itself was published
    SessionPtr host_of_viewer;  // a removed viewer's host, whose codec requests it left
    SessionPtr host_cursor;     // the cursor connections that went with their primary
    SessionPtr viewer_cursor;
    std::vector<SessionPtr> host_viewers;  // a removed host's viewers, whose source moves
};

// Takes `session` out of the published map of its role, a primary with its cursor connection,
// when it is still the one published there. The caller holds sessions_mutex and the device
// video locks and moves the route generation before it lets go of them.
RemovedSessions take_out_of_published_tables(SessionTables& session_tables,
                                             const SessionPtr& session) {
    ClientSession& s = *session;
    const std::string& device = s.device_id;
    RemovedSessions taken;
    switch (s.role) {
        case ConnectionRole::host:
            // Nothing is taken out when another session has already replaced this one in the
            // table. removed then stays false and the caller skips grants and unregistering.
            if (find_published_session(session_tables.published_hosts, device) == session) {
                taken.removed = true;
                // Its codec requests leave with it.
                s.requested_codec.reset();
                s.transition_codec.reset();
                session_tables.published_hosts.erase(device);
                if (auto at = session_tables.published_host_cursors.find(device);
                    at != session_tables.published_host_cursors.end()) {
                    taken.host_cursor = at->second;
                    session_tables.published_host_cursors.erase(at);
                }
                // Collected after the host is erased. The viewers still target the device and move
                // to no source.
                taken.host_viewers = published_viewers_of(session_tables, device);
            }
            break;
        case ConnectionRole::viewer:
            if (find_published_session(session_tables.published_viewers, device) == session) {
                taken.removed = true;
                // Runs before the viewer is erased, and the host it returns later hears of the
                // changed codec selection.
                taken.host_of_viewer = forget_codec_requests_of(session_tables, s);
                session_tables.published_viewers.erase(device);
                if (auto at = session_tables.published_viewer_cursors.find(device);
                    at != session_tables.published_viewer_cursors.end()) {
                    taken.viewer_cursor = at->second;
                    session_tables.published_viewer_cursors.erase(at);
                }
            }
            break;
        case ConnectionRole::host_cursor:
            if (find_published_session(session_tables.published_host_cursors, device) == session) {
                taken.removed = true;
                session_tables.published_host_cursors.erase(device);
            }
            break;
        case ConnectionRole::viewer_cursor:
            if (find_published_session(session_tables.published_viewer_cursors, device) ==
                session) {
                taken.removed = true;
                session_tables.published_viewer_cursors.erase(device);
            }
            break;
        default:
            break;
    }
    return taken;
}

}  // namespace

void SessionPublication::retire_replaced_sessions(const SessionPtr& session,
                                                  const SessionPtr& old_session,
                                                  const SessionPtr& old_host_cursor,
                                                  const SessionPtr& old_viewer_cursor) {
    const std::string& device = session->device_id;
    // Skipped when the same session was published again. Its own grants and connection stay.
    if (old_session && old_session != session) {
        if (old_session->role == ConnectionRole::host) {
            withdraw_host_input_grants(routing_tables_, old_session->session_id);
        } else if (old_session->role == ConnectionRole::viewer) {
            // A viewer's input grant is revoked, and only an actual revoke is reported to the host
            // runtime.
            if (auto grant = revoke_viewer_input_grant(routing_tables_, old_session->session_id)) {
                router_.notify_host_runtime_input_revoked(*grant, "viewer_session_replaced");
            }
        }
    }
    // A cursor connection bound to the replaced primary cannot stay bound to the new one, so it is
    // shut down.
    if (old_host_cursor && old_host_cursor != session) {
        log_.log_error("invalidating host-cursor after primary Host replacement device=" +
                       escape_log_text(device));
        shutdown_session_both(*old_host_cursor);
    }
    if (old_viewer_cursor && old_viewer_cursor != session) {
        log_.log_error("invalidating viewer-cursor after primary Viewer replacement device=" +
                       escape_log_text(device));
        shutdown_session_both(*old_viewer_cursor);
    }
    // Only a different session replaced here counts as a reconnect.
    if (old_session && old_session != session) {
        counters_.reconnected_sessions.fetch_add(1);
        log_.log_error("replacing existing " +
                       std::string(connection_role_name(old_session->role)) +
                       " device=" + escape_log_text(old_session->device_id));
        shutdown_session_both(*old_session);
    }
}

bool SessionPublication::publish_session(const SessionPtr& session,
                                         SessionPtr& previous_target_host) {
    ClientSession& s = *session;
    const std::string device = s.device_id;
    std::vector<SessionPtr> transition;
    // The guard is given a callable that unblocks every session in transition, which
    // block_and_drain fills.
    RelayCleanupGuard unblock(
        failures_, "session_publish_transition_cleanup",
        [&] { unblock_session_relays(transition); }, session);

    auto role_slot = static_cast<std::uint32_t>(s.role);
    PublicationLocks locks =
        block_and_drain(session_tables_, s, transition, [&](std::vector<SessionPtr>& out) {
            collect_sessions_replaced_by(session_tables_, s, out);
        });
    // A newer registration of the same device and role has taken the token.
    if (s.publication_token == 0 || role_slot == 0 || role_slot > 4 ||
        s.route_state->publication_tokens[role_slot - 1] != s.publication_token) {
        return false;
    }

    std::optional<ViewerVideoSuspension> suspended_old_viewer;
    if (s.role == ConnectionRole::viewer) {
        SessionPtr older;
        {
            std::lock_guard sessions_lock(session_tables_.sessions_mutex);
            older = find_published_session(session_tables_.published_viewers, device);
        }
        // The older viewer's video is suspended before the table changes and restored on every
        // path that refuses the publication.
        if (older && older != session) {
            suspended_old_viewer = suspend_viewer_video(older);
        }
    }
    if (s.role == ConnectionRole::host || s.role == ConnectionRole::viewer) {
        std::string_view role_text = s.role == ConnectionRole::host ? "host" : "viewer";
        // A registration that has since passed to another session refuses the publication.
        if (!session_tables_.registry.is_current_registration(role_text, device, s.target_device_id,
                                                              s.session_id)) {
            if (suspended_old_viewer) {
                restore_viewer_video(video_writers_, *suspended_old_viewer);
            }
            return false;
        }
    }

    std::vector<std::string> affected;
    // A host locks its own device. A viewer locks its new target, plus the target of the viewer it
    // replaces, whose video source goes away.
    if (s.role == ConnectionRole::host) {
        affected.push_back(device);
    } else if (s.role == ConnectionRole::viewer) {
        affected.push_back(s.target_device_id);
        std::lock_guard sessions_lock(session_tables_.sessions_mutex);
        if (SessionPtr older = find_published_session(session_tables_.published_viewers, device)) {
            affected.push_back(older->target_device_id);
        }
    }
    DeviceVideoLocks video_locks(session_tables_, affected);

    ReplacedSessions replaced;
    {
        std::unique_lock sessions_lock(session_tables_.sessions_mutex);
        // Declared after sessions_lock, so it is destroyed first and the generation moves while
        // sessions_mutex is still held.
        RouteChangeNote route_change(session_tables_.route_generation);
        switch (enter_published_tables(session_tables_, video_tables_, options_, session,
                                       previous_target_host, replaced)) {
            case TableEntry::entered:
                break;
            case TableEntry::refused:
                // Returning releases the locks through their destructors, and the guard unblocks
                // the drained sessions.
                return false;
            case TableEntry::viewer_at_limit:
                // The locks are let go before the old viewer's video is restored.
                sessions_lock.unlock();
                video_locks.release();
                if (suspended_old_viewer)
                    restore_viewer_video(video_writers_, *suspended_old_viewer);
                return false;
        }
    }
    video_locks.release();
    // Viewers are rebound after the video locks are let go, with the route locks still held.
    for (const SessionPtr& viewer : replaced.host_viewers) {
        rebind_viewer_video(session_tables_, viewer);
    }
    locks.release();

    // Runs outside every lock, so shutting down old sessions cannot deadlock with the locks above.
    retire_replaced_sessions(session, replaced.session, replaced.host_cursor,
                             replaced.viewer_cursor);
    return true;
}

bool is_session_current(const SessionTables& session_tables, const ClientSession& s) {
    // The table entry must be this exact object, not just a session of the same device.
    auto is = [&](const PublishedSessions& map) {
        auto at = map.find(s.device_id);
        return at != map.end() && at->second.get() == &s;
    };
    switch (s.role) {
        case ConnectionRole::host:
            return is(session_tables.published_hosts);
        case ConnectionRole::viewer:
            return is(session_tables.published_viewers);
        case ConnectionRole::host_cursor: {
            if (!is(session_tables.published_host_cursors)) return false;
            auto host = session_tables.published_hosts.find(s.device_id);
            // A host cursor also counts as current only while it is bound to the host session
            // published now.
            return host != session_tables.published_hosts.end() &&
                   s.bound_host_session_id == host->second->session_id;
        }
        case ConnectionRole::viewer_cursor: {
            if (!is(session_tables.published_viewer_cursors)) return false;
            auto viewer = session_tables.published_viewers.find(s.device_id);
            return viewer != session_tables.published_viewers.end() &&
                   s.bound_viewer_session_id == viewer->second->session_id &&
                   s.target_device_id == viewer->second->target_device_id;
        }
        default:
            return false;
    }
}

bool is_host_side_session_current(const SessionTables& session_tables,
                                  const ClientSession& session) {
    if (session.role != ConnectionRole::host && session.role != ConnectionRole::host_cursor) {
        return false;
    }
    return is_session_current(session_tables, session);
}

bool is_viewer_side_session_of(const SessionTables& session_tables, const ClientSession& host,
                               const ClientSession& s) {
    if (s.role == ConnectionRole::viewer) {
        auto at = session_tables.published_viewers.find(s.device_id);
        // A viewer belongs to the host only when it is the published viewer of its device and
        // targets that host's device.
        return at != session_tables.published_viewers.end() && at->second.get() == &s &&
               s.target_device_id == host.device_id;
    }
    if (s.role == ConnectionRole::viewer_cursor) {
        auto at = session_tables.published_viewer_cursors.find(s.device_id);
        if (at == session_tables.published_viewer_cursors.end() || at->second.get() != &s)
            return false;
        auto viewer = session_tables.published_viewers.find(s.device_id);
        // A viewer cursor also needs its own published viewer, bound by session id, with both
        // targeting the host.
        return viewer != session_tables.published_viewers.end() &&
               s.bound_viewer_session_id == viewer->second->session_id &&
               s.target_device_id == host.device_id &&
               viewer->second->target_device_id == host.device_id;
    }
    return false;
}

bool is_host_session_current(SessionTables& session_tables, const SessionPtr& session) {
    // Unlike is_session_current, this asks the registry, not the published tables.
    return session && session->role == ConnectionRole::host &&
           session_tables.registry.is_current_registration(
               "host", session->device_id, session->target_device_id, session->session_id);
}

bool is_viewer_session_current(SessionTables& session_tables, const SessionPtr& session) {
    return session && session->role == ConnectionRole::viewer &&
           session_tables.registry.is_current_registration(
               "viewer", session->device_id, session->target_device_id, session->session_id);
}

std::vector<SessionPtr> published_viewers_of(const SessionTables& session_tables,
                                             const std::string& host_device_id) {
    std::vector<SessionPtr> viewers;
    // Scans every published viewer, so its cost grows with the number of viewers. Callers hold
    // sessions_mutex.
    for (const auto& [device, viewer] : session_tables.published_viewers) {
        if (viewer->target_device_id == host_device_id) viewers.push_back(viewer);
    }
    return viewers;
}

bool session_lease_holds(const ClientSession& session) {
    if (!session.lease_accepted) return false;
    // The lease holds strictly before lease_expires_at. At exactly that second it has lapsed.
    return static_cast<std::uint64_t>(unix_seconds_checked()) < session.lease_expires_at;
}

bool lease_allows_capability(const ServerOptions& options, const SessionPtr& session,
                             std::uint64_t capability) {
    if (!options.lease_required) return true;
    if (!session || !session->lease_accepted) return false;
    if (static_cast<std::uint64_t>(unix_seconds_checked()) >= session->lease_expires_at) {
        return false;
    }
    // Capability 0 needs only a live lease. Otherwise every bit asked for must be in the mask;
    // with mask 0b101, capability 0b100 passes and 0b110 fails.
    return capability == 0 || (session->lease_capability_mask & capability) == capability;
}

std::vector<SessionPtr> viewer_sessions_of_host(SessionTables& session_tables,
                                                const ServerOptions& options,
                                                const std::string& host_device_id) {
    // Registry ids are read before sessions_mutex is taken. Ids without a published viewer are
    // skipped.
    std::vector<std::string> ids = session_tables.registry.viewers_of_host(host_device_id);
    std::vector<SessionPtr> viewers;
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    for (const std::string& id : ids) {
        SessionPtr viewer = find_published_session(session_tables.published_viewers, id);
        if (!viewer) continue;
        if (options.lease_required) {
            // With leases required, a viewer receives only while its lease holds and grants bit 1.
            if (!session_lease_holds(*viewer) || (viewer->lease_capability_mask & 1) == 0) continue;
        }
        viewers.push_back(viewer);
    }
    return viewers;
}

std::vector<SessionPtr> cursor_recipients_of_host(SessionTables& session_tables,
                                                  const ServerOptions& options,
                                                  const std::string& host_device_id) {
    std::vector<std::string> ids = session_tables.registry.viewers_of_host(host_device_id);
    std::vector<SessionPtr> recipients;
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    for (const std::string& id : ids) {
        SessionPtr cursor = find_published_session(session_tables.published_viewer_cursors, id);
        SessionPtr viewer = find_published_session(session_tables.published_viewers, id);
        // The cursor connection is chosen only when it and its viewer both pass the lease check
        // and the cursor is bound to that viewer and targets this host. Otherwise the viewer
        // itself receives, if it targets this host.
        if (cursor && viewer && lease_allows_capability(options, cursor, 1) &&
            lease_allows_capability(options, viewer, 1) &&
            cursor->bound_viewer_session_id == viewer->session_id &&
            cursor->target_device_id == host_device_id &&
            viewer->target_device_id == host_device_id) {
            recipients.push_back(cursor);
        } else if (viewer && viewer->target_device_id == host_device_id &&
                   lease_allows_capability(options, viewer, 1)) {
            recipients.push_back(viewer);
        }
    }
    return recipients;
}

SessionPtr paired_host_of_viewer(SessionTables& session_tables, const ClientSession& viewer) {
    std::string target = session_tables.registry.viewer_target(viewer.device_id);
    // A viewer without a registered target has no paired host.
    if (target.empty()) return nullptr;
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    return find_published_session(session_tables.published_hosts, target);
}

void SessionPublication::remove_session(const SessionPtr& session) {
    ClientSession& s = *session;
    if (options_.lease_required) {
        abort_pending_lease_authorizations(lease_tables_, s);
    }
    // A session without a route state has no route locks to take, so only its file routes are
    // removed.
    if (!s.route_state) {
        remove_session_file_routes(routing_tables_, s);
        return;
    }
    const std::string device = s.device_id;
    std::vector<SessionPtr> transition;
    RelayCleanupGuard unblock(
        failures_, "session_remove_transition_cleanup", [&] { unblock_session_relays(transition); },
        session);

    PublicationLocks locks =
        block_and_drain(session_tables_, s, transition, [&](std::vector<SessionPtr>& out) {
            auto collect_if_published = [&](const PublishedSessions& own,
                                            const PublishedSessions* cursor) {
                // Only a session still published in its own table is drained, together with its
                // cursor connection.
                if (find_published_session(own, device) != session) return;
                append_unique_session(out, session);
                if (cursor) append_unique_session(out, find_published_session(*cursor, device));
            };
            switch (s.role) {
                case ConnectionRole::host:
                    collect_if_published(session_tables_.published_hosts,
                                         &session_tables_.published_host_cursors);
                    break;
                case ConnectionRole::viewer:
                    collect_if_published(session_tables_.published_viewers,
                                         &session_tables_.published_viewer_cursors);
                    break;
                case ConnectionRole::host_cursor:
                    collect_if_published(session_tables_.published_host_cursors, nullptr);
                    break;
                case ConnectionRole::viewer_cursor:
                    collect_if_published(session_tables_.published_viewer_cursors, nullptr);
                    break;
                default:
                    break;
            }
        });

    std::vector<std::string> affected;
    // Each role locks the device video of the host whose output it fed or watched.
    if (s.role == ConnectionRole::host) affected.push_back(device);
    if (s.role == ConnectionRole::viewer) affected.push_back(s.target_device_id);
    DeviceVideoLocks video_locks(session_tables_, affected);

    RemovedSessions taken;
    {
        std::lock_guard sessions_lock(session_tables_.sessions_mutex);
        // Declared after sessions_lock, so the generation moves before sessions_mutex is let go.
        RouteChangeNote route_change(session_tables_.route_generation);
        taken = take_out_of_published_tables(session_tables_, session);
    }
    video_locks.release();
    for (const SessionPtr& viewer : taken.host_viewers) {
        rebind_viewer_video(session_tables_, viewer);
    }
    locks.release();

    // Grants are withdrawn only for a session that was still published. A replaced one had its
    // grants handled by retire_replaced_sessions.
    if (taken.removed && s.role == ConnectionRole::host) {
        withdraw_host_input_grants(routing_tables_, s.session_id);
    } else if (taken.removed && s.role == ConnectionRole::viewer) {
        if (auto grant = revoke_viewer_input_grant(routing_tables_, s.session_id)) {
            router_.notify_host_runtime_input_revoked(*grant, "viewer_disconnected");
        }
    }
    if (taken.host_cursor && taken.host_cursor != session)
        shutdown_session_both(*taken.host_cursor);
    if (taken.viewer_cursor && taken.viewer_cursor != session) {
        shutdown_session_both(*taken.viewer_cursor);
    }
    if (s.role == ConnectionRole::host) {
        forget_host_frame_records(routing_tables_, video_tables_, s);
    }
    // The viewers are gathered before the host is unregistered, and are notified only when
    // unregister_host reports that this session's registration went.
    if (taken.removed && s.role == ConnectionRole::host) {
        std::vector<SessionPtr> viewers =
            viewer_sessions_of_host(session_tables_, options_, device);
        if (session_tables_.registry.unregister_host(device, s.session_id)) {
            notify_viewers_host_offline(session, viewers);
        }
    } else if (taken.removed && s.role == ConnectionRole::viewer) {
        session_tables_.registry.unregister_viewer(device, s.session_id);
        // The host hears of the change in codec selection now that this viewer is gone. The host
        // session id is empty when no published host was found.
        video_.notify_host_selected_video_codec(
            s.target_device_id,
            taken.host_of_viewer ? taken.host_of_viewer->session_id : std::string(), device);
    }
    if (taken.removed && (s.role == ConnectionRole::host || s.role == ConnectionRole::viewer)) {
        // The snapshot of the host this session fed or watched may still hold removed sessions.
        drop_stale_fanout_snapshot(session_tables_,
                                   s.role == ConnectionRole::host ? device : s.target_device_id);
    }
    remove_session_file_routes(routing_tables_, s);
}

void SessionPublication::notify_viewers_host_offline(const SessionPtr& host,
                                                     const std::vector<SessionPtr>& viewers) {
    // Only a host with a device id and at least one viewer leads to notices.
    if (!host || host->role != ConnectionRole::host || host->device_id.empty() || viewers.empty()) {
        return;
    }
    // One frame is built and shared by every viewer's notice.
    auto notice = std::make_shared<const protocol::Frame>(
        protocol::make_text_frame(protocol::MessageType::error, "host_offline"));
    const std::string host_device = host->device_id;
    // Each viewer's writer sends its notice: a stalled viewer holds up neither the removal
    // nor the other viewers.
    for (const SessionPtr& viewer : viewers) {
        std::weak_ptr<ClientSession> weak_viewer = viewer;
        boundary_.post_non_video_if_current(
            viewer, notice,
            [this, host_device] {
                // The condition holds only while the device has no host registration, so a host
                // that registered again meanwhile ends the reason to send.
                return !session_tables_.registry.has_host_registration(host_device);
            },
            [this, host_device, weak_viewer](RouteSendResult result) {
                // The viewer is held weakly, so a pending callback does not keep a closed session
                // alive.
                SessionPtr v = weak_viewer.lock();
                if (!v) return;
                if (result == RouteSendResult::sent) {
                    log_.log_info(
                        "notified viewer host_offline host=" + escape_log_text(host_device) +
                        " viewer=" + escape_log_text(v->device_id));
                } else if (result == RouteSendResult::send_failed) {
                    // A viewer that could not be sent the notice is closed. The remaining results
                    // are ignored.
                    boundary_.close_session(v);
                }
            });
    }
}

SessionPtr published_host(SessionTables& session_tables, const std::string& device_id) {
    // Reads the table under sessions_mutex, so it must not be called with that mutex held.
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    return find_published_session(session_tables.published_hosts, device_id);
}

}  // namespace brenmarlow::server
