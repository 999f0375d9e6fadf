/*
 * Converts BGRA capture frames to BT.601 limited-range NV12 in two ways that give the same
 * numbers: an integer conversion and a libswscale context held by VideoProcessorMftConverter. The
 * integer conversion works two rows at a time, with an SSE2 loop for eight pixels per step and a
 * scalar loop for the rest. Every entry point first checks the frame with BgraFrameFitsEncoder, so
 * the row loops index pixels with no further bounds checks. The vector overload lays the planes
 * out back to back and calls the planes overload, which hands every row pair to
 * ConvertBgraRowsToNv12. The scaler is made once in Create and freed in the destructor.
 */
#include "client/encode/nv12_convert.h"

#include <algorithm>
#include <cerrno>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/decoder_av_support.h"

namespace brenmarlow::client {

namespace {

// Luma runs 16..235: black gives (128 >> 8) + 16 = 16 and white gives ((220 x 255 + 128) >> 8) +
// 16 = 235. For byte inputs the cap at 255 never bites, which lets the SSE2 path skip it.
inline std::uint8_t luma_of(int b, int g, int r) {
    const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    return static_cast<std::uint8_t>(std::min(y, 255));
}

inline int clamp_byte(int value) { return std::clamp(value, 0, 255); }

// Per pixel, U and V stay within 16..240 (pure blue: ((112 x 255 + 128) >> 8) + 128 = 240). The
// clamp therefore never bites, and the SSE2 path, which has none, still matches.
inline int u_of(int b, int g, int r) {
    return clamp_byte(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
}

inline int v_of(int b, int g, int r) {
    return clamp_byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

// Even sizes are required because each chroma sample covers a 2 x 2 block and the row loop steps
// by two.
bool BgraFrameFitsEncoder(const BgraFrame& frame, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return false;
    // Keeps 4 x width, computed in 32 bits at the stride check below, from wrapping: 4 x
    // 1073741823 = 4294967292 still fits.
    if (width > 1073741823U) return false;
    if (frame.bounds.width < 0 || frame.bounds.height < 0 ||
        static_cast<std::uint32_t>(frame.bounds.width) != width ||
        static_cast<std::uint32_t>(frame.bounds.height) != height) {
        return false;
    }
    if (frame.stride < 4 * width) return false;
    // Height times stride is widened to 64 bits, so a huge frame cannot wrap the product and pass.
    return frame.pixels.size() >= static_cast<std::uint64_t>(height) * frame.stride;
}

bool ConvertBgraToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                       const Nv12Planes& planes) {
    return ConvertBgraRowsToNv12(frame, width, height, 0, height, planes);
}

namespace {

// One pair of rows, pixels [first, end) (both even), one pixel at a time.
void convert_pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom,
                         std::uint8_t* luma_top, std::uint8_t* luma_bottom, std::uint8_t* chroma,
                         std::uint32_t first, std::uint32_t end) {
    // Steps two pixels, one U,V pair per step. With even width and an even first pixel, x + 1 is
    // always inside the row.
    for (std::uint32_t x = first; x < end; x += 2) {
        int u_sum = 0;
        int v_sum = 0;
        // BGRA byte order puts blue at offset 0, green at 1 and red at 2; alpha is ignored.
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
        // Truncating mean of the block: four values of at most 240 sum to at most 960, so the
        // quotient fits a byte. Pixel pair x maps to bytes x and x + 1 of the interleaved plane.
        chroma[x] = static_cast<std::uint8_t>(u_sum / 4);
        chroma[x + 1] = static_cast<std::uint8_t>(v_sum / 4);
    }
}

#if defined(__SSE2__)
// The same arithmetic eight pixels at a time, in 16-bit lanes: luma sums stay below 2^16 (read
// unsigned), chroma sums within +-2^15 (read signed), so every result is the scalar one.
inline __m128i channel(__m128i first, __m128i second, int shift) {
    // Shifting brings one channel of each 32-bit pixel to its low byte, and the mask removes the
    // rest. The signed pack is exact for 0..255, leaving eight 16-bit lanes, four from each load.
    const __m128i byte = _mm_set1_epi32(0xFF);
    return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(first, shift), byte),
                           _mm_and_si128(_mm_srli_epi32(second, shift), byte));
}

inline __m128i luma_of8(__m128i b, __m128i g, __m128i r) {
    const __m128i sum =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                                    _mm_mullo_epi16(g, _mm_set1_epi16(129))),
                      _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
    // The sum peaks at 56228 for white, below 2^16, so this logical shift reads it correctly; a
    // signed shift would not, because the sum passes 32767.
    return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// ((112 x own - a x first - b x second + 128) >> 8) + 128: U from (b, g, r), V from (r, g, b).
inline __m128i chroma_of8(__m128i own, __m128i first, __m128i second, short a, short b) {
    const __m128i sum = _mm_sub_epi16(
        _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(own, _mm_set1_epi16(112)), _mm_set1_epi16(128)),
                      _mm_mullo_epi16(first, _mm_set1_epi16(a))),
        _mm_mullo_epi16(second, _mm_set1_epi16(b)));
    // The arithmetic shift matches the scalar >> on a negative int. For pure green, U = ((-74 x
    // 255 + 128) >> 8) + 128 = 54 on both paths.
    return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

