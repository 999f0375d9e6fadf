/*
 * Implements the shared encoder rules as pure arithmetic on option values: key-frame timing, the
 * HEVC bitrate cut, the rebuild test, GOP length, option checks and conversion to 100 ns sample
 * times.
 */
#include "client/encode/encoder_types.h"

#include <limits>

namespace brenmarlow::client {

const char* encoder_display_name(protocol::VideoCodec codec) {
    return codec == protocol::VideoCodec::h264 ? "H.264" : "H.265/HEVC";
}

bool KeyframeSchedule::IsDue(std::uint64_t now_ms) const {
    // Before any key frame the first frame is always due; with interval 0 only that first one is.
    // Example: last 1000 and interval 2000 give not due at 2999 and due at 3000.
    if (!has_last) return true;
    if (interval_ms == 0) return false;
    if (now_ms < last_keyframe_ms) return true;  // the clock went back
    return now_ms - last_keyframe_ms >= interval_ms;
}

std::uint32_t EffectiveEncoderBitrateKbps(protocol::VideoCodec codec, std::uint32_t kbps) {
    if (codec != protocol::VideoCodec::hevc) return kbps;
    // 64-bit so kbps x 70 cannot overflow: 4000 gives 2800, while 100 gives 70 and is raised to
    // 128.
    const std::uint64_t reduced = static_cast<std::uint64_t>(kbps) * 70 / 100;
    return reduced < 128 ? 128U : static_cast<std::uint32_t>(reduced);
}

bool EncoderNeedsRebuild(bool encoder_exists, const H264EncoderOptions& current,
                         const H264EncoderOptions& wanted, const void* current_device,
                         const void* wanted_device) {
    if (!encoder_exists || !(current == wanted)) return true;
    // With an existing encoder and equal options, a null wanted device never forces a rebuild;
    // only a different non-null one does.
    return wanted_device != nullptr && wanted_device != current_device;
}

std::uint32_t EncoderGopLength(std::uint32_t keyframe_interval_ms, std::uint32_t fps) {
    // Unsigned 32-bit on purpose: the same wrap as the configuration it stands for.
    const std::uint32_t frames = (keyframe_interval_ms * fps + 999U) / 1000U;
    // Example: 2000 ms at 30 fps gives (60000 + 999) / 1000 = 60; an interval of 0 gives 0, raised
    // to 1.
    return frames == 0 ? 1U : frames;
}

bool EncoderOptionsAreValid(protocol::VideoCodec codec, const H264EncoderOptions& options) {
    if (codec != protocol::VideoCodec::h264 && codec != protocol::VideoCodec::hevc) return false;
    if (options.width == 0 || options.height == 0 || options.fps == 0 ||
        options.bitrate_kbps == 0 || options.keyframe_interval_ms == 0) {
        return false;
    }
    if (options.width % 2 != 0 || options.height % 2 != 0) return false;
    if (options.width > 8192 || options.height > 4320 || options.fps > 120) return false;
    // The area bound equals 8192 x 4320, computed in 64 bits.
    return static_cast<std::uint64_t>(options.width) * options.height <= 35389440ULL;
}

std::int64_t EncoderSampleTime(std::uint64_t timestamp_ms) {
    // The largest millisecond count whose product with 10000 still fits in int64.
    constexpr std::uint64_t limit_ms = 922337203685477ULL;
    if (timestamp_ms > limit_ms) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(timestamp_ms) * 10000;
}

std::int64_t EncoderSampleDuration(std::uint32_t fps) {
    // fps 0 falls back to 333333, the 30 fps duration; 60 fps gives 166666.
    return fps == 0 ? 333333 : 10000000 / static_cast<std::int64_t>(fps);
}

}  // namespace brenmarlow::client
