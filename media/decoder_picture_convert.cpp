#include "media/decoder_picture_convert.h"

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

// The j-th of the rows a plane samples for output row oy: the middle of the j-th of `rows`
// equal parts of the rows the output row covers. Sets *rows when given.
std::uint32_t sampled_row(const PlaneSamples& plane, std::uint32_t output_height, std::uint32_t oy,
                          std::uint32_t j, std::uint32_t* rows) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{oy} * plane.height / output_height);
    const auto y1 =
        static_cast<std::uint32_t>(std::uint64_t{oy + 1} * plane.height / output_height);
    const std::uint32_t span = y1 - y0;
    const std::uint32_t count = std::min(span, plane.rows_per_output_row);
    if (rows != nullptr) *rows = count;
    return y0 + (2 * j + 1) * span / (2 * count);
}

// How many rows from the top of the plane output row oy reads.
std::uint32_t rows_needed(const PlaneSamples& plane, std::uint32_t output_height,
                          std::uint32_t oy) {
    std::uint32_t rows = 0;
    sampled_row(plane, output_height, oy, 0, &rows);
    return sampled_row(plane, output_height, oy, rows - 1, nullptr) + 1;
}

// Where each output pixel's columns end and the reciprocal of how many there are, worked out
// once per size: a division per pixel would cost more than all the adding.
void prepare_columns(ColumnSpans& columns, std::uint32_t width, std::uint32_t output_width) {
    if (columns.width == width && columns.output_width == output_width) {
        return;
    }
    columns.width = width;
    columns.output_width = output_width;
    columns.ends.resize(output_width);
    columns.weights.resize(output_width);
    for (std::uint32_t ox = 0, x0 = 0; ox < output_width; ++ox) {
        columns.ends[ox] = static_cast<std::uint32_t>(std::uint64_t{ox + 1} * width / output_width);
        columns.weights[ox] = 1.0 / (columns.ends[ox] - x0);
        x0 = columns.ends[ox];
    }
}

