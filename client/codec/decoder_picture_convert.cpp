#include "client/codec/decoder_picture_convert.h"

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

namespace brenmarlow::client {

namespace {

std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

void ConvertNv12PlanesToBgra(const std::uint8_t* luma, std::size_t luma_pitch,
                             const std::uint8_t* chroma, std::size_t chroma_pitch,
                             std::uint32_t width, std::uint32_t height, std::uint8_t* bgra) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* luma_row = luma + static_cast<std::size_t>(y) * luma_pitch;
        const std::uint8_t* chroma_row = chroma + static_cast<std::size_t>(y / 2) * chroma_pitch;
        std::uint8_t* out = bgra + static_cast<std::size_t>(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const int c = std::max(static_cast<int>(luma_row[x]) - 16, 0) * 298;
            const int d = static_cast<int>(chroma_row[2 * (x / 2)]) - 128;
            const int e = static_cast<int>(chroma_row[2 * (x / 2) + 1]) - 128;
            out[0] = clamp_byte((c + 516 * d + 128) >> 8);
            out[1] = clamp_byte((c - 100 * d - 208 * e + 128) >> 8);
            out[2] = clamp_byte((c + 409 * e + 128) >> 8);
            out[3] = 255;
            out += 4;
        }
    }
}

PixelBuffer ConvertNv12ToBgra(const std::uint8_t* source, std::uint32_t pitch,
                              std::uint32_t luma_rows, std::uint32_t width, std::uint32_t height) {
    PixelBuffer bgra(static_cast<std::size_t>(width) * height * 4);
    ConvertNv12PlanesToBgra(source, pitch, source + static_cast<std::size_t>(pitch) * luma_rows,
                            pitch, width, height, bgra.data());
    return bgra;
}

Yuv420ToBgraConverter::~Yuv420ToBgraConverter() { sws_freeContext(context_); }

bool Yuv420ToBgraConverter::convert(const std::uint8_t* const planes[3], const int pitches[3],
                                    std::uint32_t width, std::uint32_t height, PixelBuffer& bgra) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // Same size, so libswscale takes its table-driven converter with nearest chroma, as the
    // integer NV12 path does. Up to 3 off that path on a few samples; its full-precision mode
    // (within 1) costs over ten times the CPU of a whole decode.
    SwsContext* next = sws_getCachedContext(context_, w, h, AV_PIX_FMT_YUV420P, w, h,
                                            AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (next == nullptr) {
        return false;
    }
    if (next != context_) {
        context_ = next;
        // Limited-range BT.601 in, full-range RGB out, as the integer NV12 path.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(context_, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    bgra.resize(static_cast<std::size_t>(width) * height * 4);
    std::uint8_t* destination[4] = {bgra.data(), nullptr, nullptr, nullptr};
    const int destination_pitch[4] = {w * 4, 0, 0, 0};
    const int rows = sws_scale(context_, planes, pitches, 0, h, destination, destination_pitch);
    return rows == h;
}

}  // namespace brenmarlow::client
