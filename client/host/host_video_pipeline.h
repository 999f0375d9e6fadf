#pragma once
// From a captured frame to the relay: the one-frame slot between the capture thread and the
// session thread, the key-frame latch, and the encode-and-send pass of the session thread
// (change decision, encoder fallback, JPEG, offer to the publisher, statistics).
//
// Threading: LatestFrameSlot is written by the capture thread and taken by the session thread
// under its mutex. The latch is one atomic word changed by OR and compare-exchange from the
// receive loop, the publisher's worker and the session thread. HostVideoPipeline runs on the
// session thread only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/capture/capture_types.h"
#include "client/capture/frame_change.h"
#include "client/capture/pixel_buffer_pool.h"
#include "client/encode/video_encoder.h"
#include "client/host/host_session_state.h"
#include "client/host/video_publisher.h"
#include "stream/session_control.h"
#include "stream/stage_timing.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

// What the capture thread handed over: a frame, or an idle tick (no frame).
struct LatestFrameEntry {
    std::optional<BgraFrame> frame;
    std::uint64_t capture_time_ms = 0;
    bool refresh = false;  // the frame is a periodic snapshot of an unchanged screen
};

class LatestFrameSlot {
  public:
    // False once stopped (the frame is dropped); otherwise replaces the entry and wakes a waiter.
    bool publish_bgra(BgraFrame frame, std::uint64_t capture_time_ms, bool refresh);
    // A tick without a new frame; leaves a pending frame in place.
    bool publish_idle(std::uint64_t capture_time_ms);
    void stop();
    bool stopped();
    // Waits until an entry is pending or the slot is stopped, at most wait; moves the entry out.
    std::optional<LatestFrameEntry> take(
        std::chrono::milliseconds wait = std::chrono::milliseconds(100));

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    LatestFrameEntry entry_;
    bool pending_ = false;
    bool stopped_ = false;
};

// The session's key-frame wake: a still screen hands nothing over for seconds, so a request
// wakes the video thread through the slot instead of waiting for the next capture.
std::function<void()> wake_on_request(LatestFrameSlot& slot);

// Bit 0: a key frame is requested; the rest counts the clearings that served no request.
class H264KeyframeRequestLatch {
  public:
    struct TakeResult {
        std::uint64_t generation = 0;
        bool taken = false;
    };
    H264KeyframeRequestLatch() = default;
    // `wake` runs after every request. It is fixed for the latch's life because any thread may
    // request (the publisher's worker does, until it is joined); the session wakes its video
    // thread with it, which serves a request on a still screen from the last frame sent.
    explicit H264KeyframeRequestLatch(std::function<void()> wake) : wake_(std::move(wake)) {}
    void request() {
        value_.fetch_or(1);
        if (wake_) wake_();
    }
    TakeResult take();
    // Puts back a request that the encoder could not serve, unless a newer request or a later
    // clearing came in between. encode_status: 0 output, 1 no output yet, other failures.
    void restore(const TakeResult& taken, std::int32_t encode_status, bool keyframe_produced);
    bool is_pending() const { return (value_.load() & 1) != 0; }
    // Clears a pending request without serving it (JPEG passes, encoder fallback).
    void advance();
    std::uint64_t value() const { return value_.load(); }

  private:
    std::atomic<std::uint64_t> value_{0};
    std::function<void()> wake_;
};

bool is_keyframe_request_reason(std::string_view action, bool policy_changed,
                                protocol::VideoCodec codec);

// Creates the session's video encoder; null with the reason in *error.
using HostVideoEncoderFactory = std::function<std::unique_ptr<MediaFoundationH264Encoder>(
    protocol::VideoCodec codec, const H264EncoderOptions& options, std::string* error)>;

// A frame inside the encoder, waiting for its access unit; the encoder's sample time is the
// capture time.
struct PendingEncoderFrame {
    std::uint64_t capture_time_ms = 0;
    CursorPlacement cursor;
    CaptureBounds bounds;
    std::unique_ptr<BgraFrame> frame;
};

inline constexpr std::size_t max_pending_encoder_frames = 16;

void trim_pending_encoder_frames(std::deque<PendingEncoderFrame>& pending);
// The entry of this sample time, dropping every older one with it; the oldest when the time is
// 0 or matches none; the default when the list is empty.
PendingEncoderFrame take_pending_encoder_frame(std::deque<PendingEncoderFrame>& pending,
                                               std::uint64_t sample_time_ms,
                                               PendingEncoderFrame fallback = {});

