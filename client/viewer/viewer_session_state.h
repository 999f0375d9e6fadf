#pragma once
// The state one viewer connection shares with its workers, the frame context the frame handler
// works on, and the session's paths back to the relay that must not wait without bound: the HEVC
// fallback request and the input frames. Each registers as a waiting sender on the connection's
// send gate and tries it every 1 ms until its deadline, so it goes first and fails rather than
// waits.
//
// Threading: every function here is safe from any thread; what they touch is atomic or guarded
// by the send gate, the callback gate or its own mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_transfer/file_transfer_send_queue.h"
#include "client/viewer/viewer_callback_gate.h"
#include "client/viewer/viewer_decode_context.h"
#include "client/viewer/viewer_frame_telemetry.h"
#include "client/viewer/viewer_input_sender.h"
#include "client/viewer/viewer_keyframe_request.h"
#include "client/viewer/viewer_realtime_queue.h"
#include "client/viewer/viewer_window_interface.h"
#include "protocol/net/send_gate.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "stream/clipboard_sink.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

// How the core ends a session; the session binds these to the client's first-stop-wins stop and
// its bilingual relay error texts.
struct ViewerSessionStopHooks {
    std::function<bool(const std::string& reason)> request_session_stop;  // true for the first
    std::function<std::string(std::string_view code)> describe_relay_error_chinese;
};

// Stops the session; when this was the first stop, the window shows the code's explanation and
// its loop ends.
void stop_viewer_session(const ViewerSessionStopHooks& hooks, ViewerWindowInterface* window,
                         const std::string& reason, std::string_view code);

// What a send on the session's relay connection needs.
struct ViewerConnection {
    std::shared_ptr<net::TcpSocket> socket;
    std::shared_ptr<protocol::RelaySendGate> send_gate;
    std::shared_ptr<const net::TransportSecurity> send_security;
};

struct HevcFallbackContext {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<ViewerVideoRoute>> video_route;
    std::shared_ptr<std::atomic<bool>> hevc_fallback_reported;
    ViewerConnection connection;
    std::string target_id;
    std::string device_id;
    ViewerSessionStopHooks stop;
    std::shared_ptr<ViewerWindowInterface> window;
};

// Asks the host, once per session, to stop sending HEVC that this viewer cannot decode.
void report_unavailable_viewer_codec(const HevcFallbackContext& context, const std::string& reason);

struct InputChannelContext {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<ViewerSessionCallbackGate> callback_gate;
    std::shared_ptr<ViewerInputAuthorizationFence> fence;
    std::shared_ptr<ViewerInputSender> sender;
    ViewerSessionStopHooks stop;
    std::shared_ptr<ViewerWindowInterface> window;
};

// The window's input handler while input is granted, given the event's input text: stamps it
// with the grant's generation and queues it (pointer moves coalescable). False when it was not
// queued.
bool forward_window_input(const InputChannelContext& context, std::uint64_t generation,
                          bool pointer_move, std::span<const std::uint8_t> event_text);
// The input sender's send function: drops a payload whose grant was revoked, else writes the
// event text as an input frame within 2000 ms; throws on time-out and socket errors.
void send_viewer_input_frame(const ViewerConnection& connection,
                             const ViewerInputAuthorizationFence& fence,
                             const std::vector<std::uint8_t>& payload);
void report_input_send_failure(const InputChannelContext& context, const std::string& error);
void report_input_channel_failure(const InputChannelContext& context, const std::string& reason);

// The newest-wins filter of the host cursor, shared by the cursor channel and the frame handler.
struct ViewerCursorContext {
    std::mutex mutex;
    std::uint64_t last_sequence = 0;  // guarded by mutex
    std::shared_ptr<ViewerSessionCallbackGate> callback_gate;
    std::shared_ptr<ViewerWindowInterface> window;
    std::shared_ptr<StreamLog> log;
};

// The state the frame handler works on.
struct ViewerFrameContext {
    std::shared_ptr<StreamLog> log;
    std::shared_ptr<std::mutex> telemetry_mutex;
    std::shared_ptr<ViewerFrameTelemetry> telemetry;  // guarded by telemetry_mutex
    std::shared_ptr<ViewerCursorContext> cursor;
    std::shared_ptr<ClipboardSink> clipboard;  // may be null: remote texts are then refused
    std::shared_ptr<std::mutex> clipboard_mutex;
    std::shared_ptr<FileTransferSendQueue> files;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_realtime_total;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_presented;
    std::shared_ptr<ViewerWindowInterface> window;
    std::shared_ptr<std::atomic<ViewerVideoRoute>> video_route;
    std::shared_ptr<std::mutex> video_mutex;
    std::shared_ptr<ViewerH264DecodeContext> relay_decode;
    std::shared_ptr<ViewerH264DecodeContext> webrtc_decode;
    std::shared_ptr<ViewerFrameSubmissionFence> fence;
    std::shared_ptr<WebRtcViewerTransportHandle> webrtc_transport;
    std::shared_ptr<std::atomic<int>> exit_code;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<bool>> input_handler_installed;
    std::shared_ptr<std::atomic<std::uint64_t>> input_grant_generation;
    // Set by the relay's "host_offline" notice: the connection's end that follows is the host's
    // departure, not a broken stream.
    std::shared_ptr<std::atomic<bool>> host_departed;
    InputChannelContext input;
    std::string device_id;
    std::string target_id;
    std::shared_ptr<ViewerSessionCallbackGate> callback_gate;
    std::shared_ptr<ViewerRealtimeVideoQueue> realtime_queue;
    std::shared_ptr<ViewerKeyframeRequestState> keyframe_request;
    HevcFallbackContext hevc_fallback;
};

}  // namespace brenmarlow::client
