/*
 * Resets a viewer decode context at two depths: reset clears the stream, generation and WebRTC
 * state unconditionally, while abandon_generation does so only when the context is bound to a
 * realtime queue generation.
 */
#include "client/viewer/viewer_decode_context.h"

namespace brenmarlow::client {

void ViewerH264DecodeContext::reset_decoder() { stream.reset_decoder(); }

void ViewerH264DecodeContext::reset() {
    stream.reset();
    generation = 0;
    webrtc_stream_identity[0] = 0;
    webrtc_stream_identity[1] = 0;
    webrtc_keyframe_seen = false;
}

void ViewerH264DecodeContext::abandon_generation() {
    if (generation == 0) {
        return;
    }
    stream.reset();
    webrtc_keyframe_seen = false;
    generation = 0;
}

}  // namespace brenmarlow::client