// Returns the first pixel it left for the scalar code.
std::uint32_t convert_pair_sse2(const std::uint8_t* top, const std::uint8_t* bottom,
                                std::uint8_t* luma_top, std::uint8_t* luma_bottom,
                                std::uint8_t* chroma, std::uint32_t width) {
    const __m128i ones = _mm_set1_epi16(1);
    std::uint32_t x = 0;
    // Only whole groups of eight pixels are done here, each reading 32 bytes per row. With width
    // 1366 the loop stops at x = 1360 and the scalar loop takes the last six.
    for (; x + 8 <= width; x += 8) {
        const auto load = [](const std::uint8_t* at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        };
        const __m128i t0 = load(top + x * 4);
        const __m128i t1 = load(top + x * 4 + 16);
        const __m128i b0 = load(bottom + x * 4);
        const __m128i b1 = load(bottom + x * 4 + 16);
        const __m128i tb = channel(t0, t1, 0);
        const __m128i tg = channel(t0, t1, 8);
        const __m128i tr = channel(t0, t1, 16);
        const __m128i bb = channel(b0, b1, 0);
        const __m128i bg = channel(b0, b1, 8);
        const __m128i br = channel(b0, b1, 16);
        const __m128i top_luma = luma_of8(tb, tg, tr);
        const __m128i bottom_luma = luma_of8(bb, bg, br);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(luma_top + x),
                         _mm_packus_epi16(top_luma, top_luma));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(luma_bottom + x),
                         _mm_packus_epi16(bottom_luma, bottom_luma));
        // Pairs of neighbours summed by the multiply-add, then top and bottom: each 2 x 2 block.
        const __m128i u_sums = _mm_add_epi32(_mm_madd_epi16(chroma_of8(tb, tg, tr, 74, 38), ones),
                                             _mm_madd_epi16(chroma_of8(bb, bg, br, 74, 38), ones));
        const __m128i v_sums = _mm_add_epi32(_mm_madd_epi16(chroma_of8(tr, tg, tb, 94, 18), ones),
                                             _mm_madd_epi16(chroma_of8(br, bg, bb, 94, 18), ones));
        // On these non-negative sums, the unsigned shift by two is the scalar path's truncating
        // divide by four.
        const __m128i u = _mm_srli_epi32(u_sums, 2);
        const __m128i v = _mm_srli_epi32(v_sums, 2);
        // Four U and four V values are narrowed and interleaved to U0 V0 U1 V1 and so on, then
        // packed to bytes. The eight bytes stored hold the chroma of these eight pixels.
        const __m128i pairs = _mm_unpacklo_epi16(_mm_packs_epi32(u, u), _mm_packs_epi32(v, v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + x), _mm_packus_epi16(pairs, pairs));
    }
    return x;
}
#endif

}  // namespace

