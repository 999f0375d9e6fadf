/*
 * Records where a new picture differs from an earlier one, band by band, and recycles picture
 * buffers. compare_yuv420_band_range fills one span per 16-row band by running
 * widen_to_changed_chunks over each luma row and the matching chroma rows. merge adds such results
 * together. DecodedPicturePool keeps the newest few returned buffers under a mutex, so a decoder
 * can take back the one holding the latest picture.
 */
#include "media/picture_changes.h"

#include <algorithm>
#include <cstring>

namespace brenmarlow::client {

PictureBands PictureBands::nothing(std::uint32_t height) {
    PictureBands bands;
    bands.everything = false;
    // One empty span per band, rounding up: a height of 1080 gives (1080 + 15) / 16 = 68 bands.
    bands.spans.assign((height + band_rows - 1) / band_rows, BandSpan{});
    return bands;
}

std::size_t PictureBands::changed_bands() const {
    // A value marked everything holds no spans, so it counts zero here.
    return static_cast<std::size_t>(
        std::count_if(spans.begin(), spans.end(), [](const BandSpan& s) { return s.changed(); }));
}

void PictureBands::merge(const PictureBands& other) {
    if (everything) return;
    // Spans of pictures with different band counts cannot be combined band by band, so the result
    // becomes everything.
    if (other.everything || other.spans.size() != spans.size()) {
        everything = true;
        spans.clear();
        return;
    }
    for (std::size_t band = 0; band < spans.size(); ++band) {
        const BandSpan& more = other.spans[band];
        if (!more.changed()) continue;
        BandSpan& span = spans[band];
        // The union of two spans also covers any columns between them: {2, 5} and {8, 9} give {2,
        // 9}.
        span = span.changed()
                   ? BandSpan{std::min(span.left, more.left), std::max(span.right, more.right)}
                   : more;
    }
}

void widen_to_changed_chunks(const std::uint8_t* row, const std::uint8_t* before,
                             std::uint32_t row_bytes, std::uint32_t chunk_bytes,
                             std::uint32_t chunks, BandSpan& span) {
    // The whole row is compared first, so an unchanged row costs one memcmp and leaves the span
    // alone.
    if (std::memcmp(row, before, row_bytes) == 0) return;
    const auto differs = [&](std::uint32_t chunk) {
        const std::uint32_t offset = chunk * chunk_bytes;
        // The last chunk may be shorter than chunk_bytes and is compared only up to the row's end.
        return std::memcmp(row + offset, before + offset,
                           std::min(chunk_bytes, row_bytes - offset)) != 0;
    };
    // Only chunks outside what the band already holds need a look.
    std::uint32_t first = 0;
    // An empty span has nothing to skip, so the scan may run to the last chunk; a changed span
    // stops the scan at its left edge, since chunks inside it are already counted.
    const std::uint32_t left = span.changed() ? span.left : chunks;
    while (first < left && !differs(first)) ++first;
    std::uint32_t last = chunks;
    const std::uint32_t right = span.changed() ? span.right : 0;
    while (last > std::max(first + 1, right) && !differs(last - 1)) --last;
    span = span.changed() ? BandSpan{std::min(span.left, first), std::max(span.right, last)}
                          : BandSpan{first, last};
}

void compare_yuv420_band_range(const std::uint8_t* const planes[3], const int pitches[3],
                               const std::uint8_t* const previous[3], const int previous_pitches[3],
                               std::uint32_t width, std::uint32_t height, std::uint32_t first,
                               std::uint32_t end, PictureBands& bands) {
    const std::uint32_t chunks =
        (width + PictureBands::chunk_pixels - 1) / PictureBands::chunk_pixels;
    // Chroma planes are half size, rounded up, and a chroma chunk is 8 bytes, so chroma chunk n
    // covers the same columns as luma chunk n.
    const std::uint32_t chroma_width = (width + 1) / 2;
    const std::uint32_t chroma_height = (height + 1) / 2;
    const auto at = [](const std::uint8_t* plane, int pitch, std::uint32_t row) {
        // Row offsets are computed in signed pointer-sized arithmetic, so pitch times row does not
        // wrap as an int.
        return plane + static_cast<std::ptrdiff_t>(pitch) * row;
    };
    // A bands value with no spans (everything) takes no writes.
    end = std::min(end, static_cast<std::uint32_t>(bands.spans.size()));
    for (std::uint32_t band = first; band < end; ++band) {
        // Each band starts from an empty span and is overwritten, not merged with what bands held
        // before.
        BandSpan span;
        const std::uint32_t top = band * PictureBands::band_rows;
        const std::uint32_t bottom = std::min(top + PictureBands::band_rows, height);
        for (std::uint32_t row = top; row < bottom; ++row) {
            widen_to_changed_chunks(at(planes[0], pitches[0], row),
                                    at(previous[0], previous_pitches[0], row), width,
                                    PictureBands::chunk_pixels, chunks, span);
        }
        // Chroma rows run from half the band's top to half its bottom, rounded up: with height
        // 1081 the last band covers luma rows 1072..1080 and chroma rows 536..540.
        const std::uint32_t chroma_bottom = std::min((bottom + 1) / 2, chroma_height);
        for (std::uint32_t row = top / 2; row < chroma_bottom; ++row) {
            for (int plane = 1; plane < 3; ++plane) {
                widen_to_changed_chunks(at(planes[plane], pitches[plane], row),
                                        at(previous[plane], previous_pitches[plane], row),
                                        chroma_width, PictureBands::chunk_pixels / 2, chunks, span);
            }
        }
        if (span.changed()) {
            // Chunk indices become pixel columns, with the right edge clipped: width 1000 and span
            // {60, 63} give {960, 1000}.
            span.left *= PictureBands::chunk_pixels;
            span.right = std::min(span.right * PictureBands::chunk_pixels, width);
        }
        bands.spans[band] = span;
    }
}

void DecodedPicturePool::give_back(PixelBuffer&& pixels, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    held_.push_back(Held{std::move(pixels), serial});
    // At most kept_buffers (three) stay; beyond that, the buffer holding the oldest picture is
    // dropped, whatever its size.
    if (held_.size() > kept_buffers) {
        const auto oldest =
            std::min_element(held_.begin(), held_.end(),
                             [](const Held& a, const Held& b) { return a.serial < b.serial; });
        held_.erase(oldest);
    }
}

std::optional<DecodedPicturePool::Held> DecodedPicturePool::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto newest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        // Only an exact size match counts, and among those the highest serial wins; buffers of
        // other sizes stay until they are evicted.
        if (it->pixels.size() == bytes && (newest == held_.end() || it->serial > newest->serial)) {
            newest = it;
        }
    }
    if (newest == held_.end()) return std::nullopt;
    // The element is moved out before the erase, because erasing destroys it.
    Held held = std::move(*newest);
    held_.erase(newest);
    return held;
}

}  // namespace brenmarlow::client
