#pragma once
// Decoded pictures to tight BGRA rows: the integer NV12 conversion shared by the hardware paths,
// and the libswscale conversion of planar 4:2:0 pictures from the software decoders. Both use
// BT.601 limited range.

#include <cstdint>
#include <vector>

#include "media/picture_changes.h"
#include "media/picture_workers.h"
#include "media/pixel_buffer.h"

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

// The same conversion from three planes, U and V sharing one pitch.
void ConvertYuv420PlanesToBgra(const std::uint8_t* luma, std::size_t luma_pitch,
                               const std::uint8_t* u, const std::uint8_t* v,
                               std::size_t chroma_pitch, std::uint32_t width, std::uint32_t height,
                               std::uint8_t* bgra);

// A display size: the largest size of the picture's shape that fits the box, never larger than
// the picture itself and at least 1 x 1. A box with a zero side means no box (the picture's size).
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize fit_picture_to_box(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                               std::uint32_t box_height);

// True when the picture fitted to the box keeps at most a quarter of its width and of its height:
// then the blocking the deblocking filter would smooth is averaged away by the reduction.
bool box_hides_deblocking(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                          std::uint32_t box_height);

// What averaging a plane down keeps between pictures: sums of each column over an output row's
// sampled rows, and per plane width where each output pixel's columns end and one over their
// number.
struct ColumnSpans {
    std::uint32_t width = 0;
    std::uint32_t output_width = 0;
    std::vector<std::uint32_t> ends;
    std::vector<double> weights;
};
struct AreaScratch {
    std::vector<std::uint16_t> column_sums;
    ColumnSpans luma_columns;
    ColumnSpans chroma_columns;
};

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
    // The same for the changed bands only, into `bgra` that holds the conversion of a picture
    // that differs from this one only in those bands. Converts everything when `bgra` has another
    // size, the bands are unknown or most of them changed; with workers, many bands are shared
    // out over them.
    bool convert_bands(const std::uint8_t* const planes[3], const int pitches[3],
                       std::uint32_t width, std::uint32_t height, const PictureBands& bands,
                       PixelBuffer& bgra, PictureWorkers* workers = nullptr);

    // Scales to output_width x output_height (at most the picture's size) and converts to BGRA:
    // planar 4:2:0 when nv12 is false, else NV12 (planes 0 and 1). No full-size BGRA is ever
    // made. A reduction of four or more each way (a wall tile) averages the picture's own
    // samples under each output pixel: every column, and a few rows spread over each output
    // row's span (six of luma, two of chroma); chroma is averaged to the output's full size.
    // Smaller reductions go through libswscale as 4:2:0. False when the sizes are unusable.
    bool convert_scaled(const std::uint8_t* const planes[3], const int pitches[3], bool nv12,
                        std::uint32_t width, std::uint32_t height, std::uint32_t output_width,
                        std::uint32_t output_height, PixelBuffer& bgra);

    // Rows of a picture the decoder has finished, counted from the top (`first`: a new picture
    // begins). The output rows they complete are averaged now, while the decoder's writes are
    // still in cache; convert_scaled of the same planes and sizes then averages only the rest.
    // Pictures convert_scaled would not average are ignored.
    void rows_final(const std::uint8_t* const planes[3], const int pitches[3], bool nv12,
                    std::uint32_t width, std::uint32_t height, std::uint32_t output_width,
                    std::uint32_t output_height, std::uint32_t rows, bool first);
    // Drops what rows_final averaged (the decoder changed the picture after finishing them).
    void forget_rows();
    // Output rows of luma rows_final has averaged for the picture in hand.
    std::uint32_t rows_ahead() const { return ahead_.luma_rows; }

  private:
    // Output rows already averaged into scratch_, and the picture they came from.
    struct RowsAhead {
        const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
        bool nv12 = false;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t output_width = 0;
        std::uint32_t output_height = 0;
        std::uint32_t luma_rows = 0;
        std::uint32_t chroma_rows = 0;
        bool same_picture(const std::uint8_t* const other[3], bool other_nv12, std::uint32_t w,
                          std::uint32_t h, std::uint32_t ow, std::uint32_t oh) const;
    };

    // A full band's and a shorter last band's scaler contexts, one pair per worker.
    struct BandContexts {
        SwsContext* band = nullptr;
        SwsContext* last = nullptr;
    };
    // One band's rows into `bgra`, a width x height picture's buffer.
    static bool convert_band(const std::uint8_t* const planes[3], const int pitches[3],
                             std::uint32_t width, std::uint32_t height, std::uint32_t band,
                             BandContexts& contexts, PixelBuffer& bgra);
    void average_ahead(const std::uint8_t* const planes[3], const int pitches[3],
                       std::uint32_t luma_rows, std::uint32_t chroma_rows);
    void convert_averaged(const std::uint8_t* const planes[3], const int pitches[3], bool nv12,
                          std::uint32_t width, std::uint32_t height, std::uint32_t output_width,
                          std::uint32_t output_height, PixelBuffer& bgra);

    SwsContext* context_ = nullptr;
    std::vector<BandContexts> band_contexts_;
    PixelBuffer scratch_;  // the scaled or averaged planes
    AreaScratch area_scratch_;
    RowsAhead ahead_;
};

// Scales tight BGRA pictures down, for decoders whose output is already BGRA. Keeps one context
// for the sizes it last saw; used by one thread at a time.
class BgraScaler {
  public:
    BgraScaler() = default;
    BgraScaler(const BgraScaler&) = delete;
    BgraScaler& operator=(const BgraScaler&) = delete;
    ~BgraScaler();

    bool scale(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
               std::uint32_t output_width, std::uint32_t output_height, PixelBuffer& scaled);

  private:
    SwsContext* context_ = nullptr;
};

}  // namespace brenmarlow::client
