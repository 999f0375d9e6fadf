#pragma once
// Which source's video a viewer session shows. Every frame of this build comes from the relay.

#include <cstdint>

namespace brenmarlow::client {

enum class ViewerVideoRoute : std::int32_t {
    relay_and_webrtc = 0,
    webrtc = 1,
    relay = 2,  // the session's initial value
};

enum class VideoFrameSource : std::int32_t {
    relay = 0,
    webrtc = 1,
};

// relay_and_webrtc: relay frames, and WebRTC key frames; webrtc: WebRTC only; relay: relay only;
// any other value: nothing.
bool video_route_admits(ViewerVideoRoute route, VideoFrameSource source, bool keyframe);

}  // namespace brenmarlow::client
