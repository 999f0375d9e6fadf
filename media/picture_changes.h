#pragma once
// What changed between two pictures of one decoder, in 16-row bands, and the pool through which
// the buffer of a shown picture goes back to its decoder. Together they let a decoder convert
// only the bands that changed since the picture a reused buffer still holds, and let the window
// repaint only those parts without comparing whole pictures.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/pixel_buffer.h"

namespace brenmarlow::client {

// The columns of one band in which it changed, in whole 16-pixel chunks (the right end clipped to
// the picture); a band whose left is not below its right did not change.
struct BandSpan {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    bool changed() const { return left < right; }
    friend bool operator==(const BandSpan&, const BandSpan&) = default;
};

struct PictureBands {
    static constexpr std::uint32_t band_rows = 16;
    static constexpr std::uint32_t chunk_pixels = 16;

    // Everything (or unknown): no spans. Otherwise one span per band from the top.
    bool everything = true;
    std::vector<BandSpan> spans;

    static PictureBands nothing(std::uint32_t height);
    std::size_t changed_bands() const;
    // Adds the other picture's changes (of the same height) to these.
    void merge(const PictureBands& other);
};

// Widens `span` (in chunks of `chunk_bytes` bytes, `chunks` to a row) to the chunks in which the
// two rows differ; only chunks outside the span are looked at.
void widen_to_changed_chunks(const std::uint8_t* row, const std::uint8_t* before,
                             std::uint32_t row_bytes, std::uint32_t chunk_bytes,
                             std::uint32_t chunks, BandSpan& span);

// Bands [first, end) of two planar 4:2:0 pictures of the same size, into `bands` (one span per
// band of the picture): where they differ (luma or either chroma plane), each band narrowed to
// the chunks that differ.
void compare_yuv420_band_range(const std::uint8_t* const planes[3], const int pitches[3],
                               const std::uint8_t* const previous[3], const int previous_pitches[3],
                               std::uint32_t width, std::uint32_t height, std::uint32_t first,
                               std::uint32_t end, PictureBands& bands);

class DecodedPicturePool;

// Where a decoded picture came from: its buffer goes back to `pool` once its holder lets go of
// it, and `changes` says where it differs from the same decoder's picture `serial - 1`.
struct PictureOrigin {
    std::shared_ptr<DecodedPicturePool> pool;
    std::uint64_t serial = 0;
    PictureBands changes;
};

// Buffers of pictures a decoder handed out, given back by whoever held them last, each with the
// serial of the picture it still holds. Keeps the newest few. Safe from any thread.
class DecodedPicturePool {
  public:
    struct Held {
        PixelBuffer pixels;
        std::uint64_t serial = 0;
    };

    void give_back(PixelBuffer&& pixels, std::uint64_t serial);
    // The buffer of `bytes` bytes holding the newest picture; none when no such buffer is kept.
    std::optional<Held> take(std::size_t bytes);

  private:
    static constexpr std::size_t kept_buffers = 3;
    std::mutex mutex_;
    std::vector<Held> held_;
};

}  // namespace brenmarlow::client
