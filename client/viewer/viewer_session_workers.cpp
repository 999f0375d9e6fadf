/*
 * Holds the worker threads of one viewer session, all working on a single ViewerSessionShared and
 * its running flag. The receive thread reads secured frames from the relay socket and pushes
 * realtime video into the realtime queue. It hands every other frame to handle_viewer_frame, and
 * the decode thread feeds queued batches to that same function. Separate loops send keyframe
 * requests, heartbeats, clipboard changes, queued files and stream-policy updates, and one keeps a
 * cursor side channel and refreshes the status text. Sends lock the shared send gate, except the
 * keyframe request, which polls the gate as a registered waiter. Each worker ends its session
 * through a report function that needs a callback-gate lease, so a failure during shutdown stays
 * silent.
 */
#include "client/viewer/viewer_session_workers.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/capabilities/codec_capabilities.h"
#include "file_transfer/file_transfer_source.h"
#include "file_transfer/unreadable_file.h"
#include "client/viewer/viewer_file_transfer_text.h"
#include "client/viewer/viewer_stream_policy.h"
#include "protocol/control.h"
#include "protocol/wait_time.h"
#include "stream/client_timing.h"
#include "stream/relay_error_text.h"
#include "stream/relay_registration.h"

namespace brenmarlow::client {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::MessageType;

// The socket timeout of send_viewer_frame, also used for the heartbeats of the cursor channel.
constexpr std::int64_t send_timeout_ms = 3000;
// The chunk size handed to open_file_transfer_source for each file sent.
constexpr std::uint32_t file_chunk_bytes = 262144;
// How long the file thread waits for the receiver's reply to file_start and to file_complete.
constexpr int file_status_timeout_ms = 10000;

// Wall-clock time, not steady time, because the value goes into the heartbeat payload.
std::uint64_t unix_time_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Empty text is skipped; the window is touched only while a lease is held.
void show_file_transfer_status(ViewerSessionShared& shared, const std::string& text) {
    if (text.empty()) {
        return;
    }
    ViewerSessionCallbackGate::Lease lease = shared.callback_gate->enter();
    if (lease && shared.window) {
        shared.window->set_status(text);
    }
}

void show_file_batch_progress(ViewerSessionShared& shared) {
    show_file_transfer_status(
        shared,
        file_batch_progress_text(to_batch_progress(shared.files->progress()), std::nullopt));
}

// Marks the active file failed, then shows the reason.
void fail_active_file(ViewerSessionShared& shared, const std::string& text) {
    shared.files->finish_active(false);
    show_file_transfer_status(shared, text);
}

// False after a send failure, which has already stopped the session.
bool send_file_transfer_frame(ViewerSessionShared& shared, const protocol::Frame& frame) {
    // A failed send puts the active file back through requeue_active and stops the session with a
    // file-transfer text in the window.
    try {
        send_viewer_frame(shared, frame.message_type(), frame.payload);
        return true;
    } catch (const std::exception& error) {
        shared.files->requeue_active();
        report_viewer_channel_failure_text(shared, std::string("file send failed: ") + error.what(),
                                           "文件传输通道已断开 / File transfer disconnected");
        return false;
    }
}

enum class FileWait { status, none, stopped };

struct FileWaitResult {
    FileWait kind = FileWait::none;
    file_transfer::FileStatus status;
};

// The running flag is read after the wait, so a stop wins even over a status that came in at the
// same time.
FileWaitResult wait_for_file_status(ViewerSessionShared& shared, const std::string& transfer_id,
                                    const std::string& phase, const std::string& expected) {
    std::optional<file_transfer::FileStatus> status = shared.files->wait_for_status(
        *shared.running, transfer_id, file_status_timeout_ms, phase, expected);
    if (!shared.running->load()) {
        return {FileWait::stopped, {}};
    }
    if (!status) {
        return {FileWait::none, {}};
    }
    return {FileWait::status, *status};
}

// One file of the queue; false when the thread must end.
bool send_one_file(ViewerSessionShared& shared, const QueuedFileTransfer& request) {
    // The file is opened in chunks of file_chunk_bytes. Then it goes through file_start, a wait
    // for "accepted", the chunks, file_complete and a wait for "completed". A failure of one file
    // returns true so the loop goes on to the next file. A stop or a send error returns false and
    // ends the thread.
    FileTransferSource source;
    try {
        source = open_file_transfer_source(request.path, file_chunk_bytes, request.drop_point);
    } catch (const std::exception& error) {
        // A file that cannot be opened counts as one failed file, not as a session error.
        const std::string cause = unreadable_file_reason(request.path, error.what());
        shared.log->error("file send failed path=" + request.path.string() + " reason=" + cause);
        fail_active_file(shared, "无法读取本地文件 / Could not read local file: " +
                                     request.path.string() + " (" + cause + ")");
        return true;
    }
    // The source's id is set as the active transfer before any frame is sent, and the status waits
    // below are keyed by that id.
    shared.files->set_active_transfer_id(source.id);
    show_file_batch_progress(shared);
    shared.log->error("file send started path=" + request.path.string() + " bytes=" +
                      std::to_string(source.size) + " chunks=" + std::to_string(source.chunks));
    std::optional<protocol::Frame> first;
    try {
        first = next_file_transfer_frame(source);
    } catch (const std::exception& error) {
        fail_active_file(shared,
                         std::string("本地文件发送失败 / Local file send failed: ") + error.what());
        return true;
    }
    // The source's first frame must be file_start; anything else, or no frame, fails this file.
    if (!first || first->message_type() != MessageType::file_start) {
        fail_active_file(shared, "文件发送初始化失败 / File transfer initialization failed");
        return true;
    }
    if (!send_file_transfer_frame(shared, *first)) {
        return false;
    }
    // The receiver must answer with "accepted" in the file-start phase within 10000 ms.
    FileWaitResult started = wait_for_file_status(shared, source.id, "file-start", "accepted");
    if (started.kind == FileWait::stopped) {
        shared.files->requeue_active();
        return false;
    }
    if (started.kind == FileWait::none) {
        fail_active_file(shared, "远程接收端未响应 / Remote receiver did not respond");
        return true;
    }
    // A failure status at this point means the receiver refused the file, and its text is shown.
    if (is_file_transfer_failure_status(started.status.status)) {
        shared.files->finish_active(false);
        show_file_transfer_status(shared, file_status_text(started.status));
        return true;
    }
    bool completed = false;
    // The loop ends after file_complete, when the source has no more frames, or on stop.
    while (shared.running->load()) {
        std::optional<protocol::Frame> next;
        try {
            next = next_file_transfer_frame(source);
        } catch (const std::exception& error) {
            fail_active_file(
                shared, std::string("本地文件发送失败 / Local file send failed: ") + error.what());
            return true;
        }
        // Running out of frames before file_complete leaves completed false, which fails the file
        // below.
        if (!next) {
            break;
        }
        if (!send_file_transfer_frame(shared, *next)) {
            return false;
        }
        if (next->message_type() == MessageType::file_complete) {
            completed = true;
            break;
        }
        // A rejection that arrived between chunks ends the file within one chunk.
        std::optional<file_transfer::FileStatus> early =
            shared.files->wait_for_status(*shared.running, source.id, 0, "", "");
        if (early && is_file_transfer_failure_status(early->status)) {
            shared.files->finish_active(false);
            show_file_transfer_status(shared, file_status_text(*early));
            return true;
        }
        std::this_thread::yield();
    }
    // A stop in the middle of a file puts it back through requeue_active instead of marking it
    // failed.
    if (!shared.running->load()) {
        shared.files->requeue_active();
        return false;
    }
    if (!completed) {
        fail_active_file(shared, "文件发送未完成 / File transfer did not complete");
        return true;
    }
    FileWaitResult done = wait_for_file_status(shared, source.id, "file-complete", "completed");
    if (done.kind == FileWait::stopped) {
        shared.files->requeue_active();
        return false;
    }
    if (done.kind == FileWait::none) {
        fail_active_file(shared, "等待远程完成确认超时 / Timed out waiting for remote completion");
    } else if (is_file_transfer_failure_status(done.status.status)) {
        shared.files->finish_active(false);
        show_file_transfer_status(shared, file_status_text(done.status));
    } else {
        // Only success marks the file done and shows the updated batch progress.
        shared.files->finish_active(true);
        show_file_batch_progress(shared);
        shared.log->error("file send completed path=" + request.path.string());
    }
    return true;
}

// After the host's departure notice the relay closes the connection: the window keeps saying
// why instead of calling it a broken stream.
void report_video_stream_failure(ViewerSessionShared& shared, const std::string& reason) {
    // The pointer is checked because the departure flag may not have been set up.
    if (shared.frame.host_departed && shared.frame.host_departed->load()) {
        report_viewer_channel_failure(shared, std::string(viewer_host_left_reason), "host_offline");
        return;
    }
    report_viewer_channel_failure(shared, reason, "video_stream_disconnected");
}

}  // namespace

