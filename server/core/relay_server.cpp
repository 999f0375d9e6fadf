/*
 * Builds the relay and runs its life. The constructor wires every part from the options and the
 * shared tables. run() binds the listener, starts discovery and the reaper, then serves the accept
 * loop until `running` is cleared or the listener is gone. Each accepted socket becomes a session;
 * admit_connection() counts it against the worker and pending-first-frame limits, and then a
 * worker thread takes it. stop() may come from any thread: it clears `running`, closes the
 * listener to end the wait, and closes every session socket. The teardown in run() and in the
 * destructor closes sessions and the listener, stops discovery, joins the workers, and only then
 * stops the connection writers.
 */
#include "server/relay_server.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include "protocol/crypto/crypto.h"
#include "protocol/net/transport_security.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_impl.h"
#include "server/core/relay_lifecycle.h"
#include "server/frame_routing.h"
#include "server/lan/front_ends.h"
#include "server/leases/lease_gate.h"
#include "server/leases/lease_tables.h"
#include "server/option_validation.h"
#include "server/routing/routing_tables.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"
#include "server/video/video_tables.h"

namespace brenmarlow::server {
namespace {

using protocol::secure_wipe;

// Stopping shuts the listener down, which ends the wait at once; the time-out only bounds how
// long a stop that came another way goes unnoticed.
constexpr std::int64_t accept_wait_ms = 1000;
// Consecutive accept failures sleep for 50, 100, 200, 400 and 800 ms, then 1000 ms each time,
// until an accept returns again.
constexpr auto accept_backoff_initial = std::chrono::milliseconds(50);
constexpr auto accept_backoff_max = std::chrono::milliseconds(1000);

RelayLogSettings log_settings_of(const ServerOptions& options) {
    RelayLogSettings settings;
    settings.log_file = options.log_file;
    settings.log_max_bytes = options.log_max_bytes;
    settings.log_retained_files = options.log_retained_files;
    return settings;
}

}  // namespace

// Members are built in declaration order. So `failures` gets a lifecycle and a log that already
// exist, and each later part gets the tables declared above it.
RelayServer::Impl::Impl(ServerOptions options_value, std::ostream& log_out, std::ostream& log_err)
    : options(std::move(options_value)),
      log(log_settings_of(options), log_out, log_err),
      counters(std::make_unique<RelayCounters>()),
      front_ends(std::make_unique<LanFrontEnds>()),
      lifecycle(std::make_unique<RelayLifecycle>()),
      failures(running, *lifecycle, log),
      session_tables(std::make_unique<SessionTables>(options)),
      lease_tables(std::make_unique<LeaseTables>()),
      routing_tables(std::make_unique<RoutingTables>()),
      video_tables(std::make_unique<VideoTables>()),
      // A close takes the session out through publication, built below before any close.
      boundary(*session_tables, *routing_tables, connection_writers, failures, options, log,
               [this](const SessionPtr& session) { publication->remove_session(session); }),
      leases(std::make_unique<LeaseGate>(*session_tables, *lease_tables, boundary, failures,
                                         options, log)),
      video(std::make_unique<VideoRelay>(*session_tables, *video_tables, *routing_tables, *counters,
                                         video_writers, boundary, failures, options, log)),
      router(std::make_unique<FrameRouter>(*session_tables, *routing_tables, *counters, *video,
                                           *leases, boundary, failures, options, log)),
      publication(std::make_unique<SessionPublication>(
          *session_tables, *routing_tables, *video_tables, *lease_tables, *counters, video_writers,
          *video, *router, boundary, failures, options, log)) {
    validate_server_options(options);
    // Starting a worker inside the limit must not reallocate the records.
    lifecycle->client_workers.reserve(static_cast<std::size_t>(options.max_connection_workers));
    prepare_control_bundle(*front_ends, options);
}

RelayServer::Impl::~Impl() {
    // `running` is cleared first, so a discovery thread that was handed it sees the stop before
    // the sessions and the listener are closed under it.
    running.store(false);
    shutdown_all_sessions();
    close_listener();
    stop_discovery(*front_ends, failures);
    join_client_threads();
    stop_all_connection_writers();
    {
        // The bundle carries the token and the transport secret.
        std::lock_guard lock(front_ends->bundle_mutex);
        secure_wipe(front_ends->control_bundle_zip);
        secure_wipe(front_ends->control_bundle_path);
    }
    options.wipe_secrets();
}

void RelayServer::Impl::stop() {
    // Unlike close_listener(), this leaves the listener object in place, so listening_port() still
    // answers. The accept loop wakes, sees `running` false and leaves, and run() then does the
    // full teardown.
    running.exchange(false);
    lifecycle->interrupt_accept();
    shutdown_all_sessions();
}

// This only closes the listener. The record stays, so run()'s later close_listener() still finds
// it and resets it.
void RelayLifecycle::interrupt_accept() noexcept {
    try {
        std::lock_guard lock(listener_mutex);
        if (listener) {
            listener->close();
        }
    } catch (...) {
        // Without the lock the loop still sees `running` within accept_wait_ms.
    }
}

void RelayServer::Impl::close_listener() noexcept {
    try {
        std::lock_guard lock(lifecycle->listener_mutex);
        if (lifecycle->listener) {
            lifecycle->listener->close();
            // After the reset, listening_port() reports 0, and an accept loop that takes its next
            // snapshot finds no listener and leaves.
            lifecycle->listener.reset();
        }
    } catch (...) {
        failures.stop_after_background_failure("close_listener", nullptr, std::current_exception());
    }
}

void RelayServer::Impl::shutdown_all_sessions() noexcept {
    try {
        std::lock_guard lock(lifecycle->connections_mutex);
        for (auto& [address, session] : lifecycle->connections) {
            // Only the sockets are closed here. The map entries stay until each worker's own
            // clean-up erases its entry. A failure is only logged, so stop() and the destructor go
            // on.
            session->socket.close();
        }
    } catch (...) {
        failures.log_background_failure("shutdown_all_sessions", nullptr, std::current_exception());
    }
}

void RelayServer::Impl::run() {
    // `running` starts out true and only stop() or a failure clears it, so a stop that comes
    // before run() is honoured here instead of being overwritten.
    if (!running.load()) {
        return;
    }
    // The caller of run() may read the log streams once it returns.
    struct FlushLogOnExit {
        RelayLog& log;
        ~FlushLogOnExit() {
            try {
                log.flush();
            } catch (...) {
            }
        }
    } flush_log_on_exit{log};
    try {
        // The listener is held by a shared_ptr, so the accept loop can keep using the copy it took
        // even after close_listener() resets the member.
        auto bound = std::make_shared<net::TcpListener>(net::TcpListener::listen(options.listen));
        {
            std::lock_guard lock(lifecycle->listener_mutex);
            if (lifecycle->listener) {
                lifecycle->listener->close();
            }
            lifecycle->listener = bound;
        }
        log_info("listening on " + protocol::format_endpoint({options.listen.host, bound->port()}));
        start_discovery(*front_ends, options, running, log, failures,
                        {options.listen.host, bound->port()});
        start_client_reaper();
        accept_loop();
        // The workers are joined before the connection writers are stopped, because each worker's
        // clean-up stops its own writer.
        close_listener();
        running.store(false);
        shutdown_all_sessions();
        stop_discovery(*front_ends, failures);
        join_client_threads();
        stop_all_connection_writers();
    } catch (...) {
        // On an exception, stop() clears `running` and closes the sessions, the same teardown
        // follows, and the exception reaches run()'s caller.
        close_listener();
        stop();
        stop_discovery(*front_ends, failures);
        join_client_threads();
        stop_all_connection_writers();
        throw;
    }
    // A normal return still fails if any part stopped the relay through `failures`. The first
    // component recorded there names the part.
    if (const char* component = failures.failed_component()) {
        throw std::runtime_error(std::string("Relay server background failure component=") +
                                 component);
    }
}

void RelayServer::Impl::accept_loop() {
    auto backoff = accept_backoff_initial;
    while (running.load()) {
        std::shared_ptr<net::TcpListener> current;
        {
            std::lock_guard lock(lifecycle->listener_mutex);
            current = lifecycle->listener;
        }
        if (!current) {
            break;
        }
        try {
            // A time-out yields an empty optional. Any return, empty or not, ends a failure burst
            // and resets the back-off.
            std::optional<net::TcpSocket> accepted = current->accept(accept_wait_ms);
            if (lifecycle->accept_failing) {
                lifecycle->accept_failing = false;
                backoff = accept_backoff_initial;
            }
            if (!accepted) {
                continue;
            }
            if (!running.load()) {
                break;  // the accepted socket closes as it goes out of scope
            }
            auto session = std::make_shared<ClientSession>(std::move(*accepted));
            if (!admit_connection(session)) {
                log_error("connection rejected reason=connection_worker_or_pending_limit");
                continue;
            }
            log_info("connection accepted");
            // If the worker cannot start, the admission is undone and the exception rethrown. A
            // std::exception lands in the catch below and is handled like an accept failure;
            // anything else leaves run().
            try {
                start_client_worker(session);
            } catch (...) {
                withdraw_admission(session);
                throw;
            }
        } catch (const std::exception& error) {
            // An error after a stop, such as one from the closed listener, is not logged. The loop
            // condition then ends the loop.
            if (!running.load()) {
                continue;
            }
            // A persistent failure (no descriptors left, say) must not spin the loop: log the
            // first of a burst, then back off until an accept succeeds again.
            if (!lifecycle->accept_failing) {
                log_error(std::string("accept rejected: ") + error.what());
                lifecycle->accept_failing = true;
            }
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, accept_backoff_max);
        }
    }
}

