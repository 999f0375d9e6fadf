#include "client/codec/decoder_picture_convert.h"

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

namespace brenmarlow::client {

namespace {

// Bilinear with its filter widened to the reduction, so a 1080p desktop shrunk to a tile does
// not alias text into noise; cheaper than an area filter at the sizes the wall uses.
constexpr int scaled_flags = SWS_BILINEAR;

// A large reduction reads only every k-th row of the picture: the filter still gets this many
// rows per output row, and its horizontal pass, which runs once per input row, costs k times
// less. A 1080-row desktop shrunk to a 41-row tile reads 180 rows; a 180-row picture shrunk
// four times reads them all.
constexpr std::uint32_t rows_kept_per_output_row = 4;

std::uint32_t row_step(std::uint32_t height, std::uint32_t output_height) {
    if (output_height == 0) {
        return 1;
    }
    return std::max<std::uint32_t>(1, height / (rows_kept_per_output_row * output_height));
}

// Row pitch and start alignment of the scaled planes, as libswscale's vector code wants them.
constexpr std::size_t destination_alignment = 64;

std::uint8_t* aligned(std::uint8_t* data) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    return data + (destination_alignment - address % destination_alignment) % destination_alignment;
}

std::size_t aligned_size(std::size_t bytes) {
    return (bytes + destination_alignment - 1) / destination_alignment * destination_alignment;
}

// Limited-range BT.601 to full-range BGRA, alpha 255, in 8-bit fixed point.
inline void put_bgra(std::uint8_t* out, std::uint8_t luma, std::uint8_t u, std::uint8_t v) {
    const int c = std::max(static_cast<int>(luma) - 16, 0) * 298;
    const int d = static_cast<int>(u) - 128;
    const int e = static_cast<int>(v) - 128;
    out[0] = static_cast<std::uint8_t>(std::clamp((c + 516 * d + 128) >> 8, 0, 255));
    out[1] = static_cast<std::uint8_t>(std::clamp((c - 100 * d - 208 * e + 128) >> 8, 0, 255));
    out[2] = static_cast<std::uint8_t>(std::clamp((c + 409 * e + 128) >> 8, 0, 255));
    out[3] = 255;
}

}  // namespace

void ConvertNv12PlanesToBgra(const std::uint8_t* luma, std::size_t luma_pitch,
                             const std::uint8_t* chroma, std::size_t chroma_pitch,
                             std::uint32_t width, std::uint32_t height, std::uint8_t* bgra) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* luma_row = luma + static_cast<std::size_t>(y) * luma_pitch;
        const std::uint8_t* chroma_row = chroma + static_cast<std::size_t>(y / 2) * chroma_pitch;
        std::uint8_t* out = bgra + static_cast<std::size_t>(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            put_bgra(out, luma_row[x], chroma_row[2 * (x / 2)], chroma_row[2 * (x / 2) + 1]);
            out += 4;
        }
    }
}

