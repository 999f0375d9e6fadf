#include <condition_variable>
#include <memory>
#include <mutex>

#include "protocol/net/transport_security.h"
#include "server/connection/relay_log.h"
#include "server/routing/send_boundary.h"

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

bool RelaySendBoundary::post_to_writer(const SessionPtr& destination, OutboundQueue::Task task,
                                       std::uint64_t bytes, bool wait_for_room) {
    std::optional<OutboundQueue::Clock::time_point> room_deadline;
    if (wait_for_room) {
        room_deadline =
            OutboundQueue::Clock::now() + std::chrono::milliseconds(options_.relay_send_timeout_ms);
    }
    switch (connection_writers_.post(destination, std::move(task), bytes, room_deadline)) {
        case OutboundQueue::Push::queued:
            return true;
        case OutboundQueue::Push::closed:
            return false;
        case OutboundQueue::Push::full:
            break;
    }
    // The peer has not taken its frames for the whole send time-out: it alone is dropped.
    log_.log_error("relay send queue full device=" + escape_log_text(destination->device_id) +
                   " role=" + std::string(connection_role_name(destination->role)));
    shutdown_session_both(*destination);
    return false;
}

RouteSendResult RelaySendBoundary::run_send_on_writer(
    const SessionPtr& destination, const std::function<RouteSendResult()>& deliver,
    std::uint64_t bytes) {
    if (ConnectionWriters::on_writer_of(*destination)) {
        return deliver();
    }
    if (ConnectionWriters::on_a_writer()) {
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

void RelaySendBoundary::send_error_to_session(ClientSession& session,
                                              std::string_view reason) noexcept {
    try {
        auto deliver = [this, &session](std::string_view text) {
            try {
                protocol::RelaySendGateGuard guard =
                    protocol::RelaySendGateGuard::lock(session.send_gate);
                net::send_secured_frame(session.socket, protocol::MessageType::error,
                                        protocol::as_bytes(text), options_.relay_send_timeout_ms,
                                        session.send_security);
                return RouteSendResult::sent;
            } catch (const std::exception&) {
                // The connection fails on its own; the caller has nothing to do about it.
                return RouteSendResult::send_failed;
            }
        };
        // In order with the connection's other frames: through its writer.
        SessionPtr shared = session.weak_from_this().lock();
        if (!shared) {
            deliver(reason);
        } else if (!ConnectionWriters::on_writer_of(session) && ConnectionWriters::on_a_writer()) {
            // Another connection's writer answers for this one: queued, not waited for.
            post_to_writer(
                shared,
                [deliver, shared, text = std::string(reason)](bool cancelled) {
                    if (!cancelled) deliver(text);
                },
                reason.size(), false);
        } else {
            run_send_on_writer(
                shared, [&] { return deliver(reason); }, reason.size());
        }
    } catch (const std::exception&) {
    }
}

void RelaySendBoundary::reject_registration(ClientSession& session, std::string_view reason) {
    log_.log_error("registration rejected reason=" + std::string(reason));
    send_error_to_session(session, reason);
    shutdown_session_send(session);
}

void RelaySendBoundary::close_session(const SessionPtr& session) {
    remove_session_(session);
    shutdown_session_both(*session);
    log_.log_error(
        "relay destination dropped role=" + std::string(connection_role_name(session->role)) +
        " device=" + escape_log_text(session->device_id));
}

}  // namespace brenmarlow::server
