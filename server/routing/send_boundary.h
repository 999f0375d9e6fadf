#pragma once
// The relay's send boundary and everything that sends, answers or drops on a connection's
// writer: the route check at the write, the sends and posts of routed frames, error answers,
// refused registrations and closes. The relay owns one, built from the parts it reads, and
// hands it by reference to the parts that send (`FrameRouter`, `VideoRelay`, the leases, the
// publication and the connection service).
//
// Threading: any relay thread. Sends to a connection run on its writer thread; a thread never
// waits for a writer while it holds a relay lock, and a writer never waits for another writer.
// Functions marked "locked" expect sessions_mutex held; the others take the route locks,
// sessions_mutex and the connection's fences in the order of the table in
// docs/architecture.md and hold none of them while a frame is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/frame.h"
#include "server/connection/connection_writers.h"
#include "server/core/client_session.h"
#include "server/routing/routing_types.h"
#include "server/server_options.h"

namespace brenmarlow::server {

class RelayFailures;
class RelayLog;
struct RoutingTables;
struct SessionTables;

// Results of the send boundary.
enum class TicketSendResult : int { sent = 0, skipped = 1, failed = 3 };
enum class RouteSendResult : int {
    sent = 0,
    source_replaced = 1,
    destination_replaced = 2,
    send_failed = 4,
};

struct RouteEndpoints {
    bool source_current = false;
    bool destination_current = false;
};

// Optional parts of a routed send, each run at the send boundary on the destination's writer
// under its send gate with no relay table lock held. `before_write` runs once every check has
// passed, right before the bytes go out (it lets go of what only the checks needed).
struct SendOptions {
    std::optional<FileRouteSnapshot> file_route_ticket;
    std::function<bool()> still_current;
    std::function<void(std::optional<protocol::Frame>&)> frame_builder;
    std::function<void(const protocol::Frame&)> after_send;
    std::function<void()> before_write;
};

using SharedOutboundFrame = std::shared_ptr<const protocol::Frame>;

class RelaySendBoundary {
  public:
    // Takes a dropped session out of the published tables; the relay's removal, called by
    // close_session only.
    using SessionRemoval = std::function<void(const SessionPtr&)>;

    RelaySendBoundary(SessionTables& session_tables, RoutingTables& routing_tables,
                      ConnectionWriters& connection_writers, RelayFailures& failures,
                      const ServerOptions& options, RelayLog& log, SessionRemoval remove_session)
        : session_tables_(session_tables),
          routing_tables_(routing_tables),
          connection_writers_(connection_writers),
          failures_(failures),
          options_(options),
          log_(log),
          remove_session_(std::move(remove_session)) {}
    RelaySendBoundary(const RelaySendBoundary&) = delete;
    RelaySendBoundary& operator=(const RelaySendBoundary&) = delete;

    // The send boundary (send_boundary.cpp).
    RouteEndpoints route_endpoints_current(const ClientSession& source,
                                           const ClientSession& destination,
                                           bool host_route) const;  // locked
    TicketSendResult send_frame_with_ticket(const SessionPtr& destination,
                                            const protocol::Frame& frame,
                                            const SendOptions& options, std::int64_t timeout_ms);
    bool send_on_route(const SessionPtr& destination, const protocol::Frame& frame);
    RouteSendResult send_non_video_on_route(const SessionPtr& source, const SessionPtr& destination,
                                            const protocol::Frame& frame, bool host_route,
                                            const SendOptions& options = {});
    // host_route derived from the two roles.
    RouteSendResult send_non_video_on_route(const SessionPtr& source, const SessionPtr& destination,
                                            const protocol::Frame& frame,
                                            const SendOptions& options = {});
    RouteSendResult send_non_video_if_current(const SessionPtr& session,
                                              const protocol::Frame& frame,
                                              const std::function<bool()>& still_current,
                                              const SendOptions& options = {});
    // The same sends without waiting: the whole send boundary runs later on the destination's
    // writer, then `on_done` (may be empty) gets the result there. Everything the options and
    // `on_done` refer to must be owned by them.
    void post_non_video_on_route(const SessionPtr& source, const SessionPtr& destination,
                                 SharedOutboundFrame frame, bool host_route, SendOptions options,
                                 std::function<void(RouteSendResult)> on_done);
    void post_non_video_if_current(const SessionPtr& session, SharedOutboundFrame frame,
                                   std::function<bool()> still_current,
                                   std::function<void(RouteSendResult)> on_done);

    // Sends on the connection writers (writer_sends.cpp).
    // Queues the task for the destination's writer, starting the writer at the first task.
    // False, with the task dropped, when the connection has ended or its queue is full; a full
    // queue ends the connection.
    bool post_to_writer(const SessionPtr& destination, OutboundQueue::Task task,
                        std::uint64_t bytes, bool wait_for_room);
    // Runs `deliver` on the destination's writer and returns its result: at once when called
    // on that writer or on another writer (which never waits for a writer); else queued and
    // waited for. A connection that ended reads destination_replaced, a full queue
    // send_failed.
    RouteSendResult run_send_on_writer(const SessionPtr& destination,
                                       const std::function<RouteSendResult()>& deliver,
                                       std::uint64_t bytes);

    // Answers and drops (writer_sends.cpp).
    void send_error_to_session(ClientSession& session, std::string_view reason) noexcept;
    void reject_registration(ClientSession& session, std::string_view reason);
    void close_session(const SessionPtr& session);

  private:
    SessionTables& session_tables_;
    RoutingTables& routing_tables_;
    ConnectionWriters& connection_writers_;
    RelayFailures& failures_;
    const ServerOptions& options_;
    RelayLog& log_;
    SessionRemoval remove_session_;
};

}  // namespace brenmarlow::server
