/*
 * Runs one thread per admitted connection, plus a reaper that joins them. start_client_worker()
 * appends a record holding two shared flags. The worker serves its connection, cleans up, and sets
 * `finished` under workers_mutex; that wakes the reaper, which takes the record out and joins the
 * thread. The reaper gives the worker slot back only when the clean-up completed.
 * join_client_threads() tells the reaper to stop once no records are left, joins it, and then
 * waits for and joins any records it left behind. Last, it waits for the video senders to reach
 * zero and stops the video writer pool.
 */
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "server/core/relay_failures.h"
#include "server/core/relay_impl.h"
#include "server/core/relay_lifecycle.h"
#include "server/sessions/publication.h"
#include "server/video/video_relay.h"
#include "server/video/video_tables.h"

namespace brenmarlow::server {
void RelayServer::Impl::start_client_worker(const SessionPtr& session) {
    ClientWorker worker{std::make_unique<BackgroundThread>(),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<bool>>(true)};
    {
        std::lock_guard lock(lifecycle->workers_mutex);
        // The constructor reserved room for max_connection_workers records, and admission caps
        // live records at that many, so this push_back does not move the other records.
        lifecycle->client_workers.push_back(std::move(worker));
        ClientWorker& record = lifecycle->client_workers.back();
        try {
            // The thread keeps its own references to the flags; the record may move.
            record.thread->thread = std::thread(
                [this, session, finished = record.finished, cleanup = record.cleanup_completed]() {
                    set_current_thread_name("relay-worker");
                    client_worker_thread(session, ClientWorker{nullptr, finished, cleanup});
                });
        } catch (...) {
            lifecycle->client_workers.pop_back();
            throw;
        }
    }
    lifecycle->workers_changed.notify_one();
}

void RelayServer::Impl::client_worker_thread(const SessionPtr& session,
                                             const ClientWorker& worker) {
    try {
        serve_client(session);
    } catch (...) {
        // A failure while serving is only logged. The clean-up below still runs, and the relay
        // keeps going.
        failures.log_background_failure("client_worker", session, std::current_exception());
    }
    shutdown_session_both(*session);
    ReleaseResult sender = video->stop_video_sender(session);
    // A sender that was refused or could not be detached ends the worker here, skipping every
    // clean-up step below.
    if (sender == ReleaseResult::detach_failed || sender == ReleaseResult::refused_self) {
        // The viewer's sender may still run: its session stays registered and its slot taken.
        worker.cleanup_completed->store(false);
        finish_client_worker(worker);
        return;
    }
    // Clean-up: each step on its own, so that one failure does not skip the rest.
    try {
        publication->remove_session(session);
    } catch (...) {
        failures.stop_after_background_failure("client_cleanup_remove_session", session,
                                               std::current_exception());
    }
    stop_connection_writer(session);
    // Once the session is out of `connections`, shutdown_all_sessions() no longer reaches it. Its
    // socket is closed right after.
    try {
        std::lock_guard lock(lifecycle->connections_mutex);
        lifecycle->connections.erase(session.get());
    } catch (...) {
        failures.stop_after_background_failure("client_cleanup_remove_connection", session,
                                               std::current_exception());
    }
    session->socket.close();
    try {
        log_connection_closed(*session);
    } catch (...) {
        failures.log_background_failure("client_cleanup_log", session, std::current_exception());
    }
    worker.cleanup_completed->store(true);
    finish_client_worker(worker);
}

void RelayServer::Impl::finish_client_worker(const ClientWorker& worker) {
    // open_connections drops here even when clean-up was skipped. active_workers drops only when
    // the reaper collects the record.
    lifecycle->open_connections.fetch_sub(1);
    {
        // Publishing `finished` under the lock keeps the reaper from missing the wake-up.
        std::lock_guard lock(lifecycle->workers_mutex);
        worker.finished->store(true);
    }
    // Both kinds of waiter are woken: join_client_threads() blocks on the flag itself, and the
    // reaper blocks on workers_changed.
    worker.finished->notify_all();
    lifecycle->workers_changed.notify_all();
}

void RelayServer::Impl::start_client_reaper() {
    std::lock_guard lock(lifecycle->workers_mutex);
    // Only one reaper runs at a time; a second call keeps the existing one.
    if (lifecycle->reaper_thread && lifecycle->reaper_thread->thread.joinable()) {
        return;
    }
    lifecycle->reaper_stop_requested = false;
    // The flag is cleared before the thread starts, so a join_client_threads() called right away
    // waits for this reaper instead of passing at once.
    lifecycle->reaper_finished.store(false);
    lifecycle->reaper_thread = std::make_unique<BackgroundThread>();
    try {
        lifecycle->reaper_thread->thread = std::thread([this] {
            set_current_thread_name("relay-reaper");
            try {
                reap_client_workers();
            } catch (...) {
                failures.stop_after_background_failure("client_reaper", nullptr,
                                                       std::current_exception());
                // A failed reaper also closes every session, so the workers wind down for
                // join_client_threads()'s fallback loop to collect.
                shutdown_all_sessions();
                lifecycle->workers_changed.notify_all();
            }
            lifecycle->reaper_finished.store(true);
            lifecycle->reaper_finished.notify_all();
        });
    } catch (...) {
        lifecycle->reaper_thread.reset();
        // The flag is set to finished so join_client_threads() does not wait on a thread that
        // never started.
        lifecycle->reaper_finished.store(true);
        lifecycle->reaper_finished.notify_all();
        throw;
    }
}

void RelayServer::Impl::reap_client_workers() {
    for (;;) {
        std::optional<ClientWorker> taken;
        bool done = false;
        {
            std::unique_lock lock(lifecycle->workers_mutex);
            auto finished_index = [&]() -> std::optional<std::size_t> {
                for (std::size_t i = lifecycle->client_workers.size(); i-- > 0;) {
                    if (lifecycle->client_workers[i].finished->load()) return i;
                }
                return std::nullopt;
            };
            lifecycle->workers_changed.wait(lock, [&] {
                return finished_index().has_value() ||
                       (lifecycle->reaper_stop_requested && lifecycle->client_workers.empty());
            });
            if (auto index = finished_index()) {
                // Swapping the record with the last one removes it without shifting the rest; the
                // order of records does not matter.
                std::swap(lifecycle->client_workers[*index], lifecycle->client_workers.back());
                taken = std::move(lifecycle->client_workers.back());
                lifecycle->client_workers.pop_back();
            }
            done = lifecycle->reaper_stop_requested && lifecycle->client_workers.empty();
        }
        if (taken) {
            // The join runs after workers_mutex is released, so finishing workers can still take
            // the lock.
            ReleaseResult result =
                failures.release_thread(taken->thread, "client_worker_join", nullptr);
            failures.act_on_release_result(result, "client_worker_join", taken->thread);
            // The slot goes back only if the worker completed its clean-up and its thread was not
            // left behind. Otherwise the admission limit stays one lower for the rest of the
            // relay's life.
            if (taken->cleanup_completed->load() && result != ReleaseResult::detach_failed) {
                lifecycle->active_workers.fetch_sub(1);
            }
        }
        // After a stop request, the reaper keeps collecting workers as they finish and returns
        // only when none is left.
        if (done) {
            return;
        }
    }
}

void RelayServer::Impl::join_client_threads() {
    {
        std::lock_guard lock(lifecycle->workers_mutex);
        lifecycle->reaper_stop_requested = true;
    }
    lifecycle->workers_changed.notify_all();
    // This returns at once when no reaper was started, since reaper_finished starts true.
    lifecycle->reaper_finished.wait(false);
    std::unique_ptr<BackgroundThread> reaper;
    {
        std::lock_guard lock(lifecycle->workers_mutex);
        reaper = std::move(lifecycle->reaper_thread);
    }
    ReleaseResult reaper_result = failures.release_thread(reaper, "client_reaper_join", nullptr);
    failures.act_on_release_result(reaper_result, "client_reaper_join", reaper);

    for (;;) {
        ClientWorker worker;
        {
            std::lock_guard lock(lifecycle->workers_mutex);
            if (lifecycle->client_workers.empty()) {
                break;
            }
            worker = std::move(lifecycle->client_workers.back());
            lifecycle->client_workers.pop_back();
        }
        // By now run() or the destructor has already closed this worker's socket. The wait lets
        // the worker's own clean-up end before the join.
        worker.finished->wait(false);
        ReleaseResult result =
            failures.release_thread(worker.thread, "client_worker_fallback_join", nullptr);
        failures.act_on_release_result(result, "client_worker_fallback_join", worker.thread);
        if (worker.cleanup_completed->load() && result != ReleaseResult::detach_failed) {
            lifecycle->active_workers.fetch_sub(1);
        }
    }
    // An atomic wait returns on any change, so the count is reloaded until it reads zero. For
    // example, a change from 2 to 1 wakes the loop, which then waits again.
    for (std::uint64_t senders = video_tables->running_video_senders.load(); senders != 0;
         senders = video_tables->running_video_senders.load()) {
        video_tables->running_video_senders.wait(senders);
    }
    // The pool is stopped last, once no worker or video sender is still running.
    video_writers.stop();
}

}  // namespace brenmarlow::server
