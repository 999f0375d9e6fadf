#pragma once
// The video codecs and the names registrations, media payloads and the relay's options write for
// them. Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenmarlow::protocol {

enum class VideoCodec : std::uint8_t {
    jpeg = 0,
    h264 = 1,
    hevc = 2,
    av1 = 3,
};

// The name written on the wire; std::invalid_argument "Unknown video codec." outside 0..3.
std::string_view video_codec_name(VideoCodec codec);
// Exact, lower-case match of a written name or an accepted alias ("mjpeg", "avc", "h.264",
// "h265", "h.265"); anything else is no codec.
std::optional<VideoCodec> parse_video_codec(std::string_view name);

}  // namespace brenmarlow::protocol
