#pragma once
// The one key-frame request state of a viewer session, so that one loss of video produces
// exactly one request to the host.
//
// Threading: shared by the receive, decode, key-frame and stream-policy threads and the frame
// handler. `state` changes only by compare-exchange; the key-frame thread sleeps on `wakeup`
// under `mutex`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/viewer/viewer_video_route.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

enum KeyframeRequestStateValue : std::uint8_t {
    keyframe_state_no_video = 0,
    keyframe_state_idle = 1,            // H.264/HEVC video, no request pending
    keyframe_state_pending = 2,         // a request is to be sent
    keyframe_state_sent = 3,            // sent, waiting for a key frame to be shown
    keyframe_state_not_applicable = 4,  // JPEG or another codec
};

struct ViewerKeyframeRequestState {
    std::atomic<std::uint8_t> state{keyframe_state_no_video};
    std::atomic<std::int32_t> current_video_codec{1};  // the codec named in requests
    std::mutex mutex;
    std::condition_variable wakeup;

    // Records the codec of a realtime frame or a policy and moves the state.
    void note_video_codec(protocol::VideoCodec codec);
    // 1 becomes 2 and the key-frame thread wakes, while running and not on the WebRTC route.
    void request_keyframe(const std::atomic<bool>& running,
                          const std::atomic<ViewerVideoRoute>& route);
    // 2 or 3 becomes 1; wakes all waiters.
    void reset_keyframe_request();
    // Wakes every waiter of `wakeup` without losing the wake to a waiter between its check and
    // its sleep; the commit of a key frame that satisfied a request calls it too.
    void wake_all();
};

// The compare-exchange from 2 or 3 to 1 that a committed key frame makes; true when it changed.
bool satisfy_keyframe_request(std::atomic<std::uint8_t>& state);

}  // namespace brenmarlow::client
