/*
 * Routes each frame the viewer session receives to its handler, with video taking the longest
 * path. handle_viewer_frame enters the callback gate and switches on the message type. Video goes
 * through handle_video, which parses if needed, takes a fence token, checks the realtime queue
 * generation and the video route, then locks the video mutex and enters the gate again. JPEG is
 * submitted to the fence directly; coded video goes to handle_coded_video, which admits the
 * sequence into the source's decode context, prepares a decoder, decodes, commits relay keyframes
 * to the realtime queue and submits the BGRA picture, after which after_submission updates
 * telemetry. Input grants, server errors, file acks, cursor updates and clipboard frames change
 * the window, the input fence and the status line.
 */
#include "client/viewer/viewer_frame_handler.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include "client/viewer/viewer_file_transfer_text.h"
#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "stream/client_timing.h"
#include "stream/relay_error_text.h"
#include "stream/session_messages.h"

namespace brenmarlow::client {

namespace {

using protocol::MessageType;
using protocol::VideoCodec;

// Shown until the first picture is presented, whenever a frame is malformed or the window refuses
// it.
const char* const waiting_for_valid_frame =
    "正在等待有效的共享端画面帧 / Waiting for a valid host video frame...";

std::uint64_t unix_time_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string transport_name(VideoFrameSource source) {
    return source == VideoFrameSource::relay ? "relay" : "webrtc";
}

// A session without a window drops status text silently.
void set_status(ViewerFrameContext& context, std::string text) {
    if (context.window) {
        context.window->set_status(std::move(text));
    }
}

std::string waiting_for_keyframe(VideoCodec codec) {
    return "正在等待 " + video_codec_display_name(codec) + " 关键帧 / Waiting for keyframe...";
}

void record_presented_frame(ViewerFrameContext& context, const PendingVideoFrame& frame) {
    // fetch_add returns the prior count, so n is this frame's 1-based index among presented
    // frames.
    const std::uint64_t n = context.frames_presented->fetch_add(1) + 1;
    std::optional<ViewerStatsSnapshot> first_statistics;
    {
        std::lock_guard lock(*context.telemetry_mutex);
        ViewerFrameTelemetry& telemetry = *context.telemetry;
        telemetry.record_frame(frame.picture_bytes, std::chrono::steady_clock::now());
        if (frame.has_metadata) {
            const std::uint64_t now = unix_time_ms();
            // A capture timestamp ahead of the local clock reads as 0 latency instead of wrapping
            // the unsigned difference.
            telemetry.latency_ms =
                now > frame.capture_timestamp_ms ? now - frame.capture_timestamp_ms : 0;
            telemetry.width = frame.width;
            telemetry.height = frame.height;
            const std::uint64_t c = frame.sequence;
            const std::uint64_t d = telemetry.last_sequence;
            // With last_sequence 10 and this sequence 14, frames 11 to 13 are counted as dropped;
            // a last_sequence of 0 means none seen yet, and a sequence at or below the last adds
            // nothing.
            if (d != 0 && d + 1 < c) {
                telemetry.dropped = saturating_add(telemetry.dropped, c - d - 1);
            }
            // Sequence 0 means unknown, so it leaves the last seen sequence in place.
            if (c != 0) {
                telemetry.last_sequence = c;
            }
        }
        // The first snapshot is taken under the telemetry lock but pushed to the window only after
        // the lock is released.
        if (n == 1) first_statistics = telemetry.snapshot(std::chrono::steady_clock::now());
    }
    // The session opened with "Waiting for host video..."; once a picture is up that must not
    // stay over it until the next one-second refresh.
    if (first_statistics && context.window) context.window->update_stats(*first_statistics);
    // Logs the first three presented frames, then every thirtieth.
    if (n <= 3 || n % 30 == 0) {
        std::string line =
            "frames_received=" + std::to_string(n) + " size=" + std::to_string(frame.picture_bytes);
        if (frame.has_metadata) {
            line += " sequence=" + std::to_string(frame.sequence) +
                    " resolution=" + std::to_string(frame.width) + "x" +
                    std::to_string(frame.height);
        }
        context.log->info(line);
    }
}

// There are three outcomes: the window took the frame and it counts as presented; nothing has been
// presented yet, so the waiting text is shown; or a later frame was refused and counts as a local
// drop.
void after_submission(ViewerFrameContext& context, bool window_took,
                      const PendingVideoFrame& frame) {
    if (window_took) {
        record_presented_frame(context, frame);
    } else if (context.frames_presented->load() == 0) {
        set_status(context, waiting_for_valid_frame);
    } else {
        std::lock_guard lock(*context.telemetry_mutex);
        context.telemetry->local_dropped = saturating_add(context.telemetry->local_dropped, 1);
    }
}

PendingVideoFrame describe_frame(const protocol::VideoFrame& video, VideoFrameSource source,
                                 bool present) {
    PendingVideoFrame pending;
    // Without metadata, sequence and capture time stay 0, which record_presented_frame skips.
    pending.sequence = video.has_metadata ? video.sequence : 0;
    pending.capture_timestamp_ms = video.has_metadata ? video.capture_timestamp_ms : 0;
    pending.cursor = video.cursor;
    pending.source = source;
    pending.keyframe = video.keyframe;
    pending.present = present;
    pending.from_relay = source == VideoFrameSource::relay;
    pending.has_metadata = video.has_metadata;
    pending.width = video.width;
    pending.height = video.height;
    pending.picture_bytes = video.picture.size();
    return pending;
}

void handle_coded_video(ViewerFrameContext& context, const protocol::VideoFrame& video,
                        std::uint64_t queue_generation, bool present, VideoFrameSource source,
                        ViewerFrameSubmissionToken& token) {
    const std::string name(protocol::video_codec_name(video.codec));
    const std::string transport = transport_name(source);
    if (diagnostic_timing_enabled() && video.keyframe) {
        context.log->info("diagnostic_video_keyframe receive_tick_ms=" +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count()) +
                          " codec=" + name + " transport=" + transport +
                          " sequence=" + std::to_string(video.sequence) +
                          " capture_timestamp_ms=" + std::to_string(video.capture_timestamp_ms) +
                          " bytes=" + std::to_string(video.picture.size()));
    }
    // Decoder preparation needs the dimensions, so a frame without them is dropped before any
    // decode state is touched.
    if (!video.has_metadata || video.width == 0 || video.height == 0) {
        context.log->error("dropped " + name + " frame without dimensions");
        set_status(context, "正在等待 " + video_codec_display_name(video.codec) +
                                " 视频元数据 / Waiting for stream metadata...");
        return;
    }
    // Relay and WebRTC keep separate decode contexts, so a reset on one leaves the other's stream
    // intact.
    ViewerH264DecodeContext& decode =
        source == VideoFrameSource::relay ? *context.relay_decode : *context.webrtc_decode;
    // Generation 0 means the frame did not come through the realtime queue and skips these checks.
    // A different nonzero generation starts a fresh stream bound to it. If that generation is
    // already superseded, the context is unbound again and the frame dropped.
    if (queue_generation != 0 && queue_generation != decode.generation) {
        decode.stream.reset();
        decode.generation = queue_generation;
        if (!context.realtime_queue->is_current(queue_generation)) {
            decode.abandon_generation();
            return;
        }
    }
    const std::uint64_t s = video.sequence;
    // A gap or broken stream is only logged here; whether the frame can be decoded is decided by
    // admission.decodable.
    const StreamAdmission admission = decode.stream.admit(s, video.keyframe);
    if (admission.gap || admission.broken) {
        context.log->error("video continuity reset codec=" + name + " transport=" + transport +
                           " sequence=" + std::to_string(s) +
                           " keyframe=" + (video.keyframe ? "true" : "false") +
                           " gap=" + (admission.gap ? "true" : "false"));
    }
    if (!admission.decodable) {
        // Only the relay path asks the host for a keyframe, and only while the stream is waiting
        // for one.
        if (source == VideoFrameSource::relay && decode.stream.awaiting_keyframe()) {
            context.keyframe_request->request_keyframe(*context.running, *context.video_route);
        }
        set_status(context, waiting_for_keyframe(video.codec));
        return;
    }
    std::string error;
    // created is logged with the decoder's backend name; unavailable stops here with the reason in
    // error.
    const DecoderPreparation prepared =
        decode.stream.prepare(video.codec, video.width, video.height, create_video_decoder, error);
    if (prepared == DecoderPreparation::unavailable) {
        context.log->error("video decoder unavailable codec=" + name + " reason=" + error);
        set_status(context, video_codec_display_name(video.codec) +
                                " 解码器不可用 / Decoder unavailable: " + error);
        // An HEVC decoder that cannot be made on the relay path is reported through hevc_fallback.
        if (source == VideoFrameSource::relay && video.codec == VideoCodec::hevc) {
            report_unavailable_viewer_codec(context.hevc_fallback, error);
        }
        return;
    }
    if (prepared == DecoderPreparation::created) {
        context.log->info("video decoder active codec=" + name + " transport=" + transport +
                          " backend=" + std::string(decode.stream.decoder()->BackendName()) +
                          " resolution=" + std::to_string(video.width) + "x" +
                          std::to_string(video.height));
    }
    PendingVideoFrame pending = describe_frame(video, source, present);
    pending.token = token;
    // A copy is kept for take_decoded, because pending is moved into the stream's records.
    const PendingVideoFrame current = pending;
    decode.stream.remember(std::move(pending));
    error.clear();
    const auto decode_start = std::chrono::steady_clock::now();
    H264DecodeResult result = decode.stream.decode(video, present, error);
    if (diagnostic_timing_enabled()) {
        const auto decoded_at = std::chrono::steady_clock::now();
        const auto decode_us =
            std::chrono::duration_cast<std::chrono::microseconds>(decoded_at - decode_start);
        if (auto line = decode.decode_timing.record(decode_us.count(), decoded_at)) {
            context.log->error(*line);
        }
    }
    // The generation is checked again after decoding, so a frame superseded while it decoded is
    // neither committed nor shown.
    if (queue_generation != 0 && !context.realtime_queue->is_current(queue_generation)) {
        decode.abandon_generation();
        return;
    }
    // Only a relay keyframe that the decoder consumed, inside a realtime generation, is committed
    // to the queue; a refused commit unbinds the context.
    if (source == VideoFrameSource::relay && video.keyframe && result.input_consumed &&
        queue_generation != 0) {
        if (!commit_keyframe_submission(context, queue_generation, token)) {
            decode.abandon_generation();
            return;
        }
    }
    switch (result.status) {
        case H264DecodeStatus::need_more_input:
            set_status(context, waiting_for_keyframe(video.codec));
            return;
        case H264DecodeStatus::need_keyframe:
            // need_keyframe resets the whole context, generation included, so the next
            // generation-tagged frame binds it again.
            context.log->error("decoder requested a recovery keyframe codec=" + name +
                               " transport=" + transport + " reason=" + error);
            decode.reset();
            if (source == VideoFrameSource::relay) {
                context.keyframe_request->request_keyframe(*context.running, *context.video_route);
            }
            set_status(context, waiting_for_keyframe(video.codec));
            return;
        case H264DecodeStatus::decoded:
            break;
        default:
            // Any other status counts as a decode failure: the context is reset, and a relay HEVC
            // failure is reported just like an unavailable decoder.
            context.log->error("video decode failed codec=" + name + " transport=" + transport +
                               " reason=" + error);
            decode.reset();
            set_status(context, video_codec_display_name(video.codec) +
                                    " 解码失败 / Decode failed: " + error);
            if (source == VideoFrameSource::relay && video.codec == VideoCodec::hevc) {
                report_unavailable_viewer_codec(context.hevc_fallback, error);
            }
            return;
    }
    // The output's timestamp selects the pending record whose present flag, token and cursor go
    // with this picture.
    const PendingVideoFrame matched = decode.stream.take_decoded(result.timestamp, current);
    ++decode.decoded;
    // Logs the decoded count at the first frame and every 300th.
    if (decode.decoded == 1 || decode.decoded % 300 == 0) {
        context.log->info("viewer_decoded_frame codec=" + name + " transport=" + transport +
                          " frames=" + std::to_string(decode.decoded) + " resolution=" +
                          std::to_string(result.width) + "x" + std::to_string(result.height) +
                          " bytes=" + std::to_string(matched.picture_bytes));
    }
    // A frame not marked for presentation is still decoded, but nothing of it reaches the window.
    if (!matched.present) {
        return;
    }
    if (queue_generation != 0 && !context.realtime_queue->is_current(queue_generation)) {
        decode.abandon_generation();
        return;
    }
    // The picture borrows result.pixels through a span and pointers, so it is submitted while
    // result is still in scope.
    FencedBgraPicture picture{
        result.width,     result.height,
        result.stride,    std::span<const std::uint8_t>(result.pixels.data(), result.pixels.size()),
        matched.keyframe, &result.pixels,
        &result.origin};
    bool window_took = false;
    const bool submitted =
        submit_fenced_bgra_frame(*context.fence, matched.token, *context.video_route, picture,
                                 matched.cursor, context.window.get(), &window_took);
    // A fence refusal unbinds the generation on the relay path only; window_took is forced false
    // so the frame is counted as not presented.
    if (!submitted) {
        if (source == VideoFrameSource::relay) {
            decode.abandon_generation();
        }
        window_took = false;
    }
    PendingVideoFrame shown = matched;
    // Telemetry records the decoded size rather than the size in the frame's metadata.
    shown.width = result.width;
    shown.height = result.height;
    after_submission(context, window_took, shown);
}

void handle_video(ViewerFrameContext& context, const protocol::Frame& frame,
                  const protocol::VideoFrame* parsed, std::uint64_t queue_generation, bool present,
                  VideoFrameSource source, ViewerFrameSubmissionToken& token) {
    std::optional<protocol::VideoFrame> owned;
    // A caller may pass an already parsed frame; otherwise the payload is classified here and kept
    // alive in owned for the rest of the call.
    if (parsed == nullptr) {
        ClassifiedFrame classified = classify_received_frame(frame);
        if (classified.kind == ReceivedFrameKind::video_unparsed || !classified.frame) {
            context.log->error("dropped malformed video frame payload bytes=" +
                               std::to_string(frame.payload.size()));
            if (context.frames_presented->load() == 0) {
                set_status(context, waiting_for_valid_frame);
            }
            return;
        }
        if (classified.kind == ReceivedFrameKind::video_other_codec) {
            context.log->error("unsupported video codec=" +
                               std::string(protocol::video_codec_name(classified.frame->codec)));
            set_status(context,
                       "共享端的视频编码暂不受此控制端支持 / Host video codec is not "
                       "supported by this viewer yet.");
            return;
        }
        owned = std::move(classified.frame);
        parsed = &*owned;
    }
    // Epoch 0 means the caller supplied no token, so one is taken from the fence for this source.
    if (token.epoch == 0) {
        token = source == VideoFrameSource::relay ? context.fence->relay_token()
                                                  : context.fence->webrtc_token();
    }
    // These checks run before the video mutex is taken, so stale or unrouted frames are dropped
    // without waiting on the lock.
    if (queue_generation != 0 && !context.realtime_queue->is_current(queue_generation)) {
        return;
    }
    // A source the route admits neither with nor without a keyframe is dropped here; the check
    // against the frame's own flag follows under the lock.
    if (!video_route_admits(context.video_route->load(), source, true) &&
        !video_route_admits(context.video_route->load(), source, false)) {
        return;
    }
    std::lock_guard video_lock(*context.video_mutex);
    // Entries nest per thread, so this second lease is allowed; taking it after the mutex catches
    // a close that happened while waiting for the lock.
    ViewerSessionCallbackGate::Lease still_open = context.callback_gate->enter();
    if (!still_open) {
        return;
    }
    // The route is checked again under the lock with the frame's real keyframe flag, since it may
    // have changed in between.
    if (!video_route_admits(context.video_route->load(), source, parsed->keyframe)) {
        return;
    }
    // JPEG skips the decode context and goes straight to the fence; a JPEG frame that is not to be
    // presented has nothing left to do.
    if (parsed->codec == VideoCodec::jpeg) {
        if (!present) {
            return;
        }
        bool window_took = false;
        const bool submitted =
            submit_fenced_jpeg_frame(*context.fence, token, *context.video_route, *parsed,
                                     context.window.get(), &window_took);
        after_submission(context, submitted && window_took,
                         describe_frame(*parsed, source, present));
        return;
    }
    handle_coded_video(context, *parsed, queue_generation, present, source, token);
}

void remove_input_handler(ViewerFrameContext& context) {
    // The exchange makes the handler come off the window once, even if a revoke and a server error
    // both try.
    if (context.input_handler_installed->exchange(false) && context.window) {
        context.window->set_input_handler({});
    }
}

void handle_input_control(ViewerFrameContext& context, const protocol::Frame& frame) {
    const protocol::InputControl control = protocol::decode_input_control(frame.payload);
    const bool grant_like =
        control.action == "grant" || control.action == "deny" || control.action == "revoke";
    // Any other action is only logged.
    if (!grant_like) {
        context.log->info("input control frame: " + escape_control_characters(control.action));
        return;
    }
    // A grant, deny or revoke naming another host or viewer, or lacking a session id, is ignored.
    if (control.host != context.target_id || control.viewer != context.device_id ||
        control.viewer_session_id.empty()) {
        context.log->error("ignored mismatched input " + control.action +
                           " host=" + escape_control_characters(control.host) +
                           " viewer=" + escape_control_characters(control.viewer));
        return;
    }
    const std::string request_id = escape_control_characters(control.request_id);
    if (control.action == "grant") {
        context.log->info("remote input granted request_id=" + request_id);
        // authorize yields the grant's generation; the handler is replaced only when none was
        // installed or the generation changed, so a repeated grant with the same generation keeps
        // the current handler.
        const std::uint64_t g = context.input.fence->authorize(control.viewer_session_id);
        const std::uint64_t previous = context.input_grant_generation->exchange(g);
        const bool was_installed = context.input_handler_installed->exchange(true);
        if ((!was_installed || g != previous) && context.window) {
            context.window->set_input_handler(make_forwarding_input_handler(context.input, g));
        }
        set_status(context, "已获得远程控制权限 / Remote input control granted");
        return;
    }
    const bool deny = control.action == "deny";
    context.log->info(std::string(deny ? "remote input denied" : "remote input revoked") +
                      " request_id=" + request_id);
    // The handler comes off only when the fence revoked this session; otherwise just the status
    // text changes.
    if (context.input.fence->revoke_session(control.viewer_session_id)) {
        context.input_grant_generation->store(0);
        remove_input_handler(context);
    }
    set_status(context, deny ? "共享端已拒绝远程控制 / Remote input control denied by host"
                             : "共享端已撤销远程控制权限 / Remote input control revoked by host");
}

void handle_server_error(ViewerFrameContext& context, const protocol::Frame& frame) {
    const std::string code(protocol::as_text(frame.payload));
    const std::string explanation = describe_relay_error(code);
    context.log->error("server error: " + explanation);
    // The relay refusing input revokes the whole input fence, not one session.
    if (code == "input_not_authorized") {
        context.input.fence->revoke();
        context.input_grant_generation->store(0);
        remove_input_handler(context);
    }
    // host_departed may be absent from the context.
    if (code == "host_offline" && context.host_departed) context.host_departed->store(true);
    set_status(context, "服务器错误 / Server error: " + explanation);
}

void handle_file_ack(ViewerFrameContext& context, const protocol::Frame& frame) {
    file_transfer::FileStatus status;
    try {
        status = file_transfer::decode_file_status(frame.payload);
    } catch (const std::exception& error) {
        context.log->error("invalid file transfer ack bytes=" +
                           std::to_string(frame.payload.size()) + ": " + error.what());
        return;
    }
    const std::string line = "file transfer ack id=" + escape_control_characters(status.id) +
                             " message=" + escape_control_characters(status.message) +
                             " status=" + escape_control_characters(status.status) +
                             " bytes_received=" + std::to_string(status.bytes_received) +
                             " chunks_received=" + std::to_string(status.chunks_received) +
                             " name=" + escape_control_characters(status.name) +
                             " reason=" + escape_control_characters(status.reason);
    if (status.status == "rejected" || status.status == "failed") {
        context.log->error(line);
    } else {
        context.log->info(line);
    }
    std::string text;
    // When the send queue accepts the status, the batch progress line is shown; otherwise the
    // file's own status text.
    if (context.files && context.files->handle_status(status)) {
        text = file_batch_progress_text(to_batch_progress(context.files->progress()), status);
    } else {
        text = file_status_text(status);
    }
    if (!text.empty()) {
        set_status(context, std::move(text));
    }
}

}  // namespace

