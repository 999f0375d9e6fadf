#include "client/codec/decoder_picture_convert.h"

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

namespace brenmarlow::client {

namespace {

// Bilinear with its filter widened to the reduction, for the small reductions left to
// libswscale (a viewer window, a large tile of a small picture).
constexpr int scaled_flags = SWS_BILINEAR;

// From this reduction on (each way) a picture is averaged by `area_average` instead. For a
// 1080p desktop shrunk to a wall tile it reads a quarter more of the picture than libswscale's
// scale over every sixth row did, but does far less arithmetic: in a 100-tile wall, where the
// picture has long left the cache, it takes about 60 % of the time (on a picture still in cache
// the two cost about the same). It also comes closer to an exact area average (31.6 against
// 29.3 dB luma PSNR at 75x42, 36.0 against 28.1 at 192x108).
constexpr std::uint32_t area_reduction = 4;

// Rows averaged per output row at most, spread evenly over the rows it covers; every column of
// those rows counts, so a thin vertical stroke keeps its weight. The rows read, not the adding,
// are the cost (a tile's decoder has long left them in memory), and the eye takes detail from
// luma, so chroma gets fewer.
constexpr std::uint32_t luma_rows_per_output_row = 6;
constexpr std::uint32_t chroma_rows_per_output_row = 2;

// Samples of one plane: `step` bytes apart within a row (2 for one half of NV12's chroma).
struct PlaneSamples {
    const std::uint8_t* data;
    std::size_t pitch;
    std::uint32_t step;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t rows_per_output_row;
};

// Kept apart with restrict so that the compiler widens and adds many samples at once.
template <std::uint32_t step>
void add_row(std::uint16_t* __restrict sums, const std::uint8_t* __restrict row,
             std::uint32_t count) {
    for (std::uint32_t x = 0; x < count; ++x) {
        sums[x] = static_cast<std::uint16_t>(sums[x] + row[step * x]);
    }
}

// Averages the span of the plane under each pixel of an output_width x output_height picture
// into `out` (tight rows). Needs width >= output_width and height >= output_height, so that
// every span holds a sample.
void area_average(const PlaneSamples& plane, std::uint32_t output_width,
                  std::uint32_t output_height, std::uint8_t* out, AreaScratch& scratch) {
    scratch.column_sums.resize(plane.width);
    std::uint16_t* sums = scratch.column_sums.data();
    // Where each output pixel's columns end and the reciprocal of how many there are, worked
    // out once: a division per pixel would cost more than all the adding.
    scratch.column_ends.resize(output_width);
    scratch.column_weights.resize(output_width);
    std::uint32_t* column_ends = scratch.column_ends.data();
    double* column_weights = scratch.column_weights.data();
    for (std::uint32_t ox = 0, x0 = 0; ox < output_width; ++ox) {
        column_ends[ox] =
            static_cast<std::uint32_t>(std::uint64_t{ox + 1} * plane.width / output_width);
        column_weights[ox] = 1.0 / (column_ends[ox] - x0);
        x0 = column_ends[ox];
    }
    // The j-th of the rows sampled for output row oy: the middle of the j-th of `rows` equal
    // parts of the rows it covers.
    const auto sampled_row = [&](std::uint32_t oy, std::uint32_t j, std::uint32_t* count) {
        const auto y0 =
            static_cast<std::uint32_t>(std::uint64_t{oy} * plane.height / output_height);
        const auto y1 =
            static_cast<std::uint32_t>(std::uint64_t{oy + 1} * plane.height / output_height);
        const std::uint32_t span = y1 - y0;
        const std::uint32_t rows = std::min(span, plane.rows_per_output_row);
        if (count != nullptr) *count = rows;
        return y0 + (2 * j + 1) * span / (2 * rows);
    };
    const std::size_t row_bytes = std::size_t{plane.width} * plane.step;
    for (std::uint32_t oy = 0; oy < output_height; ++oy) {
        std::uint32_t rows = 0;
        sampled_row(oy, 0, &rows);
        std::fill_n(sums, plane.width, std::uint16_t{0});
        for (std::uint32_t j = 0; j < rows; ++j) {
            const std::uint8_t* row =
                plane.data + std::size_t{sampled_row(oy, j, nullptr)} * plane.pitch;
            // The rows lie far apart and long out of cache: ask for the next one while this
            // one is summed.
            const bool last = j + 1 == rows;
            if (!last || oy + 1 < output_height) {
                const std::uint8_t* next =
                    plane.data +
                    std::size_t{sampled_row(last ? oy + 1 : oy, last ? 0 : j + 1, nullptr)} *
                        plane.pitch;
                for (std::size_t offset = 0; offset < row_bytes; offset += 64) {
                    __builtin_prefetch(next + offset);
                }
            }
            if (plane.step == 1) {
                add_row<1>(sums, row, plane.width);
            } else {
                add_row<2>(sums, row, plane.width);
            }
        }
        std::uint8_t* out_row = out + std::size_t{oy} * output_width;
        const double row_weight = 1.0 / rows;
        std::uint32_t x = 0;
        for (std::uint32_t ox = 0; ox < output_width; ++ox) {
            const std::uint32_t x1 = column_ends[ox];
            std::uint32_t total = 0;
            for (; x < x1; ++x) total += sums[x];
            // The mean rounded half up. A mean of n / d with d below a million lies at least
            // 1 / (2 d) from the next rounding edge, far more than the products' error.
            out_row[ox] =
                static_cast<std::uint8_t>(total * column_weights[ox] * row_weight + (0.5 + 1e-9));
        }
    }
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
    if (output_width == 0 || output_height == 0 || output_width > width || output_height > height) {
        return false;
    }
    if (width >= area_reduction * output_width && height >= area_reduction * output_height) {
        convert_averaged(planes, pitches, nv12, width, height, output_width, output_height, bgra);
        return true;
    }
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int ow = static_cast<int>(output_width);
    const int oh = static_cast<int>(output_height);
    // Scaled as 4:2:0 and converted here: libswscale's own BGRA output of an odd width takes
    // its full-chroma path, about three times the cost of the whole scale.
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
    const int source_pitches[4] = {pitches[0], pitches[1], nv12 ? 0 : pitches[2], 0};
    if (sws_scale(context_, sources, source_pitches, 0, h, destination, destination_pitch) != oh) {
        return false;
    }
    bgra.resize(std::size_t{output_width} * output_height * 4);
    ConvertYuv420PlanesToBgra(destination[0], luma_pitch, destination[1], destination[2],
                              chroma_pitch, output_width, output_height, bgra.data());
    return true;
}

void Yuv420ToBgraConverter::convert_averaged(const std::uint8_t* const planes[3],
                                             const int pitches[3], bool nv12, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t output_width,
                                             std::uint32_t output_height, PixelBuffer& bgra) {
    // Chroma is averaged to the output's full size: at a tile's size, 4:2:0 would smear a
    // colour edge over two of its few pixels.
    const std::uint32_t chroma_width = (width + 1) / 2;
    const std::uint32_t chroma_height = (height + 1) / 2;
    const std::uint32_t chroma_step = nv12 ? 2 : 1;
    const PlaneSamples luma{planes[0], static_cast<std::size_t>(pitches[0]),
                            1,         width,
                            height,    luma_rows_per_output_row};
    const PlaneSamples u{planes[1],     static_cast<std::size_t>(pitches[1]),
                         chroma_step,   chroma_width,
                         chroma_height, chroma_rows_per_output_row};
    const PlaneSamples v{nv12 ? planes[1] + 1 : planes[2],
                         static_cast<std::size_t>(nv12 ? pitches[1] : pitches[2]),
                         chroma_step,
                         chroma_width,
                         chroma_height,
                         chroma_rows_per_output_row};
    const std::size_t pixels = std::size_t{output_width} * output_height;
    scratch_.resize(3 * pixels);
    std::uint8_t* averaged_luma = scratch_.data();
    std::uint8_t* averaged_u = averaged_luma + pixels;
    std::uint8_t* averaged_v = averaged_u + pixels;
    area_average(luma, output_width, output_height, averaged_luma, area_scratch_);
    area_average(u, output_width, output_height, averaged_u, area_scratch_);
    area_average(v, output_width, output_height, averaged_v, area_scratch_);
    bgra.resize(pixels * 4);
    std::uint8_t* out = bgra.data();
    for (std::size_t i = 0; i < pixels; ++i, out += 4) {
        put_bgra(out, averaged_luma[i], averaged_u[i], averaged_v[i]);
    }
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
