/*
 * Maps each VideoCodec to its one wire name and parses names back, accepting aliases. Naming
 * always writes the canonical form, so a parsed alias such as "avc" is written back as "h264".
 */
#include "protocol/video_codec.h"

#include <stdexcept>

namespace brenmarlow::protocol {

std::string_view video_codec_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::jpeg:
            return "jpeg";
        case VideoCodec::h264:
            return "h264";
        case VideoCodec::hevc:
            return "hevc";
        case VideoCodec::av1:
            return "av1";
    }
    // Reached only for a value outside the four enumerators, such as static_cast<VideoCodec>(7),
    // because every case above returns.
    throw std::invalid_argument("Unknown video codec.");
}

// The comparisons are exact and case-sensitive, so "H264" or " h264" gives nullopt.
std::optional<VideoCodec> parse_video_codec(std::string_view name) {
    if (name == "jpeg" || name == "mjpeg") {
        return VideoCodec::jpeg;
    }
    if (name == "h264" || name == "h.264" || name == "avc") {
        return VideoCodec::h264;
    }
    if (name == "hevc" || name == "h265" || name == "h.265") {
        return VideoCodec::hevc;
    }
    if (name == "av1") {
        return VideoCodec::av1;
    }
    return std::nullopt;
}

}  // namespace brenmarlow::protocol