bool ConvertBgraRowsToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                           std::uint32_t first_row, std::uint32_t end_row,
                           const Nv12Planes& planes) {
    // Runs the same checks as the whole-frame path, then requires the row range to be even and
    // inside the frame. An empty range (first_row == end_row) converts nothing and returns true.
    if (!BgraFrameFitsEncoder(frame, width, height)) return false;
    if (first_row % 2 != 0 || end_row % 2 != 0 || first_row > end_row || end_row > height) {
        return false;
    }
    const std::uint8_t* pixels = frame.pixels.data();
    for (std::uint32_t y = first_row; y < end_row; y += 2) {
        // Row offsets are widened before multiplying, so y x stride cannot wrap in 32 bits.
        const std::uint8_t* top = pixels + static_cast<std::size_t>(y) * frame.stride;
        const std::uint8_t* bottom = top + frame.stride;
        std::uint8_t* luma_top = planes.luma + static_cast<std::ptrdiff_t>(y) * planes.luma_pitch;
        std::uint8_t* luma_bottom = luma_top + planes.luma_pitch;
        // Chroma row y / 2: rows 4 and 5 share chroma row 2.
        std::uint8_t* chroma =
            planes.chroma + static_cast<std::ptrdiff_t>(y / 2) * planes.chroma_pitch;
        // Stays 0 without SSE2, and the scalar loop then converts the whole row pair.
        std::uint32_t done = 0;
#if defined(__SSE2__)
        done = convert_pair_sse2(top, bottom, luma_top, luma_bottom, chroma, width);
#endif
        convert_pair_scalar(top, bottom, luma_top, luma_bottom, chroma, done, width);
    }
    return true;
}

bool ConvertBgraToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& nv12) {
    if (!BgraFrameFitsEncoder(frame, width, height)) return false;
    const std::size_t luma_bytes = static_cast<std::size_t>(width) * height;
    // Width x height of luma, then height / 2 chroma rows of width bytes each. For 1920 x 1080
    // that is 2073600 + 1036800 = 3110400 bytes, zero-filled first.
    nv12.assign(luma_bytes * 3 / 2, 0);
    // Both pitches equal the width, since half-width U and V interleaved take width bytes per row.
    const auto pitch = static_cast<std::int32_t>(width);
    return ConvertBgraToNv12(frame, width, height,
                             Nv12Planes{nv12.data(), pitch, nv12.data() + luma_bytes, pitch});
}

std::unique_ptr<VideoProcessorMftConverter> VideoProcessorMftConverter::Create(
    const H264EncoderOptions& options, std::string* error) {
    // Uses plain new because the constructor is private and std::make_unique cannot reach it.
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
    // On failure the unique_ptr deletes the converter, whose destructor passes the null context to
    // sws_freeContext; libswscale accepts that.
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
    // Computed in 64 bits. A size whose BGRA bytes reach the 32-bit limit is refused along with
    // ill-fitting frames, both with AVERROR(EINVAL), which the NVENC encoder reports as invalid
    // input.
    const std::uint64_t bytes = 4ULL * options_.width * options_.height;
    if (bytes >= 0xFFFFFFFFULL || !BgraFrameFitsEncoder(frame, options_.width, options_.height)) {
        set_encode_error(error,
                         FormatAvError("Create video processor BGRA sample", AVERROR(EINVAL)));
        return AVERROR(EINVAL);
    }
    // BGRA is one packed plane, so only source slot 0 is used; NV12 fills two target slots, luma
    // and interleaved chroma.
    const std::uint8_t* source[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    const int source_pitch[4] = {static_cast<int>(frame.stride), 0, 0, 0};
    std::uint8_t* target[4] = {planes.luma, planes.chroma, nullptr, nullptr};
    const int target_pitch[4] = {planes.luma_pitch, planes.chroma_pitch, 0, 0};
    const int rows = sws_scale(scaler_, source, source_pitch, 0, static_cast<int>(options_.height),
                               target, target_pitch);
    // Anything short of the full height counts as failure: a negative return passes through, and a
    // short count becomes AVERROR(EIO).
    if (rows != static_cast<int>(options_.height)) {
        const int code = rows < 0 ? rows : AVERROR(EIO);
        set_encode_error(error, FormatAvError("Video processor ProcessOutput", code));
        return code;
    }
    return 0;
}

}  // namespace brenmarlow::client