// Each call copies the send side of the security context into a new shared object, so the
// connection it returns owns its own copy.
ViewerConnection ViewerSessionShared::connection() const {
    return ViewerConnection{socket, send_gate,
                            std::make_shared<const net::TransportSecurity>(security.send)};
}

void report_viewer_channel_failure(ViewerSessionShared& shared, const std::string& reason,
                                   std::string_view code) {
    // Without a lease the session is already shutting down, and the failure is dropped.
    ViewerSessionCallbackGate::Lease lease = shared.callback_gate->enter();
    if (!lease) {
        return;
    }
    stop_viewer_session(shared.stop_hooks, shared.window.get(), reason, code);
}

void report_viewer_channel_failure_text(ViewerSessionShared& shared, const std::string& reason,
                                        const std::string& window_text) {
    ViewerSessionCallbackGate::Lease lease = shared.callback_gate->enter();
    if (!lease) {
        return;
    }
    // Only the first stop shows window_text, which takes the place of the code-based text that
    // report_viewer_channel_failure shows.
    if (!shared.stop_hooks.request_session_stop(reason)) {
        return;
    }
    if (shared.window) {
        shared.window->set_status(window_text);
        shared.window->stop_message_loop();
    }
}

void send_viewer_frame(ViewerSessionShared& shared, protocol::MessageType type,
                       protocol::ByteView payload) {
    // This send locks and waits for the gate, unlike the registered-waiter polling of the keyframe
    // request. Only the socket write is limited to 3000 ms.
    protocol::RelaySendGateGuard guard = protocol::RelaySendGateGuard::lock(*shared.send_gate);
    net::send_secured_frame(*shared.socket, type, payload, send_timeout_ms, shared.security.send);
}

