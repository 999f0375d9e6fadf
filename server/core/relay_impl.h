#pragma once
// The relay: its lifecycle, workers and connection service, and what every part uses: the
// send boundary with its answers and drops (`RelaySendBoundary`, routing/send_boundary.h, the
// relay's `boundary`), the failure reporting (`RelayFailures`, core/relay_failures.h, its
// `failures`), the connection writers and the log. Internal to the server library. The parts'
// own operations are declared in their folders: publication and removal in
// sessions/publication.h (`SessionPublication`, the relay's `publication`), currency there too,
// dispatch and routing in frame_routing.h (`FrameRouter`, the relay's `router`), video in
// video/video_relay.h (`VideoRelay`, the relay's `video`), the lease handshakes in
// leases/lease_gate.h (`LeaseGate`, the relay's `leases`), the LAN front ends in
// lan/front_ends.h. None of them holds the relay itself.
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
// connection serves it; one reaper joins finished workers. `running` and the
// failed component (`failures`) are atomics. The connections' writer threads are
// `connection_writers` (server/connection/connection_writers.h). The parts' headers say which lock
// guards what; the lock order of the relay's mutexes is the table in docs/architecture.md. No lock
// is held while a thread is joined or a frame is written.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/net/tcp_socket.h"
#include "server/connection/background_thread.h"
#include "server/connection/connection_writers.h"
#include "server/connection/ranked_mutex.h"
#include "server/connection/relay_log.h"
#include "server/connection/relay_socket.h"
#include "server/connection/writer_pool.h"
#include "server/core/client_session.h"
#include "server/core/relay_failures.h"
#include "server/relay_server.h"
#include "server/routing/send_boundary.h"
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
class LeaseGate;
class SessionPublication;
class VideoRelay;

struct RelayServer::Impl {
    Impl(ServerOptions options_value, std::ostream& log_out, std::ostream& log_err);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Lifecycle and accept loop.
    void run();
    void stop();
    void close_listener() noexcept;
    void accept_loop();
    void shutdown_all_sessions() noexcept;

    // Admission.
    bool admit_connection(const SessionPtr& session);
    void withdraw_admission(const SessionPtr& session);

    // Workers and reaper; background failures, and the release of a thread, go to `failures`.
    void start_client_worker(const SessionPtr& session);
    void client_worker_thread(const SessionPtr& session, const ClientWorker& worker);
    void finish_client_worker(const ClientWorker& worker);
    void start_client_reaper();
    void reap_client_workers();
    void join_client_threads();

    // Connection service.
    void serve_client(const SessionPtr& session);
    void log_connection_closed(const ClientSession& session);

    // Connection writers (connection_writer.cpp); the sends on them are the send boundary's.
    void stop_connection_writer(const SessionPtr& session) noexcept;
    void stop_all_connection_writers() noexcept;

    void log_info(std::string_view message) { log.log_info(message); }
    void log_error(std::string_view message) { log.log_error(message); }

    ServerOptions options;
    net::WinsockRuntime winsock;
    RelayLog log;

    std::atomic<bool> running{true};

    PartialFrameBudget partial_frame_budget{relay_partial_frame_budget_bytes};

    // Destroyed from the bottom up: the tables and the writers' records before the workers,
    // the workers before the discovery thread and the counters.
    const std::unique_ptr<RelayCounters> counters;
    const std::unique_ptr<LanFrontEnds> front_ends;
    const std::unique_ptr<RelayLifecycle> lifecycle;

    // How a part reports a failure it cannot hand back: recorded, the relay stopped, logged.
    RelayFailures failures;

    // The connections' writer threads; each connection stays there until its writer is joined.
    ConnectionWriters connection_writers{[this](std::exception_ptr error) {
        failures.log_background_failure("connection_writer", nullptr, std::move(error));
    }};

    const std::unique_ptr<SessionTables> session_tables;
    const std::unique_ptr<LeaseTables> lease_tables;
    const std::unique_ptr<RoutingTables> routing_tables;
    const std::unique_ptr<VideoTables> video_tables;

    // The send boundary, answers and closes; the lease handshakes, the video and routing
    // operations and publication. Built from the parts above and the video writers, they hold
    // no state of their own, and the video writers that call them end before they go.
    RelaySendBoundary boundary;
    const std::unique_ptr<LeaseGate> leases;
    const std::unique_ptr<VideoRelay> video;
    const std::unique_ptr<FrameRouter> router;
    const std::unique_ptr<SessionPublication> publication;

    // The threads that write viewers' video; last, so that they end before anything they use.
    WriterPool video_writers{default_writer_threads()};
};

}  // namespace brenmarlow::server
