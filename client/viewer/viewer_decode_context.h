#pragma once
// Per-source decoder state of the viewer's frame handler, with the bounded record of frames
// handed to the decoder whose pictures have not come out yet, and the session's (empty) WebRTC
// transport slot.
//
// Threading: a decode context is touched only under the session's video mutex; the transport
// slot under its own mutex.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "client/codec/decoder_facade.h"
#include "client/viewer/viewer_realtime_queue.h"
#include "client/viewer/viewer_video_route.h"
#include "protocol/media.h"
#include "stream/stage_timing.h"

namespace brenmarlow::client {

// One frame handed to the decoder, in decode order.
struct PendingVideoFrame {
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;
    protocol::CursorState cursor;
    VideoFrameSource source = VideoFrameSource::relay;
    bool keyframe = false;
    bool present = false;
    bool from_relay = true;
    bool has_metadata = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t picture_bytes = 0;
    std::uint64_t webrtc_timing[3] = {0, 0, 0};
    ViewerFrameSubmissionToken token;
};

inline constexpr std::size_t max_pending_video_frames = 16;

struct ViewerH264DecodeContext {
    std::unique_ptr<MediaFoundationH264Decoder> decoder;
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t last_sequence = 0;
    bool awaiting_keyframe = true;
    std::deque<PendingVideoFrame> pending;
    std::uint64_t decoded = 0;     // never reset
    std::uint64_t generation = 0;  // realtime queue generation of the decoder; 0 = none
    std::uint64_t webrtc_stream_identity[2] = {0, 0};
    bool webrtc_keyframe_seen = false;
    StageTimingWindow decode_timing{"decode"};  // under BRENMARLOW_DIAGNOSTIC_TIMING

    // Destroys the decoder and forgets its size and pending frames.
    void reset_decoder();
    // reset_decoder, and back to waiting for a key frame of no generation.
    void reset();
    // Only when bound to a generation: reset_decoder and wait for a key frame again.
    void abandon_generation();
    // Appends a record, keeping only the 16 newest.
    void remember_pending(PendingVideoFrame&& frame);
};

// The record of a decoded picture by its timestamp (the capture time): the first record with
// that capture time, dropping it and every older one; else `current` when nothing is pending;
// else the oldest record.
PendingVideoFrame take_pending_video_frame(std::deque<PendingVideoFrame>& pending,
                                           std::uint64_t timestamp,
                                           const PendingVideoFrame& current);

// The session's slot for a WebRTC transport; this build has none, so it stays empty.
template <typename Transport>
class WebRtcTransportSlot {
  public:
    std::shared_ptr<Transport> lock() {
        std::lock_guard guard(mutex_);
        return transport_.lock();
    }
    void set(const std::shared_ptr<Transport>& transport) {
        std::lock_guard guard(mutex_);
        transport_ = transport;
    }

  private:
    std::mutex mutex_;
    std::weak_ptr<Transport> transport_;
};

class WebRtcViewerTransport;  // no implementation in this build
using WebRtcViewerTransportHandle = WebRtcTransportSlot<WebRtcViewerTransport>;

}  // namespace brenmarlow::client
