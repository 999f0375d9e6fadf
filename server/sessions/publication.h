#pragma once
// Publication, currency and removal of the relay's sessions. A registered session becomes the
// published one of its device and role, replacing (and ending) the session it supersedes; a
// send checks that both ends are still the published ones; a session that ends is taken out
// and what it held is let go.
//
// Threading: any relay thread. Functions marked "locked" expect sessions_mutex held by the
// caller; the others take the locks they need in the order of the table in
// docs/architecture.md. Publication and removal move the route generation before they let go
// of sessions_mutex, so no frame of a stale route goes out once the change is visible.

#include <cstdint>
#include <string>
#include <vector>

#include "server/core/client_session.h"
#include "server/server_options.h"

namespace brenmarlow::server {

class FrameRouter;
class RelayFailures;
class RelayLog;
class RelaySendBoundary;
class VideoRelay;
class WriterPool;
struct LeaseTables;
struct RelayCounters;
struct RoutingTables;
struct SessionTables;
struct VideoTables;

// Publication and removal, which also send, notify and let go of other parts' records: built
// by the relay from the parts they use and the routing and video operations whose notices they
// send. Lives as long as the relay; the send boundary reaches remove_session for a close.
class SessionPublication {
  public:
    SessionPublication(SessionTables& session_tables, RoutingTables& routing_tables,
                       VideoTables& video_tables, LeaseTables& lease_tables,
                       RelayCounters& counters, WriterPool& video_writers, VideoRelay& video,
                       FrameRouter& router, RelaySendBoundary& boundary, RelayFailures& failures,
                       const ServerOptions& options, RelayLog& log)
        : session_tables_(session_tables),
          routing_tables_(routing_tables),
          video_tables_(video_tables),
          lease_tables_(lease_tables),
          counters_(counters),
          video_writers_(video_writers),
          video_(video),
          router_(router),
          boundary_(boundary),
          failures_(failures),
          options_(options),
          log_(log) {}
    SessionPublication(const SessionPublication&) = delete;
    SessionPublication& operator=(const SessionPublication&) = delete;

    // False when the session could not be published (a newer registration took its place, the
    // relay is full, or the host or viewer a cursor channel belongs to is gone).
    bool publish_session(const SessionPtr& session, SessionPtr& previous_target_host);
    // Takes the session out of the published tables and lets go of what it held.
    void remove_session(const SessionPtr& session);
    // Sends "host_offline" to each viewer, on its writer.
    void notify_viewers_host_offline(const SessionPtr& host,
                                     const std::vector<SessionPtr>& viewers);

  private:
    // After publication, with no lock held: what the replaced sessions held goes, and their
    // connections end.
    void retire_replaced_sessions(const SessionPtr& session, const SessionPtr& old_session,
                                  const SessionPtr& old_host_cursor,
                                  const SessionPtr& old_viewer_cursor);

    SessionTables& session_tables_;
    RoutingTables& routing_tables_;
    VideoTables& video_tables_;
    LeaseTables& lease_tables_;
    RelayCounters& counters_;
    WriterPool& video_writers_;
    VideoRelay& video_;
    FrameRouter& router_;
    RelaySendBoundary& boundary_;
    RelayFailures& failures_;
    const ServerOptions& options_;
    RelayLog& log_;
};

bool is_session_current(const SessionTables& session_tables,
                        const ClientSession& session);  // locked
bool is_host_side_session_current(const SessionTables& session_tables,
                                  const ClientSession& session);  // locked
bool is_viewer_side_session_of(const SessionTables& session_tables, const ClientSession& host,
                               const ClientSession& session);  // locked
bool is_host_session_current(SessionTables& session_tables, const SessionPtr& session);
bool is_viewer_session_current(SessionTables& session_tables, const SessionPtr& session);

std::vector<SessionPtr> published_viewers_of(const SessionTables& session_tables,
                                             const std::string& host_device_id);  // locked
std::vector<SessionPtr> viewer_sessions_of_host(SessionTables& session_tables,
                                                const ServerOptions& options,
                                                const std::string& host_device_id);
std::vector<SessionPtr> cursor_recipients_of_host(SessionTables& session_tables,
                                                  const ServerOptions& options,
                                                  const std::string& host_device_id);
SessionPtr paired_host_of_viewer(SessionTables& session_tables, const ClientSession& viewer);
SessionPtr published_host(SessionTables& session_tables, const std::string& device_id);

// Lease checks that need no handshake state.
bool lease_allows_capability(const ServerOptions& options, const SessionPtr& session,
                             std::uint64_t capability);
// The session's lease was accepted and has not expired.
bool session_lease_holds(const ClientSession& session);

// Refreshes the session's registration on each of its frames, restoring it (and a viewer's
// pairing, with its input grant and codec policy) when the registry let it lapse; false ends
// the connection.
bool touch_session_registration(SessionTables& session_tables, RoutingTables& routing_tables,
                                VideoRelay& video, const ServerOptions& options, RelayLog& log,
                                const SessionPtr& session);

}  // namespace brenmarlow::server