void ConvertYuv420PlanesToBgra(const std::uint8_t* luma, std::size_t luma_pitch,
                               const std::uint8_t* u, const std::uint8_t* v,
                               std::size_t chroma_pitch, std::uint32_t width, std::uint32_t height,
                               std::uint8_t* bgra) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* luma_row = luma + static_cast<std::size_t>(y) * luma_pitch;
        const std::uint8_t* u_row = u + static_cast<std::size_t>(y / 2) * chroma_pitch;
        const std::uint8_t* v_row = v + static_cast<std::size_t>(y / 2) * chroma_pitch;
        std::uint8_t* out = bgra + static_cast<std::size_t>(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            put_bgra(out, luma_row[x], u_row[x / 2], v_row[x / 2]);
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

namespace brenmarlow::client {

PictureSize fit_picture_to_box(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                               std::uint32_t box_height) {
    if (box_width == 0 || box_height == 0 || width == 0 || height == 0 ||
        (width <= box_width && height <= box_height)) {
        return {width, height};
    }
    // Whichever side binds decides the factor; the other side is rounded down to keep within.
    const std::uint64_t by_width = static_cast<std::uint64_t>(box_width) * height;
    const std::uint64_t by_height = static_cast<std::uint64_t>(box_height) * width;
    PictureSize size;
    if (by_width <= by_height) {
        size.width = box_width;
        size.height = static_cast<std::uint32_t>(by_width / width);
    } else {
        size.height = box_height;
        size.width = static_cast<std::uint32_t>(by_height / height);
    }
    size.width = std::max<std::uint32_t>(size.width, 1);
    size.height = std::max<std::uint32_t>(size.height, 1);
    return size;
}

bool box_hides_deblocking(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                          std::uint32_t box_height) {
    if (width == 0 || height == 0 || box_width == 0 || box_height == 0) return false;
    const PictureSize fitted = fit_picture_to_box(width, height, box_width, box_height);
    return static_cast<std::uint64_t>(fitted.width) * 4 <= width &&
           static_cast<std::uint64_t>(fitted.height) * 4 <= height;
}

bool Yuv420ToBgraConverter::convert_scaled(const std::uint8_t* const planes[3],
                                           const int pitches[3], bool nv12, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t output_width,
                                           std::uint32_t output_height, PixelBuffer& bgra) {
    // Every step-th row of each plane: luma row r*step and chroma row j*step, which is the
    // chroma of luma rows 2j*step and 2j*step + 1. The last chroma row read, (ceil(h'/2) - 1) *
    // step with h' = height / step, stays below the plane's ceil(height / 2) rows.
    const std::uint32_t step = row_step(height, output_height);
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height / step);
    const int ow = static_cast<int>(output_width);
    const int oh = static_cast<int>(output_height);
    // Scaled as 4:2:0 and converted here: libswscale's own BGRA output of an odd width takes
    // its full-chroma path, about three times the cost of the whole scale for a 73-pixel tile.
    SwsContext* next =
        sws_getCachedContext(context_, w, h, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, ow, oh,
                             AV_PIX_FMT_YUV420P, scaled_flags, nullptr, nullptr, nullptr);
    if (next == nullptr) {
        return false;
    }
    context_ = next;
    const std::size_t luma_pitch = aligned_size(output_width);
    const std::uint32_t chroma_width = (output_width + 1) / 2;
    const std::uint32_t chroma_height = (output_height + 1) / 2;
    const std::size_t chroma_pitch = aligned_size(chroma_width);
    const std::size_t luma_bytes = luma_pitch * output_height;
    const std::size_t chroma_bytes = chroma_pitch * chroma_height;
    scratch_.resize(luma_bytes + 2 * chroma_bytes + destination_alignment);
    std::uint8_t* luma = aligned(scratch_.data());
    std::uint8_t* destination[4] = {luma, luma + luma_bytes, luma + luma_bytes + chroma_bytes,
                                    nullptr};
    const int destination_pitch[4] = {static_cast<int>(luma_pitch), static_cast<int>(chroma_pitch),
                                      static_cast<int>(chroma_pitch), 0};
    const std::uint8_t* sources[4] = {planes[0], planes[1], nv12 ? nullptr : planes[2], nullptr};
    const int k = static_cast<int>(step);
    const int source_pitches[4] = {pitches[0] * k, pitches[1] * k, nv12 ? 0 : pitches[2] * k, 0};
    if (sws_scale(context_, sources, source_pitches, 0, h, destination, destination_pitch) != oh) {
        return false;
    }
    bgra.resize(std::size_t{output_width} * output_height * 4);
    ConvertYuv420PlanesToBgra(destination[0], luma_pitch, destination[1], destination[2],
                              chroma_pitch, output_width, output_height, bgra.data());
    return true;
}

BgraScaler::~BgraScaler() { sws_freeContext(context_); }

bool BgraScaler::scale(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                       std::uint32_t output_width, std::uint32_t output_height,
                       PixelBuffer& scaled) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int ow = static_cast<int>(output_width);
    const int oh = static_cast<int>(output_height);
    SwsContext* next =
        sws_getCachedContext(context_, w, h, AV_PIX_FMT_BGRA, ow, oh, AV_PIX_FMT_BGRA, scaled_flags,
                             nullptr, nullptr, nullptr);
    if (next == nullptr) {
        return false;
    }
    context_ = next;
    scaled.resize(static_cast<std::size_t>(output_width) * output_height * 4);
    const std::uint8_t* sources[4] = {bgra, nullptr, nullptr, nullptr};
    const int source_pitches[4] = {w * 4, 0, 0, 0};
    std::uint8_t* destination[4] = {scaled.data(), nullptr, nullptr, nullptr};
    const int destination_pitch[4] = {ow * 4, 0, 0, 0};
    return sws_scale(context_, sources, source_pitches, 0, h, destination, destination_pitch) == oh;
}

}  // namespace brenmarlow::client
