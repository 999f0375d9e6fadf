/*
 * Runs each connection's outbound tasks on a dedicated thread. start_writer spawns that thread
 * once, only when the queue grants claim_writer_start. writer_loop runs popped tasks with
 * cancelled=false until the queue is closed. stop closes the queue, runs the leftover tasks with
 * cancelled=true on the calling thread, drops the connection from connections_ and joins the
 * writer outside the lock.
 */
#include "server/connection/connection_writers.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "server/connection/background_thread.h"

namespace brenmarlow::server {
namespace {

// The connection whose writer runs on this thread, if any.
thread_local const RelayConnection* current_writer = nullptr;

}  // namespace

ConnectionWriters::ConnectionWriters(FailureSink on_task_failure)
    : on_task_failure_(std::move(on_task_failure)) {}

bool ConnectionWriters::on_writer_of(const RelayConnection& connection) {
    return current_writer == &connection;
}

bool ConnectionWriters::on_a_writer() { return current_writer != nullptr; }

void ConnectionWriters::writer_loop(RelayConnection& connection) {
    set_current_thread_name("relay-writer");
    // Set before the first task runs, so that tasks can ask on_writer_of; it is cleared when the
    // loop ends.
    current_writer = &connection;
    // pop blocks until a task arrives or the queue closes; after close it returns nullopt, even if
    // tasks were queued, because close hands those to stop.
    while (std::optional<OutboundQueue::Task> task = connection.outbound.pop()) {
        try {
            (*task)(false);
        } catch (...) {
            // An exception thrown by the sink would escape the thread function and end the process
            // through std::terminate. The loop goes on popping after the shutdown.
            on_task_failure_(std::current_exception());
            shutdown_session_both(connection);
        }
        // The task, with whatever it captured, is destroyed before finished() releases its bytes
        // and wakes a waiting push.
        task.reset();
        connection.outbound.finished();
    }
    current_writer = nullptr;
}

void ConnectionWriters::start_writer(const std::shared_ptr<RelayConnection>& connection) {
    std::lock_guard lock(mutex_);
    // The writer_started check in post takes no lock across the start, so two posters can both get
    // here; only one claim succeeds, and a closed queue never gets a writer.
    if (connection->outbound.claim_writer_start()) {
        connections_.push_back(connection);
        // The thread holds a raw pointer. The shared_ptr in connections_ keeps the connection
        // alive until stop removes it and joins.
        RelayConnection* raw = connection.get();
        // Assigned under mutex_, and stop moves it out under the same mutex, so stop never sees a
        // half-assigned thread.
        connection->writer_thread = std::thread([this, raw] { writer_loop(*raw); });
    }
}

void ConnectionWriters::stop(const std::shared_ptr<RelayConnection>& connection) {
    // Closing first makes the writer's next pop return nullopt once its current task is done.
    std::vector<OutboundQueue::Task> cancelled = connection->outbound.close();
    for (OutboundQueue::Task& task : cancelled) {
        task(true);
    }
    // Destroying the cancelled tasks here releases their captures before the possibly long join.
    cancelled.clear();
    std::thread writer;
    {
        std::lock_guard lock(mutex_);
        writer = std::move(connection->writer_thread);
        auto at = std::find(connections_.begin(), connections_.end(), connection);
        if (at != connections_.end()) connections_.erase(at);
    }
    if (writer.joinable()) {
        // Joining from the writer itself would throw std::system_error, so that thread is detached
        // instead.
        if (writer.get_id() == std::this_thread::get_id()) {
            writer.detach();
        } else {
            writer.join();
        }
    }
}

// Returns a copy, so callers iterate without holding mutex_.
std::vector<std::shared_ptr<RelayConnection>> ConnectionWriters::running() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

}  // namespace brenmarlow::server
