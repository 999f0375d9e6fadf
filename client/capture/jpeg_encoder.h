#pragma once
// JPEG pictures of captured frames through TurboJPEG: 4:2:0, the fourth byte of each pixel
// ignored, quality clamped to 1..100. No state between calls; safe from any thread.

#include <cstdint>
#include <vector>

#include "client/capture/capture_types.h"

namespace brenmarlow::client {

struct EncodedJpegFrame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> jpeg;
    BgraFrame source;  // the frame that was encoded, handed back to its owner
};

// std::invalid_argument for an invalid frame, std::runtime_error "BGRA frame is too large to
// encode" above 0xFFFFFFFF pixel bytes or the TurboJPEG step's failure.
EncodedJpegFrame encode_jpeg_frame(BgraFrame frame, std::int32_t quality);

// quality outside 1..100 is clamped. "<step> failed with TurboJPEG error: <text>".
std::vector<std::uint8_t> encode_bgra_jpeg(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t stride, std::uint32_t byte_count,
                                           const std::uint8_t* pixels, std::int32_t quality);

}  // namespace brenmarlow::client
