#pragma once
// Per-source decoder state of the viewer's frame handler over a StreamDecoder, and the session's
// (empty) WebRTC transport slot.
//
// Threading: a decode context is touched only under the session's video mutex; the transport
// slot under its own mutex.

#include <cstdint>
#include <memory>
#include <mutex>

#include "media/decoder_facade.h"
#include "client/viewer/viewer_realtime_queue.h"
#include "client/viewer/viewer_video_route.h"
#include "protocol/media.h"
#include "stream/stage_timing.h"
#include "stream/stream_decoder.h"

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

// One source's stream (continuity, key-frame gate, decoder, pending records) and what the
// viewer adds to it: the realtime queue generation, the WebRTC stream identity, the decoded
// count and the decode timing.
struct ViewerH264DecodeContext {
    StreamDecoder<PendingVideoFrame> stream;
    std::uint64_t decoded = 0;     // never reset
    std::uint64_t generation = 0;  // realtime queue generation of the decoder; 0 = none
    std::uint64_t webrtc_stream_identity[2] = {0, 0};
    bool webrtc_keyframe_seen = false;
    StageTimingWindow decode_timing{"decode"};  // under BRENMARLOW_DIAGNOSTIC_TIMING

    // The stream's decoder and pending records go; its continuity stays.
    void reset_decoder();
    // The whole stream, and back to no generation.
    void reset();
    // Only when bound to a generation: the whole stream and the generation.
    void abandon_generation();
};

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
