/*
 * Ends a viewer session on the first stop only, and sends the two relay frames that must give up
 * rather than block: the one-time HEVC fallback request and each queued input frame. Each sender
 * registers as a waiter on the connection's send gate and retries it every 1 ms until its own
 * deadline, 250 ms for the fallback and 2000 ms for input. The window's input handler stamps an
 * event through the authorization fence and queues it on the input sender. The sender's thread
 * later calls send_viewer_input_frame, which checks the fence again before writing. Input failures
 * go through report_input_channel_failure, which stops the session only while a callback-gate
 * lease can be taken.
 */
#include "client/viewer/viewer_session_state.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "protocol/control.h"
#include "protocol/wait_time.h"

namespace brenmarlow::client {

namespace {

using Clock = std::chrono::steady_clock;

// Floors the wait at 1 ms, so a deadline that passes between the last check and the send still
// hands the socket a positive timeout instead of zero or less.
std::int64_t remaining_ms(Clock::time_point deadline) {
    return std::max(protocol::wait_ms_until(deadline, Clock::now()), 1);
}

// The pause between two tries of the send gate; it bounds how long a registered waiter can miss a
// free gate.
void sleep_one_poll() {
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(1));
}

}  // namespace

void stop_viewer_session(const ViewerSessionStopHooks& hooks, ViewerWindowInterface* window,
                         const std::string& reason, std::string_view code) {
    // A missing hook or a false result (another stop came first) leaves the window untouched, so
    // only the first reason and code reach the user.
    if (!hooks.request_session_stop || !hooks.request_session_stop(reason)) {
        return;
    }
    if (window != nullptr) {
        if (hooks.describe_relay_error_chinese) {
            window->set_status(hooks.describe_relay_error_chinese(code));
        }
        // Ending the message loop lets the window's thread leave its loop.
        window->stop_message_loop();
    }
}

void report_unavailable_viewer_codec(const HevcFallbackContext& context,
                                     const std::string& reason) {
    // Nothing is asked once the session has stopped or the video has moved to the WebRTC route.
    if (!context.running->load() || context.video_route->load() == ViewerVideoRoute::webrtc) {
        return;
    }
    bool expected = false;
    // The exchange lets exactly one caller across threads go on; the flag stays true after a send
    // or a failure, so a session asks at most once.
    if (!context.hevc_fallback_reported->compare_exchange_strong(expected, true)) {
        return;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(250);
    std::string failure;
    try {
        protocol::RelaySendGateGuard guard;
        guard.register_waiter(*context.connection.send_gate);
        // Polling a registered waiter instead of locking keeps this thread from blocking on a busy
        // connection past its 250 ms budget.
        while (!guard.try_take_registered()) {
            if (!context.running->load() ||
                context.video_route->load() == ViewerVideoRoute::webrtc) {
                // A later session may still ask.
                context.hevc_fallback_reported->store(false);
                return;
            }
            // A timeout throws into the catch below, which stops the session instead of retrying.
            if (Clock::now() >= deadline) {
                throw std::runtime_error(
                    "timed out waiting for the Viewer codec fallback send lock");
            }
            sleep_one_poll();
        }
        const std::string payload = protocol::encode_stream_control(
            "video_codec_unavailable", context.target_id, context.device_id,
            protocol::VideoCodec::hevc, 0, 0, 0, "");
        // Encoding took time too, so the deadline is checked again before anything is written.
        if (Clock::now() >= deadline) {
            throw std::runtime_error("Viewer codec fallback request expired before socket send");
        }
        net::send_secured_frame(*context.connection.socket, protocol::MessageType::stream_control,
                                protocol::as_bytes(payload), remaining_ms(deadline),
                                *context.connection.send_security);
        std::cerr << "[BrenmarlowClient] reported unavailable viewer codec codec=hevc host="
                  << context.target_id << " reason=" << reason << '\n';
        return;
    } catch (const std::exception& exception) {
        failure = exception.what();
    }
    // Any failure, whether a gate timeout or a socket error, ends the session with the
    // video-disconnect code.
    stop_viewer_session(context.stop, context.window.get(),
                        "viewer codec fallback request failed: " + failure,
                        "video_stream_disconnected");
}

bool forward_window_input(const InputChannelContext& context, std::uint64_t generation,
                          bool pointer_move, std::span<const std::uint8_t> event_text) {
    if (!context.running->load()) {
        return false;
    }
    // Without a lease the event is dropped and reported as not queued.
    ViewerSessionCallbackGate::Lease lease = context.callback_gate->enter();
    if (!lease) {
        return false;
    }
    try {
        std::optional<std::vector<std::uint8_t>> payload =
            context.fence->stamp(generation, event_text);
        // An empty result from the fence means the event is not sent.
        if (!payload) {
            return false;
        }
        const InputEnqueueResult result = context.sender->enqueue(
            pointer_move ? InputEntryKind::coalescable : InputEntryKind::critical,
            std::move(*payload));
        // A full queue that cannot keep a critical event (not a movement) aborts the sender and
        // stops the session, instead of losing the event silently.
        if (result == InputEnqueueResult::rejected_full) {
            context.sender->abort();
            report_input_channel_failure(context,
                                         "input queue full while preserving critical event");
            return false;
        }
        // The closed and dropped_movement results count as not queued; every other result counts
        // as queued.
        return result != InputEnqueueResult::closed &&
               result != InputEnqueueResult::dropped_movement;
    } catch (const std::exception& exception) {
        // Any exception from stamping or enqueueing ends input for the whole session in the same
        // way as a full queue.
        context.sender->abort();
        report_input_channel_failure(context,
                                     std::string("input enqueue failed: ") + exception.what());
        return false;
    }
}

void send_viewer_input_frame(const ViewerConnection& connection,
                             const ViewerInputAuthorizationFence& fence,
                             const std::vector<std::uint8_t>& payload) {
    // This first check spares a revoked payload the wait for the gate.
    if (!fence.accepts(payload)) {
        return;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2000);
    protocol::RelaySendGateGuard guard;
    guard.register_waiter(*connection.send_gate);
    while (!guard.try_take_registered()) {
        // While waiting, a zero stamp or a change of the authorized generation drops the payload
        // instead of sending input from an old grant.
        const std::uint64_t generation = stamped_generation(payload);
        if (generation == 0 || fence.authorized_generation() != generation) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("input send timed out waiting for the transport lock");
        }
        sleep_one_poll();
    }
    if (Clock::now() >= deadline) {
        throw std::runtime_error("input send timed out before writing the frame");
    }
    // The grant may have been revoked while this thread waited for the gate, so the fence is asked
    // again right before the write.
    if (!fence.accepts(payload)) {
        return;
    }
    // The first 8 bytes hold the stamp that stamped_generation reads; only the bytes after them go
    // into the input frame.
    net::send_secured_frame(*connection.socket, protocol::MessageType::input,
                            std::span<const std::uint8_t>(payload).subspan(8),
                            remaining_ms(deadline), *connection.send_security);
}

void report_input_send_failure(const InputChannelContext& context, const std::string& error) {
    report_input_channel_failure(context, "input send failed: " + error);
}

void report_input_channel_failure(const InputChannelContext& context, const std::string& reason) {
    // During shutdown no lease can be had, so the failure is only written to stderr and the window
    // is not touched.
    ViewerSessionCallbackGate::Lease lease = context.callback_gate->enter();
    if (!lease) {
        std::cerr << "[BrenmarlowClient] " << reason << " during viewer shutdown\n";
        return;
    }
    stop_viewer_session(context.stop, context.window.get(), reason, "input_channel_disconnected");
}

}  // namespace brenmarlow::client