struct HostVideoPipelineContext {
    SessionStopState& stop;
    StreamLog& log;
    HostStreamState& stream;
    H264KeyframeRequestLatch& latch;
    LatestFrameSlot& slot;
    RelayVideoPublisher* publisher;
    std::string device_id;
    // Cursor relative to the frame's rectangle.
    std::function<CursorPlacement(const CaptureBounds&)> locate_cursor;
    // Sends one stream control frame (type 16) under the blocking send gate.
    std::function<void(const std::string& payload)> send_stream_control;
    // Takes the pixel buffers of frames that are no longer needed; may be null.
    PixelBufferPool* pixel_buffers = nullptr;
    // The video_keyframe_interval_ms option; below 1 means 2000.
    std::int32_t keyframe_interval_ms = 2000;
    // Empty: MediaFoundationH264Encoder::Create.
    HostVideoEncoderFactory create_encoder{};
    // BRENMARLOW_DIAGNOSTIC_TIMING: one timing line a second on standard error, and one per stage
    // (conversion, encode, host_road: capture stamp to offer).
    bool diagnostic_timing = false;
};

struct HostVideoPipelineCounters {
    std::uint64_t frames_offered = 0;  // the sequence number of the last payload
    std::uint64_t static_skipped = 0;  // since the last statistics line
    std::uint64_t offer_rejections = 0;
    std::uint64_t encoders_created = 0;
};

class HostVideoPipeline {
  public:
    explicit HostVideoPipeline(HostVideoPipelineContext context);
    HostVideoPipeline(const HostVideoPipeline&) = delete;
    HostVideoPipeline& operator=(const HostVideoPipeline&) = delete;

    // One pass: take from the slot, decide, encode, offer. Errors of the pass throw.
    void run_pass();
    // Passes until the running flag is cleared; an error stops the session with
    // "host send failed: " and its text.
    void run();

    const HostVideoPipelineCounters& counters() const { return counters_; }
    bool has_encoder() const { return encoder_ != nullptr; }
    const KeyframeSchedule& keyframe_schedule() const { return schedule_; }
    std::size_t pending_encoder_frames() const { return pending_.size(); }

  private:
    struct PassFlags {
        bool static_refresh = false;
        bool changed = false;
        bool gdi_refresh = false;
    };
    struct Timing {
        std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
        std::uint64_t payloads = 0;
        std::uint64_t process_us = 0, process_samples = 0;
        std::uint64_t encode_us = 0, encode_samples = 0;
        std::uint64_t send_us = 0, send_samples = 0;
        std::uint64_t rejections = 0;
    };

    // True when this pass's frame went out as H.264/HEVC or must wait for encoder output; false
    // when the pass falls back to JPEG (the frame is still in `frame`).
    bool encode_pass(protocol::VideoCodec codec, std::optional<BgraFrame>& frame,
                     std::uint64_t now_ms, const CursorPlacement& cursor, const PassFlags& flags);
    bool ensure_encoder(protocol::VideoCodec codec, const BgraFrame& frame);
    // Builds, offers and remembers the payload of one access unit; false when its frame is
    // unknown (the caller falls back).
    bool publish_encoded(const H264EncodeResult& result, std::uint64_t now_ms,
                         const PassFlags& flags);
    void offer(const protocol::VideoFrameView& video);
    void remember_sent(BgraFrame frame, std::uint64_t capture_time_ms);
    void drain_video_encoder();
    void fall_back_video_encoder(protocol::VideoCodec failed, const std::string& reason);
    void report_video_codec_unavailable(protocol::VideoCodec codec);
    void write_statistics(protocol::VideoCodec codec, std::size_t size_bytes,
                          const CaptureBounds& bounds, const PassFlags& flags);
    void note_timing(std::uint64_t process_us, std::uint64_t encode_us, std::uint64_t send_us);
    void note_stage(StageTimingWindow& window, std::int64_t duration_us);

    HostVideoPipelineContext context_;
    StaticFrameDetector detector_{2000};
    std::optional<BgraFrame> last_sent_;
    HostVideoPipelineCounters counters_;
    std::unique_ptr<MediaFoundationH264Encoder> encoder_;
    protocol::VideoCodec encoder_codec_ = protocol::VideoCodec::h264;
    H264EncoderOptions encoder_options_;
    KeyframeSchedule schedule_{2000, false, 0};
    std::deque<PendingEncoderFrame> pending_;
    std::uint64_t pass_encode_us_ = 0;
    std::uint64_t pass_send_us_ = 0;
    Timing timing_;
    StageTimingWindow conversion_timing_{"conversion"};
    StageTimingWindow encode_timing_{"encode"};
    StageTimingWindow road_timing_{"host_road"};
};

}  // namespace brenmarlow::client