bool RelayServer::Impl::admit_connection(const SessionPtr& session) {
    // A compare-and-swap loop makes the check and the increment act as one, even while the reaper
    // gives slots back. With a limit of 4 and 3 active, the count goes to 4, and the next
    // connection sees 4 and is refused.
    std::uint64_t workers = lifecycle->active_workers.load();
    do {
        if (workers >= options.max_connection_workers) {
            return false;
        }
    } while (!lifecycle->active_workers.compare_exchange_weak(workers, workers + 1));
    lifecycle->open_connections.fetch_add(1);
    // The pending-first-frame limit is checked the same way. A refusal here gives back the worker
    // slot and the open connection taken above, so every counter is left as it was.
    std::uint64_t pending = counters->pending_first_frames.load();
    do {
        if (pending >= options.max_pending_first_frames) {
            lifecycle->open_connections.fetch_sub(1);
            lifecycle->active_workers.fetch_sub(1);
            return false;
        }
    } while (!counters->pending_first_frames.compare_exchange_weak(pending, pending + 1));
    std::lock_guard lock(lifecycle->connections_mutex);
    lifecycle->connections.emplace(session.get(), session);
    return true;
}

void RelayServer::Impl::withdraw_admission(const SessionPtr& session) {
    {
        std::lock_guard lock(lifecycle->connections_mutex);
        lifecycle->connections.erase(session.get());
    }
    // This undoes all four effects of admit_connection(), for a connection whose worker never
    // started.
    counters->pending_first_frames.fetch_sub(1);
    lifecycle->open_connections.fetch_sub(1);
    lifecycle->active_workers.fetch_sub(1);
}

