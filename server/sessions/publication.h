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
#include "server/relay_server.h"

namespace brenmarlow::server {

class RelayLog;
class VideoRelay;
struct RoutingTables;
struct SessionTables;

// False when the session could not be published (a newer registration took its place, the
// relay is full, or the host or viewer a cursor channel belongs to is gone).
bool publish_session(RelayServer::Impl& relay, const SessionPtr& session,
                     SessionPtr& previous_target_host);
// Takes the session out of the published tables and lets go of what it held.
void remove_session(RelayServer::Impl& relay, const SessionPtr& session);
// Sends "host_offline" to each viewer, on its writer.
void notify_viewers_host_offline(RelayServer::Impl& relay, const SessionPtr& host,
                                 const std::vector<SessionPtr>& viewers);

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
