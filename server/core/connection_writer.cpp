#include <condition_variable>
#include <memory>
#include <mutex>

#include "server/core/relay_impl.h"

namespace brenmarlow::server {
namespace {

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

}  // namespace

bool RelayServer::Impl::on_writer_of(const ClientSession& session) {
    return ConnectionWriters::on_writer_of(session);
}

bool RelayServer::Impl::on_a_writer() { return ConnectionWriters::on_a_writer(); }

bool RelayServer::Impl::post_to_writer(const SessionPtr& destination, OutboundQueue::Task task,
                                       std::uint64_t bytes, bool wait_for_room) {
    std::optional<OutboundQueue::Clock::time_point> room_deadline;
    if (wait_for_room) {
        room_deadline =
            OutboundQueue::Clock::now() + std::chrono::milliseconds(options.relay_send_timeout_ms);
    }
    switch (connection_writers.post(destination, std::move(task), bytes, room_deadline)) {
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
    if (on_a_writer()) {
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
        connection_writers.stop(session);
    } catch (...) {
        stop_after_background_failure("connection_writer_stop", session, std::current_exception());
    }
}

void RelayServer::Impl::stop_all_connection_writers() noexcept {
    std::vector<std::shared_ptr<RelayConnection>> connections = connection_writers.running();
    for (const std::shared_ptr<RelayConnection>& connection : connections) {
        shutdown_session_both(*connection);
        // Every connection the relay writes to is one of its sessions.
        stop_connection_writer(std::static_pointer_cast<ClientSession>(connection));
    }
}

}  // namespace brenmarlow::server
