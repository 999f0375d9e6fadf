/*
 * Tests encode_jpeg_frame by decoding its output again with TurboJPEG. gradient_frame fills the
 * picture with a gradient, places it at (5, 7) and fills row padding with 0xEE. decode_bgrx
 * unpacks the JPEG into packed BGRX and requires 4:2:0 chroma subsampling. The tests check the
 * offset, that the source frame is handed back unchanged, the per-channel error, quality clamping,
 * the file markers of a 1x1 image and that bad geometry is refused.
 */
#include "client/capture/jpeg_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace brenmarlow::client {
namespace {

// Every byte starts as 0xEE, so padding left past width * 4 would show up if the encoder read it.
BgraFrame gradient_frame(std::int32_t width, std::int32_t height, std::uint32_t stride) {
    BgraFrame frame;
    frame.bounds = {5, 7, width, height, false};
    frame.stride = stride;
    frame.pixels.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* pixel = &frame.pixels[static_cast<std::size_t>(y) * stride +
                                        static_cast<std::size_t>(x) * 4];
            // Blue rises with x and green with y while red stays fixed; at width 64 the largest
            // value is 63 * 4 = 252, so nothing wraps.
            pixel[0] = static_cast<std::uint8_t>(x * 4);
            pixel[1] = static_cast<std::uint8_t>(y * 4);
            pixel[2] = 0x80;
            pixel[3] = static_cast<std::uint8_t>(x * 7);  // ignored by the encoder
        }
    }
    return frame;
}

// Width and height are output parameters; a pitch of 0 makes TurboJPEG pack rows at width * 4
// bytes.
std::vector<std::uint8_t> decode_bgrx(const std::vector<std::uint8_t>& jpeg, int& width,
                                      int& height) {
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                  &colorspace),
              0);
    EXPECT_EQ(subsampling, TJSAMP_420);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(height) * 4);
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height,
                            TJPF_BGRX, 0),
              0);
    tjDestroy(handle);
    return pixels;
}

TEST(JpegEncoder, EncodesRowsWithinToleranceAndHandsTheFrameBack) {
    // A padded stride: the bytes past width * 4 in each row must not leak into the picture.
    auto frame = gradient_frame(64, 48, 64 * 4 + 12);
    // The pixels are copied before the frame is moved into the encoder, so the copy can be
    // compared with what comes back.
    const auto original = frame.pixels;
    const auto encoded = encode_jpeg_frame(std::move(frame), 95);
    EXPECT_EQ(encoded.x, 5);
    EXPECT_EQ(encoded.y, 7);
    EXPECT_EQ(encoded.source.pixels, original);
    int width = 0;
    int height = 0;
    const auto decoded = decode_bgrx(encoded.jpeg, width, height);
    ASSERT_EQ(width, 64);
    ASSERT_EQ(height, 48);
    int worst = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The expected value is read with the padded source stride of 268 bytes, and the
                // decoded one from packed 256-byte rows.
                const int want =
                    original[static_cast<std::size_t>(y) * (64 * 4 + 12) +
                             static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(c)];
                const int got =
                    decoded[(static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)) * 4 +
                            static_cast<std::size_t>(c)];
                worst = std::max(worst, std::abs(want - got));
            }
        }
    }
    // At quality 95 no colour channel may be off by more than 12.
    EXPECT_LE(worst, 12);
}

TEST(JpegEncoder, QualityIsClampedToOneThroughHundred) {
    const auto frame = gradient_frame(32, 32, 128);
    // Equal bytes for 0 and 1, and for 150 and 100, show that out-of-range quality is clamped and
    // that encoding is repeatable.
    EXPECT_EQ(encode_jpeg_frame(frame, 0).jpeg, encode_jpeg_frame(frame, 1).jpeg);
    EXPECT_EQ(encode_jpeg_frame(frame, 150).jpeg, encode_jpeg_frame(frame, 100).jpeg);
    // Quality inside the range must change the output.
    EXPECT_NE(encode_jpeg_frame(frame, 10).jpeg, encode_jpeg_frame(frame, 90).jpeg);
}

TEST(JpegEncoder, TinyFrameIsACompleteFileAndBadFramesAreRefused) {
    const auto tiny = encode_jpeg_frame(gradient_frame(1, 1, 4), 70);
    ASSERT_GE(tiny.jpeg.size(), 4U);
    // FF D8 opens a JPEG file and FF D9 closes it, so the output is a complete file.
    EXPECT_EQ(tiny.jpeg[0], 0xFF);
    EXPECT_EQ(tiny.jpeg[1], 0xD8);
    EXPECT_EQ(tiny.jpeg[tiny.jpeg.size() - 2], 0xFF);
    EXPECT_EQ(tiny.jpeg.back(), 0xD9);
    EXPECT_EQ(tiny.source.pixels.size(), 4U);

    auto narrow = gradient_frame(4, 4, 16);
    // A stride of 15 is shorter than the 16 bytes of a four-pixel row.
    narrow.stride = 15;
    EXPECT_THROW(encode_jpeg_frame(std::move(narrow), 70), std::invalid_argument);
    auto short_pixels = gradient_frame(4, 4, 16);
    // 20 bytes cannot hold the 4 * 16 = 64 that four rows need.
    short_pixels.pixels.resize(20);
    EXPECT_THROW(encode_jpeg_frame(std::move(short_pixels), 70), std::invalid_argument);
}

}  // namespace
}  // namespace brenmarlow::client
