#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/core/relay_impl.h"

namespace brenmarlow::server {
namespace {

// The session whose writer runs on this thread, if any.
thread_local const ClientSession* current_writer = nullptr;

// The result of a send that a caller waits for.
struct PendingSend {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<RouteSendResult> result;

    void set(RouteSendResult value) {
        {
            std::lock_guard lock(mutex);
            result = value;
        }
        done.notify_all();
    }
    RouteSendResult wait() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return result.has_value(); });
        return *result;
    }
};

void writer_loop(RelayServer::Impl& relay, ClientSession& session) {
    set_current_thread_name("relay-writer");
    current_writer = &session;
    while (std::optional<OutboundQueue::Task> task = session.outbound.pop()) {
        try {
            (*task)(false);
        } catch (...) {
            relay.log_background_failure("connection_writer", nullptr, std::current_exception());
            shutdown_session_both(session);
        }
        task.reset();
        session.outbound.finished();
    }
    current_writer = nullptr;
}

}  // namespace

bool RelayServer::Impl::on_writer_of(const ClientSession& session) {
    return current_writer == &session;
}

bool RelayServer::Impl::on_a_writer() { return current_writer != nullptr; }

bool RelayServer::Impl::post_to_writer(const SessionPtr& destination, OutboundQueue::Task task,
                                       std::uint64_t bytes, bool wait_for_room) {
    if (!destination->outbound.writer_started()) {
        std::lock_guard lock(writers_mutex);
        if (destination->outbound.claim_writer_start()) {
            writer_sessions.push_back(destination);
            ClientSession* session = destination.get();
            destination->writer_thread =
                std::thread([this, session] { writer_loop(*this, *session); });
        }
    }
    std::optional<OutboundQueue::Clock::time_point> room_deadline;
    if (wait_for_room) {
        room_deadline =
            OutboundQueue::Clock::now() + std::chrono::milliseconds(options.relay_send_timeout_ms);
    }
    switch (destination->outbound.push(std::move(task), bytes, room_deadline)) {
        case OutboundQueue::Push::queued:
            return true;
        case OutboundQueue::Push::closed:
            return false;
        case OutboundQueue::Push::full:
            break;
    }
    // The peer has not taken its frames for the whole send time-out: it alone is dropped.
    log_error("relay send queue full device=" + escape_log_text(destination->device_id) +
              " role=" + std::string(connection_role_name(destination->role)));
    shutdown_session_both(*destination);
    return false;
}

RouteSendResult RelayServer::Impl::run_send_on_writer(
    const SessionPtr& destination, const std::function<RouteSendResult()>& deliver,
    std::uint64_t bytes) {
    if (on_writer_of(*destination)) {
        return deliver();
    }
    if (current_writer != nullptr) {
        // A writer never waits for another one (two writers sending to each other would wait
        // for ever), and `deliver` may refer to its caller's locals: it runs here. Only
        // clean-up notices take this way, from a writer that just dropped its own peer.
        return deliver();
    }
    auto pending = std::make_shared<PendingSend>();
    // The caller waits below, so `deliver` and what it refers to outlive the task.
    bool queued = post_to_writer(
        destination,
        [pending, &deliver](bool cancelled) {
            pending->set(cancelled ? RouteSendResult::destination_replaced : deliver());
        },
        bytes, true);
    if (!queued) {
        return destination->outbound.writer_started() && destination->socket.native_handle() >= 0
                   ? RouteSendResult::send_failed
                   : RouteSendResult::destination_replaced;
    }
    return pending->wait();
}

void RelayServer::Impl::stop_connection_writer(const SessionPtr& session) noexcept {
    try {
        std::vector<OutboundQueue::Task> cancelled = session->outbound.close();
        for (OutboundQueue::Task& task : cancelled) {
            task(true);
        }
        cancelled.clear();
        std::thread writer;
        {
            std::lock_guard lock(writers_mutex);
            writer = std::move(session->writer_thread);
            auto at = std::find(writer_sessions.begin(), writer_sessions.end(), session);
            if (at != writer_sessions.end()) writer_sessions.erase(at);
        }
        if (writer.joinable()) {
            // The caller's reference keeps the session alive until the writer has ended.
            if (writer.get_id() == std::this_thread::get_id()) {
                writer.detach();
            } else {
                writer.join();
            }
        }
    } catch (...) {
        stop_after_background_failure("connection_writer_stop", session, std::current_exception());
    }
}

void RelayServer::Impl::stop_all_connection_writers() noexcept {
    std::vector<SessionPtr> sessions;
    {
        std::lock_guard lock(writers_mutex);
        sessions = writer_sessions;
    }
    for (const SessionPtr& session : sessions) {
        shutdown_session_both(*session);
        stop_connection_writer(session);
    }
}

}  // namespace brenmarlow::server
