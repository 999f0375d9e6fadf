#pragma once
// JPEG pictures (the JPEG stream and legacy bare-JPEG frames) to BGRA, on the caller's thread,
// and the picture size limits every decoded frame must keep. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/pixel_buffer.h"

namespace brenmarlow::client {

// Width and height non-zero, width at most 16384, height at most 8192, at most 35,389,440 pixels
// (8192 x 4320) and 141,557,760 bytes of BGRA, all in 64 bits.
bool frame_size_within_limits(std::uint64_t width, std::uint64_t height);

struct JpegPicture {
    std::uint32_t width = 0;  // the picture's own size
    std::uint32_t height = 0;
    // Size of `pixels`: width x height, or the fitted size of a decode into a box.
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    PixelBuffer pixels;  // BGRA, alpha 255, rows of output_width * 4 bytes, top first
};

// The picture, or nothing for empty or oversized input, a header outside the limits (checked
// before any pixel memory is taken) or a damaged or truncated picture.
std::optional<JpegPicture> decode_jpeg_frame(std::span<const std::uint8_t> jpeg);

// The same, with pixels scaled to fit box_width x box_height (never enlarged; 0 x 0 is full
// size): TurboJPEG decodes at the smallest of its scaling factors that still covers the fitted
// size, and only what is left is scaled, so no full-size picture is made for a small box.
std::optional<JpegPicture> decode_jpeg_frame(std::span<const std::uint8_t> jpeg,
                                             std::uint32_t box_width, std::uint32_t box_height);

}  // namespace brenmarlow::client
