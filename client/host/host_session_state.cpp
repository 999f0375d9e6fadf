/*
 * Sends stream-control frames under the relay send gate, clamps the session's start values into
 * range, maps option text to a video codec and reads wall-clock milliseconds.
 */
#include "client/host/host_session_state.h"

#include <chrono>

#include "client/encode/codec_probe.h"

namespace brenmarlow::client {

void HostConnection::send_control(protocol::MessageType type, protocol::ByteView payload) {
    // The guard keeps the gate for the whole frame. The blocking lock waits for any sender holding
    // it, so a control frame is never skipped.
    auto guard = protocol::RelaySendGateGuard::lock(gate);
    net::send_secured_frame(*socket, type, payload, control_send_timeout_ms, security.send);
}

std::int32_t normalize_capture_fps(std::int32_t fps) {
    // Example: 0 gives 10, 75 gives 60 and 30 stays 30; the other two clamps work the same way
    // with their own bounds.
    if (fps < 1) return 10;
    return fps > 60 ? 60 : fps;
}

std::int32_t normalize_jpeg_quality(std::int32_t quality) {
    if (quality < 1) return 88;
    return quality > 100 ? 100 : quality;
}

std::int32_t normalize_bitrate_kbps(std::int32_t bitrate_kbps) {
    if (bitrate_kbps < 128) return 5000;
    return bitrate_kbps > 50000 ? 50000 : bitrate_kbps;
}

protocol::VideoCodec codec_from_option_text(std::string_view text) {
    return VideoCodecFromName(text);
}

bool is_encoder_codec(protocol::VideoCodec codec) {
    return codec == protocol::VideoCodec::h264 || codec == protocol::VideoCodec::hevc;
}

std::int64_t unix_time_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace brenmarlow::client