namespace {

void note_frame_age(ViewerSessionShared& shared, StageTimingWindow& window,
                    std::uint64_t capture_timestamp_ms) {
    // Ages are measured only when diagnostic timing is on; record returns a line only when it has
    // one to log.
    if (!diagnostic_timing_enabled()) {
        return;
    }
    const std::int64_t age_us =
        age_since_capture_us(capture_timestamp_ms, std::chrono::system_clock::now());
    if (auto line = window.record(age_us, std::chrono::steady_clock::now())) {
        shared.log->error(*line);
    }
}

}  // namespace

// True means the frame was realtime video and was queued. False sends it to handle_viewer_frame
// instead. The codec is noted first, so later keyframe requests name the codec that is arriving. A
// push that calls for a keyframe wakes the keyframe thread.
bool try_queue_realtime_video_frame(ViewerSessionShared& shared, const protocol::Frame& frame) {
    ClassifiedFrame classified = classify_received_frame(frame);
    if (classified.kind != ReceivedFrameKind::video_realtime || !classified.frame) {
        return false;
    }
    shared.keyframe_request->note_video_codec(classified.frame->codec);
    note_frame_age(shared, shared.arrival_timing, classified.frame->capture_timestamp_ms);
    const RealtimeVideoPushResult pushed =
        shared.realtime_queue->push(std::move(*classified.frame));
    if (pushed.keyframe_request_needed) {
        shared.keyframe_request->request_keyframe(*shared.running, *shared.frame.video_route);
    }
    return true;
}