std::string video_codec_display_name(protocol::VideoCodec codec) {
    switch (codec) {
        case VideoCodec::h264:
            return "H.264";
        case VideoCodec::hevc:
            return "H.265/HEVC";
        default:
            return std::string(protocol::video_codec_name(codec));
    }
}

ViewerInputHandler make_forwarding_input_handler(const InputChannelContext& context,
                                                 std::uint64_t generation) {
    // The context is captured by value; each event is formatted as text and forwarded with the
    // generation of the grant that installed this handler, with pointer moves flagged separately.
    return [context, generation](const ViewerInputEvent& event) {
        const std::string text = format_viewer_input_event(event);
        return forward_window_input(
            context, generation, event.type == ViewerInputEventType::move,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size()));
    };
}

bool commit_keyframe_submission(ViewerFrameContext& context, std::uint64_t queue_generation,
                                const ViewerFrameSubmissionToken& token) {
    const CommitSubmissionResult result = context.realtime_queue->commit_submission(
        queue_generation, token, context.keyframe_request->state);
    // A commit that satisfies the pending keyframe request wakes every waiter on it.
    if (result.keyframe_satisfied) {
        context.keyframe_request->wake_all();
    }
    return result.committed;
}

void apply_remote_cursor_update(ViewerCursorContext& context, const protocol::Frame& frame) {
    protocol::CursorUpdate update;
    try {
        update = protocol::decode_cursor_update(frame.payload);
    } catch (const std::exception& error) {
        context.log->error("dropped malformed cursor update bytes=" +
                           std::to_string(frame.payload.size()) + ": " + error.what());
        return;
    }
    ViewerSessionCallbackGate::Lease lease = context.callback_gate->enter();
    if (!lease) {
        return;
    }
    std::lock_guard lock(context.mutex);
    // Repeated or out-of-order cursor updates are dropped; sequence 0 skips this ordering and
    // leaves last_sequence unchanged.
    if (update.sequence != 0 && update.sequence <= context.last_sequence) {
        return;
    }
    if (update.sequence != 0) {
        context.last_sequence = update.sequence;
    }
    if (context.window) {
        // Width and height are clamped to INT32_MAX before the signed cast, so large values cannot
        // turn negative.
        context.window->set_remote_cursor(RemoteCursorState{
            update.cursor.visible, update.cursor.x, update.cursor.y,
            static_cast<std::int32_t>(std::min<std::uint32_t>(update.cursor.width, INT32_MAX)),
            static_cast<std::int32_t>(std::min<std::uint32_t>(update.cursor.height, INT32_MAX)),
            update.sequence, update.capture_timestamp_ms});
    }
}

