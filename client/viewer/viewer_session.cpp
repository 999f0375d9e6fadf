/*
 * Builds and runs one viewer session. make_viewer_session_shared wires the stop state, callback
 * gate, realtime queue with its fence, input sender and frame context into one
 * ViewerSessionShared. run_viewer_session registers with the relay, starts the worker threads in
 * two groups, runs the window's message loop and then tears everything down. Both groups get the
 * same stop callbacks: they close the gate, clear the running flag, wake key-frame waiters, stop
 * the queue, close the socket and revoke input. In shutdown, the gate closes and the running flag
 * clears before input is released, and the input sender is joined before the groups.
 */
#include "client/viewer/viewer_session.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "client/capabilities/codec_capabilities.h"
#include "client/viewer/viewer_frame_handler.h"
#include "client/viewer/viewer_session_workers.h"
#include "stream/client_transport.h"
#include "stream/relay_error_text.h"
#include "stream/relay_registration.h"
#include "stream/session_control.h"
#include "stream/session_messages.h"
#include "stream/stream_backend.h"

namespace brenmarlow::client {

namespace {

// How long shutdown waits for callbacks still inside the gate; past it the session is forced to
// exit code 1 with no reconnect.
constexpr std::int64_t quiescence_timeout_ms = 3500;
// Passed to release_and_drain only when the user closed the window.
constexpr std::int64_t input_drain_timeout_ms = 2500;
// A queued backlog whose oldest frame reaches 500 ms is thrown away.
constexpr std::int64_t realtime_queue_max_age_ms = 500;
constexpr std::uint64_t input_sender_capacity = 256;

}  // namespace

// Optional resources fall back: a missing log or file queue gets a new one, and a missing
// clipboard factory leaves the clipboard null.
std::shared_ptr<ViewerSessionShared> make_viewer_session_shared(
    const ClientOptions& options, const protocol::Endpoint& endpoint,
    net::TransportSecurityContext security, net::TcpSocket socket,
    const ViewerSessionResources& resources) {
    auto shared = std::make_shared<ViewerSessionShared>();
    shared->options = options;
    shared->endpoint = endpoint;
    shared->security = std::move(security);
    shared->log = resources.log ? resources.log : std::make_shared<StreamLog>();
    shared->socket = std::make_shared<net::TcpSocket>(std::move(socket));
    shared->window = resources.window;
    shared->files = resources.files ? resources.files : std::make_shared<FileTransferSendQueue>();

    ViewerFrameContext& frame = shared->frame;
    frame.clipboard = resources.make_clipboard ? resources.make_clipboard(options) : nullptr;
    shared->stop = std::make_shared<SessionStopState>();
    // Aliasing constructor: running shares ownership with the stop state but points at its running
    // member, so the flag lives exactly as long as that state.
    shared->running = std::shared_ptr<std::atomic<bool>>(shared->stop, &shared->stop->running);
    shared->callback_gate = std::make_shared<ViewerSessionCallbackGate>();
    shared->exit_code = std::make_shared<std::atomic<int>>(0);
    frame.frames_presented = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared->send_gate = std::make_shared<protocol::RelaySendGate>();
    frame.clipboard_mutex = std::make_shared<std::mutex>();
    frame.telemetry_mutex = std::make_shared<std::mutex>();
    frame.telemetry = std::make_shared<ViewerFrameTelemetry>(std::chrono::steady_clock::now());
    frame.video_route = std::make_shared<std::atomic<ViewerVideoRoute>>(ViewerVideoRoute::relay);
    frame.webrtc_transport = std::make_shared<WebRtcViewerTransportHandle>();
    frame.video_mutex = std::make_shared<std::mutex>();
    frame.cursor = std::make_shared<ViewerCursorContext>();
    frame.relay_decode = std::make_shared<ViewerH264DecodeContext>();
    frame.webrtc_decode = std::make_shared<ViewerH264DecodeContext>();
    // The frame context's fence (set at frame.fence below) is this queue's fence, so queue resets
    // and fenced window submissions share one generation.
    shared->realtime_queue = std::make_shared<ViewerRealtimeVideoQueue>(realtime_queue_max_age_ms);
    shared->keyframe_request = std::make_shared<ViewerKeyframeRequestState>();
    // One input authorization fence is shared by the input context and the send callback; revoking
    // it on stop affects both.
    auto fence = std::make_shared<ViewerInputAuthorizationFence>();

    const std::shared_ptr<SessionStopState> stop = shared->stop;
    const std::shared_ptr<StreamLog> log = shared->log;
    // The hook captures the stop state and log, not the session, so holding the hook does not keep
    // the whole session alive.
    shared->stop_hooks.request_session_stop = [stop, log](const std::string& reason) {
        return request_session_stop(*stop, *log, reason);
    };
    shared->stop_hooks.describe_relay_error_chinese = [](std::string_view code) {
        return describe_relay_error_chinese(code);
    };

    const ViewerConnection connection = shared->connection();
    // The sender does not exist yet, so the context starts with a null sender and gets it after
    // construction.
    InputChannelContext input{shared->running, shared->callback_gate, fence,
                              nullptr,         shared->stop_hooks,    shared->window};
    // The sender's failure path needs the sender itself; a weak reference breaks the cycle.
    auto sender_slot = std::make_shared<std::weak_ptr<ViewerInputSender>>();
    // Copied while its sender is still null; the failure handler fills it from the weak slot each
    // time it runs.
    InputChannelContext failure_context = input;
    shared->input_sender = std::make_shared<ViewerInputSender>(
        input_sender_capacity,
        [connection, fence](const std::vector<std::uint8_t>& payload) {
            send_viewer_input_frame(connection, *fence, payload);
        },
        [failure_context, sender_slot](const std::string& error) mutable {
            // lock() yields null once the sender is gone, and the failure report then runs without
            // one.
            failure_context.sender = sender_slot->lock();
            report_input_send_failure(failure_context, error);
        });
    *sender_slot = shared->input_sender;
    input.sender = shared->input_sender;

    frame.input_handler_installed = std::make_shared<std::atomic<bool>>(false);
    frame.input_grant_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    frame.host_departed = std::make_shared<std::atomic<bool>>(false);
    frame.log = shared->log;
    frame.files = shared->files;
    frame.window = shared->window;
    frame.fence = shared->realtime_queue->fence();
    frame.exit_code = shared->exit_code;
    frame.running = shared->running;
    frame.input = input;
    frame.device_id = options.device_id;
    frame.target_id = options.target;
    frame.callback_gate = shared->callback_gate;
    frame.realtime_queue = shared->realtime_queue;
    frame.keyframe_request = shared->keyframe_request;
    frame.cursor->callback_gate = shared->callback_gate;
    frame.cursor->window = shared->window;
    frame.cursor->log = shared->log;
    frame.dropped_realtime_total = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The fallback gets its own fresh false flag but shares the route, connection and stop hooks
    // with the rest of the session.
    frame.hevc_fallback = HevcFallbackContext{
        shared->running,    frame.video_route, std::make_shared<std::atomic<bool>>(false),
        connection,         options.target,    options.device_id,
        shared->stop_hooks, shared->window};
    return shared;
}

namespace {

// Clears the grant generation and installed flag before dropping the window's handler.
void remove_window_input_handler(ViewerSessionShared& shared) {
    shared.frame.input_grant_generation->store(0);
    shared.frame.input_handler_installed->store(false);
    if (shared.window) {
        shared.window->set_input_handler({});
    }
}

// The lambdas capture a raw pointer and own nothing; run_viewer_session holds the shared_ptr for
// as long as both groups exist. The empty entry keeps the list's shape with no WebRTC transport.
std::vector<std::function<void()>> stop_callbacks(const std::shared_ptr<ViewerSessionShared>& s) {
    ViewerSessionShared* shared = s.get();
    return {
        [shared] { shared->callback_gate->close(); },
        [shared] { shared->running->store(false); },
        [shared] { shared->keyframe_request->wake_all(); },
        [] {},  // no WebRTC transport in this build
        [shared] { shared->realtime_queue->stop(); },
        [shared] { shared->socket->close(); },
        [shared] { shared->input_sender->abort(); },
        [shared] {
            shared->frame.input.fence->revoke();
            remove_window_input_handler(*shared);
        },
    };
}

// Each thread captures its own shared_ptr copy, so the session state stays alive until that
// thread's body returns.
void start_thread(SessionThreadGroup& group, const std::shared_ptr<ViewerSessionShared>& shared,
                  void (*body)(ViewerSessionShared&)) {
    group.add_thread(std::thread([shared, body] { body(*shared); }));
}

void send_start_input_request(ViewerSessionShared& shared) {
    // The send gate is held only around the send itself, not around logging or the status update.
    const std::string request_id = make_input_request_id(shared.options);
    {
        protocol::RelaySendGateGuard guard = protocol::RelaySendGateGuard::lock(*shared.send_gate);
        send_input_control(*shared.socket, shared.security, "request", shared.options.target,
                           shared.options.device_id, request_id, "");
    }
    shared.log->info("remote input requested host=" + shared.options.target +
                     " request_id=" + request_id);
    if (shared.window) {
        shared.window->set_status("已请求远程控制权限 / Remote input control requested");
    }
}

}  // namespace

// Device id plus wall-clock milliseconds, e.g. device "abc" at 1234 ms gives "abc-1234"; two
// requests in the same millisecond get the same id.
std::string make_input_request_id(const ClientOptions& options) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return options.device_id + "-" + std::to_string(now);
}