void viewer_receive_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-receive");
    // Any error, including the socket closing at shutdown, ends the loop; the report is dropped
    // when no lease can be had.
    try {
        while (shared.running->load()) {
            const protocol::Frame frame =
                net::receive_secured_frame(*shared.socket, shared.security.receive);
            if (!try_queue_realtime_video_frame(shared, frame)) {
                handle_viewer_frame(shared.frame, frame, nullptr, 0, true, VideoFrameSource::relay,
                                    {});
            }
        }
    } catch (const std::exception& error) {
        // The realtime queue is stopped before the failure is reported.
        shared.realtime_queue->stop();
        report_video_stream_failure(shared, std::string("viewer receive stopped: ") + error.what());
    }
}

// A count of zero does nothing. The totals logged are each one from 1 to 8, then only exact
// multiples of 30. For example, totals of 7 and 30 are logged but 12 is not, and a jump from 28 to
// 33 logs nothing.
void record_dropped_realtime_frames(ViewerSessionShared& shared, std::uint64_t count) {
    if (count == 0) {
        return;
    }
    ViewerSessionCallbackGate::Lease lease = shared.callback_gate->enter();
    if (!lease) {
        return;
    }
    {
        std::lock_guard lock(*shared.frame.telemetry_mutex);
        // The telemetry count saturates rather than wrapping around.
        shared.frame.telemetry->local_dropped =
            saturating_add(shared.frame.telemetry->local_dropped, count);
    }
    const std::uint64_t total = shared.dropped_realtime_total.fetch_add(count) + count;
    if (total < 9 || total % 30 == 0) {
        shared.log->info("viewer dropped stale realtime video frames=" + std::to_string(total));
    }
}

void decode_realtime_video_batch(ViewerSessionShared& shared, RealtimeVideoBatch& batch) {
    // The lease is held for the whole batch, so the frame handler does not run on after shutdown
    // has closed the gate.
    ViewerSessionCallbackGate::Lease lease = shared.callback_gate->enter();
    if (!lease) {
        return;
    }
    record_dropped_realtime_frames(shared, batch.dropped);
    if (batch.keyframe_request_needed) {
        shared.keyframe_request->request_keyframe(*shared.running, *shared.frame.video_route);
    }
    const std::size_t n = batch.frames.size();
    // A placeholder with an empty payload; the decoded frame itself reaches the handler through
    // the pointer argument.
    const protocol::Frame no_frame{static_cast<std::uint16_t>(MessageType::video_frame), {}};
    for (std::size_t i = 0; i < n; ++i) {
        // Once the queue has moved to a newer generation, the rest of the batch counts as dropped.
        // For example, with n = 5 and a stale check at i = 2, the count is 3.
        if (!shared.realtime_queue->is_current(batch.queue_generation)) {
            record_dropped_realtime_frames(shared, n - i);
            return;
        }
        note_frame_age(shared, shared.decode_start_timing, batch.frames[i].capture_timestamp_ms);
        // Only the last frame of the batch passes true for that argument.
        handle_viewer_frame(shared.frame, no_frame, &batch.frames[i], batch.queue_generation,
                            i + 1 == n, VideoFrameSource::relay, batch.token);
    }
}

