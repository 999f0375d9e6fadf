#pragma once
// The relay: its lifecycle, workers and connection service, and the operations every part
// uses: the send boundary, the connection writers, answers and drops, the log. Internal to the
// server library. The parts' own operations are declared in their folders: publication,
// currency and removal in sessions/publication.h, dispatch and routing in frame_routing.h
// (`FrameRouter`, the relay's `router`), video in video/video_relay.h (`VideoRelay`, the relay's
// `video`), leases in leases/, the LAN front ends in lan/front_ends.h.
//
// The state of each concern is a part of its own, declared in its folder and visible only to
// the files that include that header: `RelayLifecycle` (core/relay_lifecycle.h: listener,
// connections, workers, reaper), `RelayCounters` (core/relay_counters.h), `SessionTables`
// (sessions/session_tables.h: registry, published sessions, route generation), `RoutingTables`
// (routing/routing_tables.h: input grants, file routes, frame statistics), `VideoTables`
// (video/video_tables.h: latest-frame cache, running senders), `LeaseTables`
// (leases/lease_tables.h) and `LanFrontEnds` (lan/front_ends.h). Each part is made with the
// relay and lives as long as it.
//
// Threading: the thread that calls run() accepts connections; one worker thread per admitted
// connection serves it; one reaper joins finished workers. `running` and
// `background_failure_component` are atomics. The connections' writer threads are
// `connection_writers` (server/connection/connection_writers.h). The parts' headers say which lock
// guards what; the lock order of the relay's mutexes is the table in docs/architecture.md. No lock
// is held while a thread is joined or a frame is written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "server/connection/background_thread.h"
#include "server/connection/connection_writers.h"
#include "server/connection/ranked_mutex.h"
#include "server/connection/relay_log.h"
#include "server/connection/relay_socket.h"
#include "server/connection/writer_pool.h"
#include "server/core/client_session.h"
#include "server/relay_server.h"
#include "server/routing/routing_types.h"
#include "server/server_options.h"

namespace brenmarlow::server {

struct ClientWorker;
struct RelayLifecycle;
struct RelayCounters;
struct SessionTables;
struct RoutingTables;
struct VideoTables;
struct LeaseTables;
struct LanFrontEnds;
class FrameRouter;
class VideoRelay;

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

struct RelayServer::Impl {
    Impl(ServerOptions options_value, std::ostream& log_out, std::ostream& log_err);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Lifecycle and accept loop.
    void run();
    void stop();
    void close_listener() noexcept;
    // Ends the accept loop's wait at once (it shuts the listener down) once `running` is false.
    void interrupt_accept() noexcept;
    void accept_loop();
    void shutdown_all_sessions() noexcept;

    // Admission.
    bool admit_connection(const SessionPtr& session);
    void withdraw_admission(const SessionPtr& session);

    // Workers, reaper and background failures.
    void start_client_worker(const SessionPtr& session);
    void client_worker_thread(const SessionPtr& session, const ClientWorker& worker);
    void finish_client_worker(const ClientWorker& worker);
    void start_client_reaper();
    void reap_client_workers();
    void join_client_threads();
    ReleaseResult release_thread(std::unique_ptr<BackgroundThread>& record, const char* component,
                                 const SessionPtr& session);
    void act_on_release_result(ReleaseResult result, const char* component,
                               std::unique_ptr<BackgroundThread>& record);
    void record_background_component(const char* component) noexcept;
    // Records the component, clears `running` and wakes the reaper; logs nothing.
    void stop_relay(const char* component) noexcept;
    void stop_after_background_failure(const char* component, const SessionPtr& session,
                                       std::exception_ptr error) noexcept;
    void log_background_failure(const char* component, const SessionPtr& session,
                                std::exception_ptr error) noexcept;

    // Connection service.
    void serve_client(const SessionPtr& session);
    void log_connection_closed(const ClientSession& session);

    // Send boundary (routing/send_boundary.cpp). Functions marked "locked" expect
    // sessions_mutex held.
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

    // Connection writers (connection_writer.cpp). Sends to a connection run on its writer
    // thread; a thread never waits for a writer while it holds a relay lock, and a writer
    // never waits for another writer.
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
    // True on the writer thread of this session; of any session.
    static bool on_writer_of(const ClientSession& session);
    static bool on_a_writer();
    void stop_connection_writer(const SessionPtr& session) noexcept;
    void stop_all_connection_writers() noexcept;

    // Answers and drops.
    void send_error_to_session(ClientSession& session, std::string_view reason) noexcept;
    void reject_registration(ClientSession& session, std::string_view reason);
    void close_session(const SessionPtr& session);

    void log_info(std::string_view message) { log.log_info(message); }
    void log_error(std::string_view message) { log.log_error(message); }

    ServerOptions options;
    net::WinsockRuntime winsock;
    RelayLog log;

    std::atomic<bool> running{true};
    std::atomic<const char*> background_failure_component{nullptr};

    PartialFrameBudget partial_frame_budget{relay_partial_frame_budget_bytes};

    // Destroyed from the bottom up: the tables and the writers' records before the workers,
    // the workers before the discovery thread and the counters.
    const std::unique_ptr<RelayCounters> counters;
    const std::unique_ptr<LanFrontEnds> front_ends;
    const std::unique_ptr<RelayLifecycle> lifecycle;

    // The connections' writer threads; each connection stays there until its writer is joined.
    ConnectionWriters connection_writers{[this](std::exception_ptr error) {
        log_background_failure("connection_writer", nullptr, std::move(error));
    }};

    const std::unique_ptr<SessionTables> session_tables;
    const std::unique_ptr<LeaseTables> lease_tables;
    const std::unique_ptr<RoutingTables> routing_tables;
    const std::unique_ptr<VideoTables> video_tables;

    // The routing and video operations, built from the parts above and the video writers; they
    // hold no state of their own, and the video writers that call them end before they go.
    const std::unique_ptr<FrameRouter> router;
    const std::unique_ptr<VideoRelay> video;

    // The threads that write viewers' video; last, so that they end before anything they use.
    WriterPool video_writers{default_writer_threads()};
};

}  // namespace brenmarlow::server
