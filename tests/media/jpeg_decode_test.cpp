// JPEG to BGRA and the picture size limits.

#include "media/jpeg_decode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

// Encodes tightly packed BGRA (pitch width * 4) with TurboJPEG at 4:4:4 and quality 95, so decoded
// colours stay close to the source; throws when encoding fails.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bgra, int width, int height) {
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(handle, bgra.data(), width, width * 4, height, TJPF_BGRA, &jpeg,
                                   &size, TJSAMP_444, 95, 0);
    // The handle is released before the result is checked, so it is freed on the failure path as
    // well.
    tjDestroy(handle);
    if (result != 0) {
        tjFree(jpeg);
        throw std::runtime_error("test JPEG could not be made");
    }
    // The output buffer is allocated by TurboJPEG, so it is copied into a vector and then freed
    // with tjFree.
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

TEST(FrameSizeLimits, EdgesOfTheLimits) {
    struct Case {
        std::uint64_t width, height;
        bool accepted;
    };
    // Each side passes alone up to 16384 wide and 8192 high, and the cases fit an area cap too:
    // 16384x2160 and 8192x4320 are both 35,389,440 pixels and pass, while 8192x4321 and 16384x8192
    // fail. A zero side fails.
    const Case cases[] = {
        {16384, 2160, true}, {16385, 1, false}, {1, 8193, false}, {8192, 4320, true},
        {8192, 4321, false}, {0, 10, false},    {10, 0, false},   {16384, 8192, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_size_within_limits(c.width, c.height), c.accepted)
            << c.width << "x" << c.height;
    }
}

TEST(JpegDecode, KnownPictureComesBackAsBgra) {
    const auto bars = test_support::make_bars_bgra(64, 48);
    const auto jpeg = compress(bars, 64, 48);
    const std::optional<JpegPicture> picture = decode_jpeg_frame(jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 64U);
    EXPECT_EQ(picture->height, 48U);
    ASSERT_EQ(picture->pixels.size(), 64U * 48 * 4);
    // A tolerance of 6 on block means absorbs the JPEG loss on the bars.
    EXPECT_LE(test_support::max_block_mean_difference(bars, picture->pixels, 64, 48), 6);
    // JPEG carries no alpha, so every fourth byte, starting at index 3, must come back opaque.
    for (std::size_t alpha = 3; alpha < picture->pixels.size(); alpha += 4) {
        ASSERT_EQ(picture->pixels[alpha], 255);
    }
}

TEST(JpegDecode, RefusesDamagedTruncatedAndOversizedPictures) {
    const auto jpeg = compress(test_support::make_bars_bgra(64, 48), 64, 48);
    EXPECT_FALSE(decode_jpeg_frame({}));
    EXPECT_FALSE(decode_jpeg_frame(std::span(jpeg).first(jpeg.size() / 2))) << "truncated";
    std::vector<std::uint8_t> garbage(200, 0x55);
    EXPECT_FALSE(decode_jpeg_frame(garbage));

    // Both pictures are valid JPEGs one past a side limit, so refusing them shows the decoder
    // applies the size limits; 16384x8 at the width edge still decodes.
    for (const auto& [width, height] : {std::pair{16385, 8}, std::pair{8, 8193}}) {
        std::vector<std::uint8_t> wide(static_cast<std::size_t>(width) * height * 4, 200);
        EXPECT_FALSE(decode_jpeg_frame(compress(wide, width, height))) << width << "x" << height;
    }
    std::vector<std::uint8_t> edge(16384UL * 8 * 4, 200);
    EXPECT_TRUE(decode_jpeg_frame(compress(edge, 16384, 8)));
}

}  // namespace
}  // namespace brenmarlow::client

namespace brenmarlow::client {
namespace {

TEST(JpegDecode, ABoxGivesTheFittedSizeWithoutEnlarging) {
    const auto bars = test_support::make_bars_bgra(640, 480);
    const auto jpeg = compress(bars, 640, 480);
    struct Case {
        std::uint32_t box_width, box_height, width, height;
    };
    // Exactly a TurboJPEG factor (1/4), between factors, a tall box, and no enlarging.
    const Case cases[] = {{160, 120, 160, 120},
                          {100, 100, 100, 75},
                          {64, 480, 64, 48},
                          {2000, 2000, 640, 480},
                          {0, 0, 640, 480}};
    // The fit keeps the aspect ratio: a 100x100 box over 640x480 scales by 100/640, giving 100x75.
    // Boxes larger than the picture and a 0x0 box leave it at 640x480.
    for (const Case& c : cases) {
        const auto picture = decode_jpeg_frame(jpeg, c.box_width, c.box_height);
        ASSERT_TRUE(picture) << c.box_width;
        // width reports the stored picture, while output_width and output_height give the fitted
        // size of pixels.
        EXPECT_EQ(picture->width, 640U);
        EXPECT_EQ(picture->output_width, c.width) << c.box_width;
        EXPECT_EQ(picture->output_height, c.height) << c.box_width;
        ASSERT_EQ(picture->pixels.size(), std::size_t{c.width} * c.height * 4);
        const auto expected = test_support::make_bars_bgra(c.width, c.height);
        // The reference is drawn directly at the output size, and the tolerance of 12 allows for
        // scaling as well as compression.
        EXPECT_LE(
            test_support::max_block_mean_difference(expected, picture->pixels, c.width, c.height),
            12)
            << c.box_width;
    }
}

}  // namespace
}  // namespace brenmarlow::client