void RelayServer::Impl::log_connection_closed(const ClientSession& session) {
    log_info("connection closed role=" + std::string(connection_role_name(session.role)) +
             " device=" + escape_log_text(session.device_id));
}

RelayServer::RelayServer(ServerOptions options)
    : RelayServer(std::move(options), std::cout, std::cerr) {}

RelayServer::RelayServer(ServerOptions options, std::ostream& log_out, std::ostream& log_err,
                         RegistryClock registry_clock, VideoFrameClock video_frame_clock)
    : impl_(std::make_unique<Impl>(std::move(options), log_out, log_err)) {
    // An empty clock keeps whatever clock the tables were built with.
    if (registry_clock) impl_->session_tables->registry_clock = std::move(registry_clock);
    if (video_frame_clock) impl_->video_tables->frame_clock = std::move(video_frame_clock);
}

RelayServer::~RelayServer() = default;

void RelayServer::run() { impl_->run(); }

void RelayServer::stop() { impl_->stop(); }

void RelayServer::flush_log() { impl_->log.flush(); }

std::uint16_t RelayServer::listening_port() const {
    std::lock_guard lock(impl_->lifecycle->listener_mutex);
    // Reports 0 before run() binds and after close_listener() resets the listener.
    return impl_->lifecycle->listener ? impl_->lifecycle->listener->port() : 0;
}

}  // namespace brenmarlow::server
