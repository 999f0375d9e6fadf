#include "client/encode/nv12_convert.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "client/codec/decoder_av_support.h"

namespace brenmarlow::client {

namespace {

inline std::uint8_t luma_of(int b, int g, int r) {
    const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    return static_cast<std::uint8_t>(std::min(y, 255));
}

inline int clamp_byte(int value) { return std::clamp(value, 0, 255); }

inline int u_of(int b, int g, int r) {
    return clamp_byte(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
}

inline int v_of(int b, int g, int r) {
    return clamp_byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

bool BgraFrameFitsEncoder(const BgraFrame& frame, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return false;
    if (width > 1073741823U) return false;
    if (frame.bounds.width < 0 || frame.bounds.height < 0 ||
        static_cast<std::uint32_t>(frame.bounds.width) != width ||
        static_cast<std::uint32_t>(frame.bounds.height) != height) {
        return false;
    }
    if (frame.stride < 4 * width) return false;
    return frame.pixels.size() >= static_cast<std::uint64_t>(height) * frame.stride;
}

bool ConvertBgraToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                       const Nv12Planes& planes) {
    return ConvertBgraRowsToNv12(frame, width, height, 0, height, planes);
}

bool ConvertBgraRowsToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                           std::uint32_t first_row, std::uint32_t end_row,
                           const Nv12Planes& planes) {
    if (!BgraFrameFitsEncoder(frame, width, height)) return false;
    if (first_row % 2 != 0 || end_row % 2 != 0 || first_row > end_row || end_row > height) {
        return false;
    }
    const std::uint8_t* pixels = frame.pixels.data();
    for (std::uint32_t y = first_row; y < end_row; y += 2) {
        const std::uint8_t* top = pixels + static_cast<std::size_t>(y) * frame.stride;
        const std::uint8_t* bottom = top + frame.stride;
        std::uint8_t* luma_top = planes.luma + static_cast<std::ptrdiff_t>(y) * planes.luma_pitch;
        std::uint8_t* luma_bottom = luma_top + planes.luma_pitch;
        std::uint8_t* chroma =
            planes.chroma + static_cast<std::ptrdiff_t>(y / 2) * planes.chroma_pitch;
        for (std::uint32_t x = 0; x < width; x += 2) {
            int u_sum = 0;
            int v_sum = 0;
            const std::uint8_t* block[4] = {top + x * 4, top + x * 4 + 4, bottom + x * 4,
                                            bottom + x * 4 + 4};
            std::uint8_t* luma[4] = {luma_top + x, luma_top + x + 1, luma_bottom + x,
                                     luma_bottom + x + 1};
            for (int i = 0; i < 4; ++i) {
                const int b = block[i][0];
                const int g = block[i][1];
                const int r = block[i][2];
                *luma[i] = luma_of(b, g, r);
                u_sum += u_of(b, g, r);
                v_sum += v_of(b, g, r);
            }
            chroma[x] = static_cast<std::uint8_t>(u_sum / 4);
            chroma[x + 1] = static_cast<std::uint8_t>(v_sum / 4);
        }
    }
    return true;
}

bool ConvertBgraToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& nv12) {
    if (!BgraFrameFitsEncoder(frame, width, height)) return false;
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    nv12.assign(luma_bytes * 3 / 2, 0);
    const auto pitch = static_cast<std::int32_t>(width);
    return ConvertBgraToNv12(frame, width, height,
                             Nv12Planes{nv12.data(), pitch, nv12.data() + luma_bytes, pitch});
}

std::unique_ptr<VideoProcessorMftConverter> VideoProcessorMftConverter::Create(
    const H264EncoderOptions& options, std::string* error) {
    std::unique_ptr<VideoProcessorMftConverter> converter(new VideoProcessorMftConverter(options));
    const auto width = static_cast<int>(options.width);
    const auto height = static_cast<int>(options.height);
    // Area averaging gives each chroma sample the mean of its 2 x 2 block, as the scalar path.
    // Full-resolution chroma input converts every pixel before that averaging, as the scalar
    // path does too, and takes libswscale's faster input path: about 40% less time per 1080p
    // frame than averaging the RGB first.
    converter->scaler_ =
        sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12,
                       SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (converter->scaler_ == nullptr) {
        set_encode_error(error, "Create video processor failed");
        return nullptr;
    }
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    // Full-range RGB in, limited-range YUV out.
    sws_setColorspaceDetails(converter->scaler_, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    return converter;
}

VideoProcessorMftConverter::~VideoProcessorMftConverter() { sws_freeContext(scaler_); }

int VideoProcessorMftConverter::Convert(const BgraFrame& frame, const Nv12Planes& planes,
                                        std::string* error) {
    const std::uint64_t bytes = 4ULL * options_.width * options_.height;
    if (bytes >= 0xFFFFFFFFULL || !BgraFrameFitsEncoder(frame, options_.width, options_.height)) {
        set_encode_error(error,
                         FormatAvError("Create video processor BGRA sample", AVERROR(EINVAL)));
        return AVERROR(EINVAL);
    }
    const std::uint8_t* source[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    const int source_pitch[4] = {static_cast<int>(frame.stride), 0, 0, 0};
    std::uint8_t* target[4] = {planes.luma, planes.chroma, nullptr, nullptr};
    const int target_pitch[4] = {planes.luma_pitch, planes.chroma_pitch, 0, 0};
    const int rows = sws_scale(scaler_, source, source_pitch, 0, static_cast<int>(options_.height),
                               target, target_pitch);
    if (rows != static_cast<int>(options_.height)) {
        const int code = rows < 0 ? rows : AVERROR(EIO);
        set_encode_error(error, FormatAvError("Video processor ProcessOutput", code));
        return code;
    }
    return 0;
}

}  // namespace brenmarlow::client
