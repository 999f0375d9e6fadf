#pragma once
// Decoded pictures to tight BGRA rows: the integer NV12 conversion shared by the hardware paths,
// and the libswscale conversion of planar 4:2:0 pictures from the software decoders. Both use
// BT.601 limited range.

#include <cstdint>
#include <vector>

#include "client/codec/pixel_buffer.h"

struct SwsContext;

namespace brenmarlow::client {

// One NV12 buffer: `luma_rows` rows of luma with `pitch` bytes each, the interleaved U/V plane
// right after it with the same pitch. Writes width x height BGRA pixels (alpha 255). The caller
// guarantees the buffer holds pitch * (luma_rows + height / 2) bytes.
PixelBuffer ConvertNv12ToBgra(const std::uint8_t* source, std::uint32_t pitch,
                              std::uint32_t luma_rows, std::uint32_t width, std::uint32_t height);

// The same conversion on planes that need not be adjacent.
void ConvertNv12PlanesToBgra(const std::uint8_t* luma, std::size_t luma_pitch,
                             const std::uint8_t* chroma, std::size_t chroma_pitch,
                             std::uint32_t width, std::uint32_t height, std::uint8_t* bgra);

// Keeps one scaler context for the picture size it last saw. Used by one thread at a time.
class Yuv420ToBgraConverter {
  public:
    Yuv420ToBgraConverter() = default;
    Yuv420ToBgraConverter(const Yuv420ToBgraConverter&) = delete;
    Yuv420ToBgraConverter& operator=(const Yuv420ToBgraConverter&) = delete;
    ~Yuv420ToBgraConverter();

    // Converts the top-left width x height of a planar 4:2:0 picture; false when the scaler
    // cannot be set up for that size.
    bool convert(const std::uint8_t* const planes[3], const int pitches[3], std::uint32_t width,
                 std::uint32_t height, PixelBuffer& bgra);

  private:
    SwsContext* context_ = nullptr;
};

}  // namespace brenmarlow::client