void viewer_video_decode_worker(ViewerSessionShared& shared) {
    name_current_thread("viewer-decode");
    try {
        while (shared.running->load()) {
            // An empty pop ends the thread without a report.
            std::optional<RealtimeVideoBatch> batch = shared.realtime_queue->pop();
            if (!batch) {
                return;
            }
            decode_realtime_video_batch(shared, *batch);
        }
    } catch (const std::exception& error) {
        shared.realtime_queue->stop();
        report_video_stream_failure(shared, std::string("viewer decode stopped: ") + error.what());
    }
}

// Sleeps until a request is pending or the session stops. On the WebRTC route it clears the
// request without sending. Otherwise it sends one stream_control keyframe request within 250 ms. A
// request that is no longer wanted while waiting for the gate is given up, and a timeout or socket
// error resets the request and reports a stream failure.
void viewer_keyframe_request_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-keyframe");
    ViewerKeyframeRequestState& request = *shared.keyframe_request;
    const std::atomic<ViewerVideoRoute>& route = *shared.frame.video_route;
    try {
        while (true) {
            {
                std::unique_lock lock(request.mutex);
                request.wakeup.wait(lock, [&] {
                    return !shared.running->load() ||
                           request.state.load() == keyframe_state_pending;
                });
            }
            if (!shared.running->load()) {
                return;
            }
            if (route.load() == ViewerVideoRoute::webrtc) {
                request.reset_keyframe_request();
                continue;
            }
            const auto codec =
                static_cast<protocol::VideoCodec>(request.current_video_codec.load());
            const std::string payload =
                protocol::encode_stream_control("video_keyframe_request", shared.options.target,
                                                shared.options.device_id, codec, 0, 0, 0, "");
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(250);
            const auto still_wanted = [&] {
                return shared.running->load() && request.state.load() == keyframe_state_pending &&
                       route.load() != ViewerVideoRoute::webrtc;
            };
            protocol::RelaySendGateGuard guard;
            guard.register_waiter(*shared.send_gate);
            bool acquired = false;
            while (true) {
                if (guard.try_take_registered()) {
                    acquired = true;
                    break;
                }
                // The wait is given up on stop, on a reset of the request, or on a move to WebRTC;
                // the guard gives back the gate when it leaves scope.
                if (!still_wanted()) {
                    break;
                }
                if (Clock::now() >= deadline) {
                    throw std::runtime_error(
                        "timed out waiting for the Viewer keyframe request send lock");
                }
                std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(1));
            }
            if (acquired && still_wanted()) {
                const auto now = Clock::now();
                // The deadline is checked again, and the rest of the 250 ms becomes the socket
                // timeout.
                if (now >= deadline) {
                    throw std::runtime_error("Viewer keyframe request expired before socket send");
                }
                net::send_secured_frame(
                    *shared.socket, MessageType::stream_control, protocol::as_bytes(payload),
                    protocol::wait_ms_until(deadline, now), shared.security.send);
                std::uint8_t expected = keyframe_state_pending;
                // The exchange moves the state from pending to sent only if nothing changed it
                // during the send, so a reset made meanwhile is kept.
                request.state.compare_exchange_strong(expected, keyframe_state_sent);
                shared.log->info("requested fresh keyframe codec=" +
                                 std::string(protocol::video_codec_name(codec)) +
                                 " host=" + shared.options.target);
            } else if (route.load() == ViewerVideoRoute::webrtc) {
                request.reset_keyframe_request();
            }
        }
    } catch (const std::exception& error) {
        request.reset_keyframe_request();
        report_video_stream_failure(
            shared, std::string("viewer H.264 keyframe request failed: ") + error.what());
    }
}

void viewer_heartbeat_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-heartbeat");
    try {
        while (shared.running->load()) {
            const std::string payload =
                protocol::encode_heartbeat(shared.options.device_id, unix_time_ms());
            send_viewer_frame(shared, MessageType::heartbeat, protocol::as_bytes(payload));
            // Fifty sleeps of 100 ms give about 5 s between heartbeats, and a stop is noticed
            // within one sleep.
            for (int round = 0; round < 50 && shared.running->load(); ++round) {
                std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(100));
            }
        }
    } catch (const std::exception& error) {
        report_viewer_channel_failure(shared, std::string("heartbeat failed: ") + error.what(),
                                      "heartbeat_failed");
    }
}