ClientSessionResult run_viewer_session(const ClientOptions& options,
                                       const protocol::Endpoint& endpoint,
                                       const ViewerSessionResources& resources) {
    net::TransportSecurityContext security = make_client_transport_security(options);
    std::optional<protocol::Frame> early;
    // A frame that arrives during registration is handed back through early instead of being lost.
    net::TcpSocket socket = register_with_relay(options, host_codec_capabilities(), endpoint,
                                                security, &early, nullptr);
    const std::shared_ptr<ViewerSessionShared> shared = make_viewer_session_shared(
        options, endpoint, std::move(security), std::move(socket), resources);
    ViewerSessionShared& state = *shared;
    const std::shared_ptr<ViewerSessionWindow>& window = resources.window;

    if (window) {
        window->update_stats(state.frame.telemetry->snapshot(std::chrono::steady_clock::now()));
    }

    ClientStop::Subscription signal_stop;
    if (resources.client_stop != nullptr) {
        // Runs only while a callback lease is granted, and stops the window loop only when the
        // stop request returned true.
        signal_stop = resources.client_stop->on_stop([shared] {
            ViewerSessionCallbackGate::Lease lease = shared->callback_gate->enter();
            if (lease && shared->stop_hooks.request_session_stop("client stop requested") &&
                shared->window) {
                shared->window->stop_message_loop();
            }
        });
    }

    // group_a starts first and group_b is created later, so stop_groups checks group_b for null
    // and stops it before group_a.
    auto group_a = std::make_unique<SessionThreadGroup>(stop_callbacks(shared));
    std::unique_ptr<SessionThreadGroup> group_b;
    const auto stop_groups = [&] {
        if (group_b) {
            group_b->stop_and_join();
        }
        group_a->stop_and_join();
    };
    try {
        start_thread(*group_a, shared, viewer_cursor_channel_loop);
        // The early frame goes to the realtime queue when it takes it; otherwise it is handled
        // directly as a relay frame.
        if (early) {
            if (!try_queue_realtime_video_frame(state, *early)) {
                handle_viewer_frame(state.frame, *early, nullptr, 0, true, VideoFrameSource::relay,
                                    {});
            }
        }
        // Skipped when the session already stopped while handling the early frame.
        if (state.running->load() && options.request_input_on_start) {
            send_start_input_request(state);
        }
        start_thread(*group_a, shared, viewer_heartbeat_loop);
        start_thread(*group_a, shared, viewer_status_refresh_loop);
        group_b = std::make_unique<SessionThreadGroup>(stop_callbacks(shared));
        start_thread(*group_b, shared, viewer_keyframe_request_loop);
        start_thread(*group_b, shared, viewer_video_decode_worker);
        start_thread(*group_b, shared, viewer_receive_loop);
        start_thread(*group_b, shared, viewer_clipboard_loop);
        start_thread(*group_b, shared, viewer_file_send_loop);
        if (!options.stream_policy_file.empty()) {
            start_thread(*group_b, shared, forward_stream_policy_file);
        }
    } catch (...) {
        state.input_sender->abort();
        stop_groups();
        throw;
    }
    state.log->info("viewer connected device=" + options.device_id + " target=" + options.target +
                    " server=" + endpoint.host + ":" + std::to_string(endpoint.port) +
                    " stream_backend=" + std::string(stream_backend_name(options.stream_backend)));

    // Window loop.
    int loop_result = -1;
    // Read before the loop and used as the loop result when the session had already stopped.
    const int shared_exit_code = state.exit_code->load();
    // Without a window, loop_result stays -1.
    if (window) {
        window->begin_message_loop();
        if (state.running->load()) {
            loop_result = window->run_message_loop();
        } else {
            window->end_message_loop();
            loop_result = shared_exit_code;
        }
    }

    // Shutdown.
    const bool window_gone = !window || !window->is_open();
    const bool input_released = window ? window->input_released() : false;
    state.callback_gate->close();
    // Only a clean close counts: the window is gone, the loop returned 0, the session still runs
    // with exit code 0, and no reconnect was asked for.
    const bool user_closed = window_gone && loop_result == 0 && state.running->load() &&
                             state.exit_code->load() == 0 && !state.stop->reconnect.load();
    state.running->store(false);
    // The file queue's waiters re-check the running flag at least every 100 ms.
    remove_window_input_handler(state);
    if (user_closed) {
        // Graceful path: pending input is released and drained for up to 2500 ms, with socket
        // close handed over as the drain's callback.
        const bool drained = state.input_sender->release_and_drain(
            input_drain_timeout_ms, [&state] { state.socket->close(); });
        if (!drained || !input_released) {
            state.log->error(
                "viewer input release was not fully accepted or drained; closing transport");
        }
        state.frame.input.fence->revoke();
        state.socket->close();
    } else {
        // On any other exit, the transport closes first and pending input is aborted rather than
        // drained.
        state.frame.input.fence->revoke();
        state.socket->close();
        state.input_sender->abort();
    }
    // Aborts on both paths so the join below cannot wait on input still queued after the drain.
    state.input_sender->abort();
    state.input_sender->join();
    stop_groups();
    // Checked after both groups are joined, so only callbacks from outside the threads can still
    // be active.
    const bool callbacks_quiescent =
        state.callback_gate->wait_until_quiescent(quiescence_timeout_ms);

    ClientSessionResult result;
    if (callbacks_quiescent) {
        // A reconnect request counts only while the window is still open.
        result.reconnect = state.stop->reconnect.load() && !window_gone;
    } else {
        // Callbacks that never went quiet force exit code 1, a recorded reason and a closed
        // window, and rule out a reconnect.
        state.stop->reconnect.store(false);
        state.exit_code->store(1);
        const std::string reason = "Viewer callback shutdown did not become quiescent.";
        {
            std::lock_guard lock(state.stop->mutex);
            state.stop->reason = reason;
        }
        state.log->error(reason);
        if (window) {
            window->close();
        }
        result.reconnect = false;
    }
    // A nonzero loop result wins: with no window, -1 is returned even when the shared exit code is
    // 0; a loop result of 0 with exit code 1 gives 1.
    result.exit_code = loop_result != 0 ? loop_result : state.exit_code->load();
    result.reason = read_session_stop_reason(*state.stop);
    return result;
}

}  // namespace brenmarlow::client
