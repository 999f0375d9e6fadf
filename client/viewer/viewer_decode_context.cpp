#include "client/viewer/viewer_decode_context.h"

#include <algorithm>

namespace brenmarlow::client {

void ViewerH264DecodeContext::reset_decoder() {
    decoder.reset();
    codec = protocol::VideoCodec::h264;
    width = 0;
    height = 0;
    pending.clear();
}

void ViewerH264DecodeContext::reset() {
    reset_decoder();
    last_sequence = 0;
    awaiting_keyframe = true;
    generation = 0;
    webrtc_stream_identity[0] = 0;
    webrtc_stream_identity[1] = 0;
    webrtc_keyframe_seen = false;
}

void ViewerH264DecodeContext::abandon_generation() {
    if (generation == 0) {
        return;
    }
    reset_decoder();
    awaiting_keyframe = true;
    last_sequence = 0;
    webrtc_keyframe_seen = false;
    generation = 0;
}

void ViewerH264DecodeContext::remember_pending(PendingVideoFrame&& frame) {
    pending.push_back(std::move(frame));
    while (pending.size() > max_pending_video_frames) {
        pending.pop_front();
    }
}

PendingVideoFrame take_pending_video_frame(std::deque<PendingVideoFrame>& pending,
                                           std::uint64_t timestamp,
                                           const PendingVideoFrame& current) {
    if (timestamp != 0) {
        const auto match =
            std::find_if(pending.begin(), pending.end(), [&](const PendingVideoFrame& frame) {
                return frame.capture_timestamp_ms == timestamp;
            });
        if (match != pending.end()) {
            PendingVideoFrame result = std::move(*match);
            pending.erase(pending.begin(), match + 1);
            return result;
        }
    }
    if (pending.empty()) {
        return current;
    }
    PendingVideoFrame result = std::move(pending.front());
    pending.pop_front();
    return result;
}

}  // namespace brenmarlow::client