// Keeps a separate side-channel socket for cursor updates and sends a plain heartbeat on it every
// 2 s. Any error closes it, logs, waits 2 s and registers a new one until the session stops. The
// loop itself never reports a failure.
void viewer_cursor_channel_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-cursor");
    // The receive limit for this channel is larger when receive encryption is on.
    const std::uint32_t limit =
        shared.security.receive.mode == net::TransportEncryptionMode::disabled ? 67108864U
                                                                               : 67108908U;
    while (shared.running->load()) {
        std::shared_ptr<net::TcpSocket> channel;
        try {
            channel = std::make_shared<net::TcpSocket>(
                register_side_channel(shared.options, host_codec_capabilities(), shared.endpoint,
                                      shared.security, "viewer-cursor", nullptr));
            shared.log->info("viewer cursor channel connected");
            Clock::time_point next_heartbeat = Clock::now() + std::chrono::seconds(2);
            while (shared.running->load()) {
                // With nothing waiting, the loop sleeps 8 ms, so the stop flag and the heartbeat
                // time are checked at least that often.
                if (!net::poll_frame(*channel, limit)) {
                    interruptible_sleep_us(*shared.running, 8000);
                } else {
                    protocol::Frame frame = net::receive_frame(*channel, limit);
                    frame = net::open_received_frame(std::move(frame), shared.security.receive);
                    // The size is checked after the frame is opened, against the largest secured
                    // payload.
                    if (frame.payload.size() > net::max_secured_payload_bytes) {
                        throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
                    }
                    if (frame.message_type() == MessageType::cursor_update) {
                        apply_remote_cursor_update(*shared.frame.cursor, frame);
                    } else if (frame.message_type() == MessageType::error) {
                        throw std::runtime_error(
                            "viewer cursor channel server error: " +
                            describe_relay_error(protocol::as_text(frame.payload)));
                    }
                }
                if (Clock::now() >= next_heartbeat) {
                    // The side-channel heartbeat is an empty frame sent with send_frame rather
                    // than send_secured_frame.
                    net::send_frame(*channel, MessageType::heartbeat, {}, send_timeout_ms);
                    next_heartbeat = Clock::now() + std::chrono::seconds(2);
                }
            }
        } catch (const std::exception& error) {
            if (channel) {
                channel->close();
            }
            if (shared.running->load()) {
                shared.log->error(
                    std::string(
                        "viewer cursor channel unavailable; using primary channel fallback: ") +
                    error.what());
                // Waits 2 s before the next registration try; a stop cuts the wait short.
                interruptible_sleep_us(*shared.running, 2000000);
            }
            continue;
        }
        if (channel) {
            channel->close();
        }
    }
}

void refresh_viewer_status(ViewerSessionShared& shared) {
    ViewerStatsSnapshot snapshot;
    {
        std::lock_guard lock(*shared.frame.telemetry_mutex);
        // Nothing is shown until the telemetry has counted a frame; the snapshot is taken under
        // the telemetry mutex.
        if (shared.frame.telemetry->frames() == 0) {
            return;
        }
        snapshot = shared.frame.telemetry->snapshot(Clock::now());
    }
    if (diagnostic_timing_enabled()) {
        shared.log->error("diagnostic_viewer " + format_viewer_stats_line(snapshot));
    }
    if (!shared.window) {
        return;
    }
    const std::string text =
        file_batch_progress_text(to_batch_progress(shared.files->progress()), std::nullopt);
    // File progress text, when there is any, takes the place of the video stats.
    if (!text.empty()) {
        shared.window->set_status(text);
    } else {
        shared.window->update_stats(snapshot);
    }
}

