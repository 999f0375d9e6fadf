/*
 * Decodes one JPEG frame into a BGRA pixel buffer with TurboJPEG. The header is read first, so the
 * dimensions can be checked against fixed caps and the buffer sized before any pixels are decoded.
 * A unique_ptr with a custom deleter owns the decompressor handle on every return path.
 */
#include "client/codec/jpeg_decode.h"

#include <turbojpeg.h>

#include <memory>

namespace brenmarlow::client {

namespace {

// Lets unique_ptr release the TurboJPEG handle with tjDestroy on any return from
// decode_jpeg_frame.
struct TurboJpegCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

// Both sides must be nonzero and under their own caps, and both the pixel count and the
// four-byte-per-pixel byte count must stay under theirs; 1920 by 1080 gives 2073600 pixels and
// 8294400 bytes, which pass.
bool frame_size_within_limits(std::uint64_t width, std::uint64_t height) {
    return width != 0 && height != 0 && width <= 16384 && height <= 8192 &&
           width * height <= 35389440ULL && width * height * 4 <= 141557760ULL;
}

std::optional<JpegPicture> decode_jpeg_frame(std::span<const std::uint8_t> jpeg) {
    if (jpeg.empty() || jpeg.size() > 0xFFFFFFFFULL) {
        return std::nullopt;
    }
    std::unique_ptr<void, TurboJpegCloser> handle(tjInitDecompress());
    if (!handle) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    // The earlier check against 0xFFFFFFFF lets the span length fit the library's unsigned long
    // size argument.
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(handle.get(), jpeg.data(), size, &width, &height, &subsampling,
                            &colorspace) != 0) {
        return std::nullopt;
    }
    // width*4 is passed below as an int pitch and the whole buffer as a byte count, so both are
    // bounded here beyond the shared caps.
    if (width <= 0 || height <= 0 ||
        !frame_size_within_limits(static_cast<std::uint64_t>(width),
                                  static_cast<std::uint64_t>(height)) ||
        static_cast<std::uint64_t>(width) > 0x3FFFFFFFULL ||
        static_cast<std::uint64_t>(width) * 4 * static_cast<std::uint64_t>(height) >
            0xFFFFFFFEULL) {
        return std::nullopt;
    }
    JpegPicture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.pixels.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    // A warning means the data ran out or was damaged; such a picture is refused rather than
    // shown half grey.
    if (tjDecompress2(handle.get(), jpeg.data(), size, picture.pixels.data(), width, width * 4,
                      height, TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
        return std::nullopt;
    }
    return picture;
}

}  // namespace brenmarlow::client