void handle_viewer_frame(ViewerFrameContext& context, const protocol::Frame& frame,
                         const protocol::VideoFrame* parsed, std::uint64_t queue_generation,
                         bool present, VideoFrameSource source, ViewerFrameSubmissionToken token) {
    // A closed gate drops every message type; the lease stays held until the handler returns.
    ViewerSessionCallbackGate::Lease lease = context.callback_gate->enter();
    if (!lease) {
        return;
    }
    switch (frame.message_type()) {
        case MessageType::video_frame:
            handle_video(context, frame, parsed, queue_generation, present, source, token);
            break;
        case MessageType::cursor_update:
            apply_remote_cursor_update(*context.cursor, frame);
            break;
        case MessageType::stream_signal:
            // The signal is decoded only to validate it, and the transport slot's lock result is
            // discarded; this build's slot stays empty.
            try {
                (void)protocol::decode_stream_signal(frame.payload);
                (void)context.webrtc_transport->lock();
            } catch (const std::exception& error) {
                context.log->error("dropped invalid Viewer WebRTC signal bytes=" +
                                   std::to_string(frame.payload.size()) + ": " + error.what());
            }
            break;
        case MessageType::error:
            handle_server_error(context, frame);
            break;
        case MessageType::input_control:
            handle_input_control(context, frame);
            break;
        case MessageType::clipboard:
            // The clipboard payload is applied under the session's clipboard mutex.
            apply_remote_clipboard("viewer", context.clipboard.get(), *context.clipboard_mutex,
                                   *context.log, frame.payload);
            break;
        case MessageType::file_ack:
            handle_file_ack(context, frame);
            break;
        // Other message types are ignored.
        default:
            break;
    }
}

}  // namespace brenmarlow::client
