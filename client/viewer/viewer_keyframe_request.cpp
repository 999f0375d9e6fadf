/*
 * Moves the shared key-frame request state between its values with atomic compare-exchanges and
 * wakes the key-frame thread waiting on `wakeup` when a request is raised or dropped.
 * note_video_codec switches between realtime and not-applicable while keeping any outstanding
 * request. request_keyframe raises pending only from idle, so repeated losses yield one request.
 * satisfy_keyframe_request and reset_keyframe_request return an outstanding request to idle.
 */
#include "client/viewer/viewer_keyframe_request.h"

namespace brenmarlow::client {

namespace {

bool is_request_outstanding(std::uint8_t value) {
    return value == keyframe_state_pending || value == keyframe_state_sent;
}

}  // namespace

// On the mixed route, relay frames pass and WebRTC frames pass only as key frames; each single
// route passes only its own source. Any other value is refused.
bool video_route_admits(ViewerVideoRoute route, VideoFrameSource source, bool keyframe) {
    switch (route) {
        case ViewerVideoRoute::relay_and_webrtc:
            return source == VideoFrameSource::relay ||
                   (source == VideoFrameSource::webrtc && keyframe);
        case ViewerVideoRoute::webrtc:
            return source == VideoFrameSource::webrtc;
        case ViewerVideoRoute::relay:
            return source == VideoFrameSource::relay;
    }
    return false;
}

void ViewerKeyframeRequestState::note_video_codec(protocol::VideoCodec codec) {
    const bool realtime =
        codec == protocol::VideoCodec::h264 || codec == protocol::VideoCodec::hevc;
    // Only realtime codecs are recorded, so a JPEG frame leaves the codec named in requests
    // unchanged.
    if (realtime) {
        current_video_codec.store(static_cast<std::int32_t>(codec));
    }
    std::uint8_t old_value = state.load();
    std::uint8_t new_value = 0;
    // The loop retries with the fresh value whenever another thread moved the state. A realtime
    // codec turns no_video or not_applicable into idle but keeps pending or sent, so an open
    // request survives.
    do {
        if (realtime) {
            new_value = is_request_outstanding(old_value)
                            ? old_value
                            : static_cast<std::uint8_t>(keyframe_state_idle);
        } else {
            new_value = keyframe_state_not_applicable;
        }
    } while (!state.compare_exchange_weak(old_value, new_value));
    // Switching to a non-realtime codec discarded an outstanding request, so its waiters are
    // woken.
    if (!realtime && is_request_outstanding(old_value)) {
        wake_all();
    }
}

void ViewerKeyframeRequestState::request_keyframe(const std::atomic<bool>& running,
                                                  const std::atomic<ViewerVideoRoute>& route) {
    // A cheap early exit after shutdown; `running` is checked again under the mutex so that the
    // change is ordered with the key-frame thread's wait.
    if (!running.load()) {
        return;
    }
    bool changed = false;
    {
        std::lock_guard lock(mutex);
        if (running.load() && route.load() != ViewerVideoRoute::webrtc) {
            std::uint8_t expected = keyframe_state_idle;
            changed = state.compare_exchange_strong(expected, keyframe_state_pending);
        }
    }
    if (changed) {
        wakeup.notify_one();
    }
}

// A weak compare-exchange can fail spuriously; it then reloads old_value and the loop retries
// while a request is still outstanding. No video, idle and not-applicable all return false.
bool satisfy_keyframe_request(std::atomic<std::uint8_t>& state) {
    std::uint8_t old_value = state.load();
    while (is_request_outstanding(old_value)) {
        if (state.compare_exchange_weak(old_value, keyframe_state_idle)) {
            return true;
        }
    }
    return false;
}

void ViewerKeyframeRequestState::reset_keyframe_request() {
    if (satisfy_keyframe_request(state)) {
        wake_all();
    }
}

void ViewerKeyframeRequestState::wake_all() {
    // Passing through the mutex orders this wake after a waiter's check of the state, so a
    // waiter that saw the old state is already asleep and hears it.
    { std::lock_guard lock(mutex); }
    wakeup.notify_all();
}

}  // namespace brenmarlow::client
