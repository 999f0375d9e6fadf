/*
 * Decodes a JPEG to BGRA with TurboJPEG, optionally shrunk to fit a box. decode_jpeg_frame reads
 * the header first and refuses sizes outside frame_size_within_limits before allocating any
 * pixels. It then picks a TurboJPEG scaling factor, decompresses, and hands any remaining size
 * difference to BgraScaler. The one-argument overload passes a 0 x 0 box.
 */
#include "media/jpeg_decode.h"

#include <turbojpeg.h>

#include <memory>

#include "media/decoder_picture_convert.h"

namespace brenmarlow::client {

namespace {

// Lets the unique_ptr below destroy the TurboJPEG handle on every return path.
struct TurboJpegCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

bool frame_size_within_limits(std::uint64_t width, std::uint64_t height) {
    // Products are taken in 64 bits so they cannot wrap. For example, 16384 x 8192 passes both
    // side checks, but its 134,217,728 pixels exceed 35,389,440, so it is refused.
    return width != 0 && height != 0 && width <= 16384 && height <= 8192 &&
           width * height <= 35389440ULL && width * height * 4 <= 141557760ULL;
}

std::optional<JpegPicture> decode_jpeg_frame(std::span<const std::uint8_t> jpeg) {
    return decode_jpeg_frame(jpeg, 0, 0);
}

std::optional<JpegPicture> decode_jpeg_frame(std::span<const std::uint8_t> jpeg,
                                             std::uint32_t box_width, std::uint32_t box_height) {
    // The size is later passed to TurboJPEG as an unsigned long, so a span over 0xFFFFFFFF bytes
    // is refused rather than truncated.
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
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(handle.get(), jpeg.data(), size, &width, &height, &subsampling,
                            &colorspace) != 0) {
        return std::nullopt;
    }
    // width and height are checked for <= 0 first, so the 64-bit casts never see a negative value.
    // All of this runs on the header alone, before the pixel buffer exists.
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
    const PictureSize fitted =
        fit_picture_to_box(picture.width, picture.height, box_width, box_height);
    int decoded_width = width;
    int decoded_height = height;
    if (fitted.width != picture.width || fitted.height != picture.height) {
        int count = 0;
        const tjscalingfactor* factors = tjGetScalingFactors(&count);
        // Keeps the factor with the smallest decoded area that still covers the fitted size on
        // both sides. The comparison starts from full size, so a factor that would enlarge the
        // picture never wins. Example: if 1920x1080 is fitted to 480x270, the 1/4 factor decodes
        // exactly 480x270 and no scaling follows.
        for (int i = 0; factors != nullptr && i < count; ++i) {
            const int scaled_width = TJSCALED(width, factors[i]);
            const int scaled_height = TJSCALED(height, factors[i]);
            if (scaled_width >= static_cast<int>(fitted.width) &&
                scaled_height >= static_cast<int>(fitted.height) &&
                static_cast<std::int64_t>(scaled_width) * scaled_height <
                    static_cast<std::int64_t>(decoded_width) * decoded_height) {
                decoded_width = scaled_width;
                decoded_height = scaled_height;
            }
        }
    }
    // Rows are packed at decoded_width * 4 bytes, the same pitch passed to tjDecompress2.
    PixelBuffer decoded(static_cast<std::size_t>(decoded_width) * 4 *
                        static_cast<std::size_t>(decoded_height));
    // A warning means the data ran out or was damaged; such a picture is refused rather than
    // shown half grey.
    if (tjDecompress2(handle.get(), jpeg.data(), size, decoded.data(), decoded_width,
                      decoded_width * 4, decoded_height, TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
        return std::nullopt;
    }
    picture.output_width = fitted.width;
    picture.output_height = fitted.height;
    // When the chosen factor lands exactly on the fitted size, the decode is the output and no
    // scaler runs.
    if (static_cast<std::uint32_t>(decoded_width) == fitted.width &&
        static_cast<std::uint32_t>(decoded_height) == fitted.height) {
        picture.pixels = std::move(decoded);
        return picture;
    }
    BgraScaler scaler;
    if (!scaler.scale(decoded.data(), static_cast<std::uint32_t>(decoded_width),
                      static_cast<std::uint32_t>(decoded_height), fitted.width, fitted.height,
                      picture.pixels)) {
        // A scaler failure drops the whole picture instead of returning unscaled pixels.
        return std::nullopt;
    }
    return picture;
}

}  // namespace brenmarlow::client
