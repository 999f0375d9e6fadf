#pragma once
// The objects one viewer connection shares with its worker threads, and the bodies of those
// threads: receive loop and decode worker, key-frame requests, heartbeat, cursor side channel,
// status refresh, clipboard, file sending and stream-policy forwarding.
//
// Threading: ViewerSessionShared is created by the session thread before any worker starts and
// released after every worker was joined; what several threads change is atomic or guarded by
// the mutex named beside it. Workers reach the window only inside the callback gate, and never
// let an exception escape: a failing channel stops the session with a reason (first stop wins).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/viewer/viewer_frame_handler.h"
#include "client/viewer/viewer_session_state.h"
#include "protocol/endpoint.h"
#include "protocol/net/transport_security.h"
#include "stream/client_options.h"
#include "stream/session_control.h"
#include "stream/stage_timing.h"

namespace brenmarlow::client {

struct ViewerSessionShared {
    ClientOptions options;
    protocol::Endpoint endpoint;
    net::TransportSecurityContext security;
    std::shared_ptr<StreamLog> log;
    std::shared_ptr<net::TcpSocket> socket;
    std::shared_ptr<SessionStopState> stop;      // running, reconnect requested, stop reason
    std::shared_ptr<std::atomic<bool>> running;  // aliases stop->running
    std::shared_ptr<ViewerSessionCallbackGate> callback_gate;
    std::shared_ptr<std::atomic<int>> exit_code;
    std::shared_ptr<protocol::RelaySendGate> send_gate;
    std::shared_ptr<ViewerWindowInterface> window;  // may be null
    std::shared_ptr<FileTransferSendQueue> files;
    std::shared_ptr<ViewerRealtimeVideoQueue> realtime_queue;
    std::shared_ptr<ViewerKeyframeRequestState> keyframe_request;
    std::shared_ptr<ViewerInputSender> input_sender;
    ViewerSessionStopHooks stop_hooks;
    ViewerFrameContext frame;
    std::atomic<std::uint64_t> dropped_realtime_total{0};
    // Under BRENMARLOW_DIAGNOSTIC_TIMING, the age of each realtime frame since its capture stamp
    // when the receive thread queues it and when the decode thread takes it.
    StageTimingWindow arrival_timing{"arrival"};            // receive thread
    StageTimingWindow decode_start_timing{"decode_start"};  // decode thread

    ViewerConnection connection() const;
};

// Stops the session with `reason`; when this was the first stop the window shows the bilingual
// explanation of `code` and its loop ends. Nothing once the callback gate is closed.
void report_viewer_channel_failure(ViewerSessionShared& shared, const std::string& reason,
                                   std::string_view code);
// The same with a fixed window text instead of a code's explanation.
void report_viewer_channel_failure_text(ViewerSessionShared& shared, const std::string& reason,
                                        const std::string& window_text);

// Step 2 of the receive loop for one frame: true when it was realtime video (queued or counted).
bool try_queue_realtime_video_frame(ViewerSessionShared& shared, const protocol::Frame& frame);

void viewer_receive_loop(ViewerSessionShared& shared);
void viewer_video_decode_worker(ViewerSessionShared& shared);
void decode_realtime_video_batch(ViewerSessionShared& shared, RealtimeVideoBatch& batch);
void record_dropped_realtime_frames(ViewerSessionShared& shared, std::uint64_t count);

void viewer_keyframe_request_loop(ViewerSessionShared& shared);
void viewer_heartbeat_loop(ViewerSessionShared& shared);
void viewer_cursor_channel_loop(ViewerSessionShared& shared);
void viewer_status_refresh_loop(ViewerSessionShared& shared);
// One refresh of the status loop, inside the callback gate.
void refresh_viewer_status(ViewerSessionShared& shared);

void viewer_clipboard_loop(ViewerSessionShared& shared);
void viewer_file_send_loop(ViewerSessionShared& shared);
void forward_stream_policy_file(ViewerSessionShared& shared);

// Under the blocking send gate within 3000 ms.
void send_viewer_frame(ViewerSessionShared& shared, protocol::MessageType type,
                       protocol::ByteView payload);

}  // namespace brenmarlow::client