// Averages the span of the plane under each pixel of output rows [first, end) of an
// columns.output_width x output_height picture into `out` (its tight rows). Needs the plane at
// least as wide and high as the output, so that every span holds a sample.
void area_average(const PlaneSamples& plane, const ColumnSpans& columns,
                  std::uint32_t output_height, std::uint32_t first, std::uint32_t end,
                  std::uint8_t* out, std::vector<std::uint16_t>& column_sums) {
    const std::uint32_t output_width = columns.output_width;
    column_sums.resize(plane.width);
    std::uint16_t* sums = column_sums.data();
    const std::size_t row_bytes = std::size_t{plane.width} * plane.step;
    for (std::uint32_t oy = first; oy < end; ++oy) {
        std::uint32_t rows = 0;
        sampled_row(plane, output_height, oy, 0, &rows);
        std::fill_n(sums, plane.width, std::uint16_t{0});
        for (std::uint32_t j = 0; j < rows; ++j) {
            const std::uint8_t* row =
                plane.data +
                std::size_t{sampled_row(plane, output_height, oy, j, nullptr)} * plane.pitch;
            // The rows lie far apart and may be long out of cache: ask for the next one while
            // this one is summed.
            const bool last = j + 1 == rows;
            if (!last || oy + 1 < end) {
                const std::uint32_t next_row = sampled_row(plane, output_height, last ? oy + 1 : oy,
                                                           last ? 0 : j + 1, nullptr);
                const std::uint8_t* next = plane.data + std::size_t{next_row} * plane.pitch;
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
            const std::uint32_t x1 = columns.ends[ox];
            std::uint32_t total = 0;
            for (; x < x1; ++x) total += sums[x];
            // The mean rounded half up. A mean of n / d with d below a million lies at least
            // 1 / (2 d) from the next rounding edge, far more than the products' error.
            out_row[ox] =
                static_cast<std::uint8_t>(total * columns.weights[ox] * row_weight + (0.5 + 1e-9));
        }
    }
}

// The three planes of a 4:2:0 picture as `area_average` reads them.
struct AreaPlanes {
    PlaneSamples luma, u, v;
};

AreaPlanes area_planes(const std::uint8_t* const planes[3], const int pitches[3], bool nv12,
                       std::uint32_t width, std::uint32_t height) {
    const std::uint32_t chroma_width = (width + 1) / 2;
    const std::uint32_t chroma_height = (height + 1) / 2;
    const std::uint32_t chroma_step = nv12 ? 2 : 1;
    return {
        {planes[0], static_cast<std::size_t>(pitches[0]), 1, width, height,
         luma_rows_per_output_row},
        {planes[1], static_cast<std::size_t>(pitches[1]), chroma_step, chroma_width, chroma_height,
         chroma_rows_per_output_row},
        {nv12 ? planes[1] + 1 : planes[2], static_cast<std::size_t>(nv12 ? pitches[1] : pitches[2]),
         chroma_step, chroma_width, chroma_height, chroma_rows_per_output_row}};
}

bool averaged(std::uint32_t width, std::uint32_t height, std::uint32_t output_width,
              std::uint32_t output_height) {
    return output_width != 0 && output_height != 0 &&
           std::uint64_t{width} >= std::uint64_t{area_reduction} * output_width &&
           std::uint64_t{height} >= std::uint64_t{area_reduction} * output_height;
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

Yuv420ToBgraConverter::~Yuv420ToBgraConverter() {
    sws_freeContext(context_);
    for (BandContexts& contexts : band_contexts_) {
        sws_freeContext(contexts.band);
        sws_freeContext(contexts.last);
    }
}

namespace {

// Same size, so libswscale takes its table-driven converter with nearest chroma, as the integer
// NV12 path does. Up to 3 off that path on a few samples; its full-precision mode (within 1) costs
// over ten times the CPU of a whole decode. Each output row depends only on its own luma row and
// the chroma row above it, so a band converts as it would within the whole picture.
SwsContext* bgra_context(SwsContext*& cached, int width, int height) {
    SwsContext* const before = cached;
    // Frees the cached context when it cannot be kept, also when no new one can be made.
    cached = sws_getCachedContext(cached, width, height, AV_PIX_FMT_YUV420P, width, height,
                                  AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (cached != nullptr && cached != before) {
        // Limited-range BT.601 in, full-range RGB out, as the integer NV12 path.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(cached, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    return cached;
}

}  // namespace

bool Yuv420ToBgraConverter::convert(const std::uint8_t* const planes[3], const int pitches[3],
                                    std::uint32_t width, std::uint32_t height, PixelBuffer& bgra) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    SwsContext* context = bgra_context(context_, w, h);
    if (context == nullptr) {
        return false;
    }
    bgra.resize(static_cast<std::size_t>(width) * height * 4);
    std::uint8_t* destination[4] = {bgra.data(), nullptr, nullptr, nullptr};
    const int destination_pitch[4] = {w * 4, 0, 0, 0};
    const int rows = sws_scale(context, planes, pitches, 0, h, destination, destination_pitch);
    return rows == h;
}

bool Yuv420ToBgraConverter::convert_bands(const std::uint8_t* const planes[3], const int pitches[3],
                                          std::uint32_t width, std::uint32_t height,
                                          const PictureBands& bands, PixelBuffer& bgra,
                                          PictureWorkers* workers) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    const auto band_count = (height + PictureBands::band_rows - 1) / PictureBands::band_rows;
    const bool known =
        !bands.everything && bgra.size() == bytes && bands.spans.size() == band_count;
    // The bands to convert, in the order they lie.
    std::vector<std::uint32_t> stale;
    stale.reserve(band_count);
    for (std::uint32_t band = 0; band < band_count; ++band) {
        if (!known || bands.spans[band].changed()) stale.push_back(band);
    }
    // Past three quarters of the bands one pass over the whole picture is cheaper for one thread;
    // shared out, each worker takes a run of bands.
    const unsigned parts = workers != nullptr ? workers->parts() : 1;
    if (parts == 1 && stale.size() * 4 > std::size_t{band_count} * 3) {
        return convert(planes, pitches, width, height, bgra);
    }
    bgra.resize(bytes);
    if (band_contexts_.size() < parts) band_contexts_.resize(parts);
    // Enough bands per worker to pay for waking it.
    constexpr std::size_t bands_per_part = 8;
    const unsigned used =
        static_cast<unsigned>(std::clamp<std::size_t>(stale.size() / bands_per_part, 1, parts));
    std::vector<char> converted(used, 1);
    const auto convert_share = [&](unsigned part) {
        const std::size_t first = stale.size() * part / used;
        const std::size_t end = stale.size() * (part + 1) / used;
        for (std::size_t index = first; index < end; ++index) {
            if (!convert_band(planes, pitches, width, height, stale[index], band_contexts_[part],
                              bgra)) {
                converted[part] = 0;
                return;
            }
        }
    };
    if (used == 1) {
        convert_share(0);
    } else {
        workers->run(used, convert_share);
    }
    return std::all_of(converted.begin(), converted.end(), [](char ok) { return ok != 0; });
}

bool Yuv420ToBgraConverter::convert_band(const std::uint8_t* const planes[3], const int pitches[3],
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t band, BandContexts& contexts,
                                         PixelBuffer& bgra) {
    const std::uint32_t top = band * PictureBands::band_rows;
    if (top >= height || bgra.size() != static_cast<std::size_t>(width) * height * 4) {
        return false;
    }
    const int w = static_cast<int>(width);
    const int rows = static_cast<int>(std::min(PictureBands::band_rows, height - top));
    SwsContext* context = rows == static_cast<int>(PictureBands::band_rows)
                              ? bgra_context(contexts.band, w, rows)
                              : bgra_context(contexts.last, w, rows);
    if (context == nullptr) return false;
    const std::uint8_t* source[3] = {
        planes[0] + static_cast<std::ptrdiff_t>(pitches[0]) * top,
        planes[1] + static_cast<std::ptrdiff_t>(pitches[1]) * (top / 2),
        planes[2] + static_cast<std::ptrdiff_t>(pitches[2]) * (top / 2)};
    std::uint8_t* destination[4] = {bgra.data() + static_cast<std::size_t>(top) * width * 4,
                                    nullptr, nullptr, nullptr};
    const int destination_pitch[4] = {w * 4, 0, 0, 0};
    return sws_scale(context, source, pitches, 0, rows, destination, destination_pitch) == rows;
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
    if (averaged(width, height, output_width, output_height)) {
        convert_averaged(planes, pitches, nv12, width, height, output_width, output_height, bgra);
        return true;
    }
    ahead_ = {};  // the scaler's planes take the place of rows averaged ahead
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int ow = static_cast<int>(output_width);
    const int oh = static_cast<int>(output_height);
    // Scaled as 4:2:0 and converted here: libswscale's own BGRA output of an odd width takes
    // its full-chroma path, about three times the cost of the whole scale.
    // A context that cannot be kept is freed, also when no new one can be made.
    context_ =
        sws_getCachedContext(context_, w, h, nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, ow, oh,
                             AV_PIX_FMT_YUV420P, scaled_flags, nullptr, nullptr, nullptr);
    if (context_ == nullptr) {
        return false;
    }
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

bool Yuv420ToBgraConverter::RowsAhead::same_picture(const std::uint8_t* const other[3],
                                                    bool other_nv12, std::uint32_t w,
                                                    std::uint32_t h, std::uint32_t ow,
                                                    std::uint32_t oh) const {
    return planes[0] != nullptr && planes[0] == other[0] && planes[1] == other[1] &&
           (other_nv12 || planes[2] == other[2]) && nv12 == other_nv12 && width == w &&
           height == h && output_width == ow && output_height == oh;
}

void Yuv420ToBgraConverter::average_ahead(const std::uint8_t* const planes[3], const int pitches[3],
                                          std::uint32_t luma_rows, std::uint32_t chroma_rows) {
    const AreaPlanes samples =
        area_planes(planes, pitches, ahead_.nv12, ahead_.width, ahead_.height);
    const std::uint32_t ow = ahead_.output_width;
    const std::uint32_t oh = ahead_.output_height;
    prepare_columns(area_scratch_.luma_columns, samples.luma.width, ow);
    prepare_columns(area_scratch_.chroma_columns, samples.u.width, ow);
    const std::size_t pixels = std::size_t{ow} * oh;
    std::uint8_t* out = scratch_.data();
    std::uint32_t end = ahead_.luma_rows;
    while (end < oh && rows_needed(samples.luma, oh, end) <= luma_rows) ++end;
    area_average(samples.luma, area_scratch_.luma_columns, oh, ahead_.luma_rows, end, out,
                 area_scratch_.column_sums);
    ahead_.luma_rows = end;
    end = ahead_.chroma_rows;
    while (end < oh && rows_needed(samples.u, oh, end) <= chroma_rows) ++end;
    area_average(samples.u, area_scratch_.chroma_columns, oh, ahead_.chroma_rows, end, out + pixels,
                 area_scratch_.column_sums);
    area_average(samples.v, area_scratch_.chroma_columns, oh, ahead_.chroma_rows, end,
                 out + 2 * pixels, area_scratch_.column_sums);
    ahead_.chroma_rows = end;
}

void Yuv420ToBgraConverter::rows_final(const std::uint8_t* const planes[3], const int pitches[3],
                                       bool nv12, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t output_width, std::uint32_t output_height,
                                       std::uint32_t rows, bool first) {
    if (!averaged(width, height, output_width, output_height) || planes[0] == nullptr ||
        planes[1] == nullptr || (!nv12 && planes[2] == nullptr)) {
        ahead_ = {};
        return;
    }
    if (first || !ahead_.same_picture(planes, nv12, width, height, output_width, output_height)) {
        ahead_ = RowsAhead{{planes[0], planes[1], nv12 ? nullptr : planes[2]},
                           nv12,
                           width,
                           height,
                           output_width,
                           output_height};
        scratch_.resize(3 * std::size_t{output_width} * output_height);
    }
    const std::uint32_t luma_rows = std::min(rows, height);
    const std::uint32_t chroma_rows = rows >= height ? (height + 1) / 2 : rows / 2;
    average_ahead(planes, pitches, luma_rows, chroma_rows);
}

void Yuv420ToBgraConverter::forget_rows() { ahead_ = {}; }

void Yuv420ToBgraConverter::convert_averaged(const std::uint8_t* const planes[3],
                                             const int pitches[3], bool nv12, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t output_width,
                                             std::uint32_t output_height, PixelBuffer& bgra) {
    // Chroma is averaged to the output's full size: at a tile's size, 4:2:0 would smear a
    // colour edge over two of its few pixels.
    const std::uint8_t* const known[3] = {planes[0], planes[1], nv12 ? nullptr : planes[2]};
    if (!ahead_.same_picture(known, nv12, width, height, output_width, output_height)) {
        ahead_ = RowsAhead{
            {known[0], known[1], known[2]}, nv12, width, height, output_width, output_height};
        scratch_.resize(3 * std::size_t{output_width} * output_height);
    }
    average_ahead(planes, pitches, height, (height + 1) / 2);
    ahead_ = {};
    const std::size_t pixels = std::size_t{output_width} * output_height;
    const std::uint8_t* averaged_luma = scratch_.data();
    const std::uint8_t* averaged_u = averaged_luma + pixels;
    const std::uint8_t* averaged_v = averaged_u + pixels;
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
    // A context that cannot be kept is freed, also when no new one can be made.
    context_ = sws_getCachedContext(context_, w, h, AV_PIX_FMT_BGRA, ow, oh, AV_PIX_FMT_BGRA,
                                    scaled_flags, nullptr, nullptr, nullptr);
    if (context_ == nullptr) {
        return false;
    }
    scaled.resize(static_cast<std::size_t>(output_width) * output_height * 4);
    const std::uint8_t* sources[4] = {bgra, nullptr, nullptr, nullptr};
    const int source_pitches[4] = {w * 4, 0, 0, 0};
    std::uint8_t* destination[4] = {scaled.data(), nullptr, nullptr, nullptr};
    const int destination_pitch[4] = {ow * 4, 0, 0, 0};
    return sws_scale(context_, sources, source_pitches, 0, h, destination, destination_pitch) == oh;
}

}  // namespace brenmarlow::client
