#pragma once
// The values every video encoder shares: its options, the result of one encode or poll call,
// one encoded access unit, and the three rules the host session applies around an encoder
// (effective bitrate, rebuild test, key-frame schedule). Pure values, safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/video_codec.h"

namespace brenmarlow::client {

struct H264EncoderOptions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;  // already passed through EffectiveEncoderBitrateKbps
    std::uint32_t keyframe_interval_ms = 0;
    bool operator==(const H264EncoderOptions&) const = default;
};

// Numbered like H264DecodeStatus; 2 is never produced by an encoder.
enum class H264EncodeStatus : std::int32_t {
    encoded = 0,
    need_more_input = 1,
    not_initialized = 3,
    invalid_input = 4,
    failed = 5,
};

struct EncodedVideoFrame {
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    std::uint32_t unit_count = 0;  // 1 with an access unit, else 0
    bool keyframe = false;
    std::uint64_t timestamp_ms = 0;
    std::vector<std::uint8_t> bytes;  // HEVC: always Annex B with 4-byte start codes
};

struct H264EncodeResult {
    H264EncodeStatus status = H264EncodeStatus::failed;
    EncodedVideoFrame frame;
    bool input_accepted = false;  // false: the caller still owns the frame and offers one later
    bool keyframe_request_applied = false;
};

inline H264EncodeResult make_encode_status(H264EncodeStatus status, bool input_accepted = false) {
    H264EncodeResult result;
    result.status = status;
    result.input_accepted = input_accepted;
    return result;
}

inline void set_encode_error(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// "H.264" for h264, "H.265/HEVC" for every other codec value.
const char* encoder_display_name(protocol::VideoCodec codec);

// The host session's key-frame clock; has_last and last_keyframe_ms follow every key frame the
// encoder hands out.
struct KeyframeSchedule {
    std::uint32_t interval_ms = 0;
    bool has_last = false;
    std::uint64_t last_keyframe_ms = 0;

    bool IsDue(std::uint64_t now_ms) const;
};

// HEVC: 70 % of kbps (at least 128); any other codec: unchanged.
std::uint32_t EffectiveEncoderBitrateKbps(protocol::VideoCodec codec, std::uint32_t kbps);

// Devices are opaque identities here: there are no GPU frames, so callers pass null.
bool EncoderNeedsRebuild(bool encoder_exists, const H264EncoderOptions& current,
                         const H264EncoderOptions& wanted, const void* current_device = nullptr,
                         const void* wanted_device = nullptr);

// Frames between key frames: ceil(interval x fps / 1000) in 32-bit arithmetic, at least 1.
std::uint32_t EncoderGopLength(std::uint32_t keyframe_interval_ms, std::uint32_t fps);

// The size and range checks every encoder applies at creation.
bool EncoderOptionsAreValid(protocol::VideoCodec codec, const H264EncoderOptions& options);

// Sample time and duration in 100 ns units (the timestamp saturates at the largest int64).
std::int64_t EncoderSampleTime(std::uint64_t timestamp_ms);
std::int64_t EncoderSampleDuration(std::uint32_t fps);

}  // namespace brenmarlow::client