void viewer_status_refresh_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-status");
    // Refreshes about once a second while holding a lease. A refresh error is only logged, because
    // the status line must not end the session.
    while (shared.running->load()) {
        interruptible_sleep_us(*shared.running, 1000000);
        if (!shared.running->load()) {
            return;
        }
        ViewerSessionCallbackGate::Lease lease = shared.callback_gate->enter();
        if (lease) {
            try {
                refresh_viewer_status(shared);
            } catch (const std::exception& error) {
                shared.log->error(std::string("viewer status refresh skipped: ") + error.what());
            }
        }
    }
}

void viewer_clipboard_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-clipboard");
    while (shared.running->load()) {
        std::optional<protocol::Bytes> payload;
        // A session without a clipboard only sleeps. The poll runs under clipboard_mutex, and a
        // poll error skips one round.
        if (shared.frame.clipboard) {
            try {
                std::lock_guard lock(*shared.frame.clipboard_mutex);
                payload = shared.frame.clipboard->poll_local_change();
            } catch (const std::exception& error) {
                shared.log->error(std::string("viewer clipboard poll skipped: ") + error.what());
            }
        }
        // A change found just as the session stops is not sent.
        if (payload && shared.running->load()) {
            try {
                send_viewer_frame(shared, MessageType::clipboard, *payload);
            } catch (const std::exception& error) {
                // A failed send stops the session with a clipboard text and ends this thread.
                report_viewer_channel_failure_text(
                    shared, std::string("viewer clipboard send failed: ") + error.what(),
                    "剪贴板通道已断开 / Clipboard channel disconnected");
                return;
            }
        }
        interruptible_sleep_us(*shared.running, 500000);
    }
}

void viewer_file_send_loop(ViewerSessionShared& shared) {
    name_current_thread("viewer-files");
    while (true) {
        if (!shared.running->load()) {
            shared.files->requeue_active();
            return;
        }
        // The 100 ms wait bounds how long a stop goes unnoticed between files.
        std::optional<QueuedFileTransfer> next = shared.files->wait_next(*shared.running, 100);
        if (!next) {
            continue;
        }
        if (!send_one_file(shared, *next)) {
            return;
        }
    }
}

// Reads the policy file every 250 ms and sends the payload only when it differs from the last one
// sent. An invalid_argument error is logged once for each distinct message and does not stop the
// session. Any other error, such as a failed send, stops the session.
void forward_stream_policy_file(ViewerSessionShared& shared) {
    name_current_thread("viewer-policy");
    std::string last_sent_policy;
    std::string last_policy_error;
    const std::string& path = shared.options.stream_policy_file;
    while (shared.running->load()) {
        try {
            const std::optional<std::string> text =
                build_stream_policy_payload(shared.options, read_stream_policy_file(path));
            if (text && *text != last_sent_policy) {
                // The payload is decoded before it is sent, and a decode error skips the send.
                const protocol::StreamControl control = protocol::decode_stream_control(*text);
                send_viewer_frame(shared, MessageType::stream_control, protocol::as_bytes(*text));
                last_sent_policy = *text;
                last_policy_error.clear();
                // A policy that names a codec updates the codec that keyframe requests ask for.
                if (control.codec) {
                    shared.keyframe_request->note_video_codec(*control.codec);
                }
                shared.log->info("viewer stream policy forwarded file=" + path);
            }
        } catch (const std::invalid_argument& error) {
            if (error.what() != last_policy_error) {
                last_policy_error = error.what();
                shared.log->error(std::string("viewer stream policy skipped: ") + error.what());
            }
        } catch (const std::exception& error) {
            report_viewer_channel_failure_text(
                shared, std::string("viewer stream policy send failed: ") + error.what(),
                "视频策略通道已断开 / Stream policy channel disconnected");
            return;
        }
        interruptible_sleep_us(*shared.running, 250000);
    }
}

}  // namespace brenmarlow::client
