/*
 * Checks BGRA-to-NV12 conversion: the scalar ConvertBgraToNv12 and its row-range form are compared
 * bit for bit with the integer luma and chroma formulas on solid colours, random and extreme
 * samples, padded rows and partial row ranges, and frames whose shape does not fit must be
 * refused. The output is a full-resolution luma plane followed by one interleaved U,V pair per 2 x
 * 2 block, so a W x H frame gives W*H*3/2 bytes. The video-processor converter is then held to
 * within 2 of the scalar bytes, and a bad stride must make it fail with a message.
 */
#include "client/encode/nv12_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

BgraFrame frame_of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                   std::uint32_t stride = 0) {
    BgraFrame frame;
    frame.bounds = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                    true};
    // A stride of 0 means tightly packed rows of width * 4 bytes.
    frame.stride = stride != 0 ? stride : width * 4;
    frame.pixels = std::move(pixels);
    return frame;
}

BgraFrame solid(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                std::uint8_t r) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        // Alpha is made opaque here, but the formulas ignore it, and EveryWidthFollowsTheFormulas
        // feeds random alpha and still expects them.
        pixels[i + 3] = 255;
    }
    return frame_of(width, height, std::move(pixels));
}

TEST(ScalarNv12, KnownColoursAreBitExact) {
    struct Case {
        const char* name;
        std::uint8_t b, g, r;
        std::uint8_t y, u, v;
    };
    // Red traced: Y = ((66*255 + 128) >> 8) + 16 = 82, U = ((-38*255 + 128) >> 8) + 128 = 90, V =
    // ((112*255 + 128) >> 8) + 128 = 240.
    const Case cases[] = {{"white", 255, 255, 255, 235, 128, 128},
                          {"black", 0, 0, 0, 16, 128, 128},
                          {"red", 0, 0, 255, 82, 90, 240}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> nv12;
        ASSERT_TRUE(ConvertBgraToNv12(solid(4, 2, c.b, c.g, c.r), 4, 2, nv12)) << c.name;
        // A 4 x 2 frame gives 8 luma bytes and two 2 x 2 blocks of one U,V pair each, 12 bytes;
        // only the first block's pair is checked.
        ASSERT_EQ(nv12.size(), 12U) << c.name;
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(nv12[i], c.y) << c.name;
        EXPECT_EQ(nv12[8], c.u) << c.name;
        EXPECT_EQ(nv12[9], c.v) << c.name;
    }
}

// Every pixel and 2 x 2 block follows the integer formulas, whatever the width (the eight-pixel
// steps and the pixels after them) and for every extreme of each channel.
TEST(ScalarNv12, EveryWidthFollowsTheFormulas) {
    const auto luma = [](int b, int g, int r) {
        return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
    };
    const auto u = [](int b, int g, int r) {
        return ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
    };
    const auto v = [](int b, int g, int r) {
        return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    };
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        // A linear congruential step; the top 8 bits of the new state become the sample.
        seed = seed * 1664525U + 1013904223U;
        const std::uint32_t bits = seed >> 24;
        // A third of the samples at the ends of the range, where the sums peak.
        return static_cast<std::uint8_t>(bits < 48 ? 0 : bits > 208 ? 255 : bits);
    };
    // Widths below, at and past multiples of eight, up to 1922, which is 240 steps of eight plus
    // two.
    for (const std::uint32_t width : {2U, 6U, 8U, 10U, 16U, 22U, 64U, 1922U}) {
        constexpr std::uint32_t height = 6;
        std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
        for (auto& sample : pixels) sample = next();
        std::vector<std::uint8_t> nv12;
        ASSERT_TRUE(ConvertBgraToNv12(frame_of(width, height, pixels), width, height, nv12));
        // Mismatches are counted instead of asserted one by one, so a failing width yields one
        // message.
        int wrong = 0;
        for (std::uint32_t y = 0; y < height; y += 2) {
            for (std::uint32_t x = 0; x < width; x += 2) {
                int u_sum = 0;
                int v_sum = 0;
                for (std::uint32_t dy = 0; dy < 2; ++dy) {
                    for (std::uint32_t dx = 0; dx < 2; ++dx) {
                        const std::uint8_t* p = &pixels[((y + dy) * width + x + dx) * 4];
                        wrong += nv12[(y + dy) * width + x + dx] != luma(p[0], p[1], p[2]);
                        u_sum += u(p[0], p[1], p[2]);
                        v_sum += v(p[0], p[1], p[2]);
                    }
                }
                // Chroma row y/2 starts after the width*height luma bytes; within it the block at
                // x holds U at x and V at x+1.
                const std::size_t chroma = std::size_t{width} * height + y / 2 * width + x;
                // Chroma is each pixel's own U and V averaged over the block; the per-pixel values
                // are non-negative, so the integer division by 4 is the floor of the mean.
                wrong += nv12[chroma] != u_sum / 4;
                wrong += nv12[chroma + 1] != v_sum / 4;
            }
        }
        EXPECT_EQ(wrong, 0) << width;
    }
}

TEST(ScalarNv12, ChromaIsTheFloorOfTheBlockMean) {
    BgraFrame frame = solid(2, 2, 0, 0, 0);
    // Byte 2 of a BGRA pixel is R.
    frame.pixels[2] = 255;  // the top-left pixel red
    std::vector<std::uint8_t> nv12;
    ASSERT_TRUE(ConvertBgraToNv12(frame, 2, 2, nv12));
    EXPECT_EQ(nv12[0], 82);
    EXPECT_EQ(nv12[1], 16);
    // Worked: (90 + 3*128)/4 = 474/4 = 118 for U, and (240 + 3*128)/4 = 624/4 = 156 for V, at
    // bytes 4 and 5 after the four luma bytes.
    EXPECT_EQ(nv12[4], (90 + 128 + 128 + 128) / 4);
    EXPECT_EQ(nv12[5], (240 + 128 + 128 + 128) / 4);
}

TEST(ScalarNv12, PaddedRowsAreReadByStride) {
    BgraFrame frame = solid(2, 2, 255, 255, 255);
    // Rows of 12 bytes, the last 4 of each row black padding that must not be read as pixels.
    std::vector<std::uint8_t> padded(24, 0);
    for (int row = 0; row < 2; ++row) {
        // Row r's 8 pixel bytes land at 12*r, leaving bytes 8 to 11 of each row zero.
        std::copy_n(frame.pixels.begin() + row * 8, 8, padded.begin() + row * 12);
    }
    std::vector<std::uint8_t> nv12;
    ASSERT_TRUE(ConvertBgraToNv12(frame_of(2, 2, padded, 12), 2, 2, nv12));
    // Reading row 1 from byte 8, as tight rows would, would meet the zero padding and give luma 16
    // instead of 235.
    EXPECT_EQ(nv12, (std::vector<std::uint8_t>{235, 235, 235, 235, 128, 128}));
}

TEST(ScalarNv12, RefusesFramesThatDoNotFit) {
    struct Case {
        const char* name;
        BgraFrame frame;
        std::uint32_t width;
        std::uint32_t height;
    };
    BgraFrame short_pixels = solid(4, 4, 1, 2, 3);
    short_pixels.pixels.pop_back();
    BgraFrame short_stride = solid(4, 4, 1, 2, 3);
    // 15 is one byte under the 16 bytes that four pixels need.
    short_stride.stride = 15;
    // Each case fails alone: a zero or odd dimension, a requested size other than the frame's,
    // pixels one byte short of 64, or a stride under width * 4.
    const Case cases[] = {
        {"zero width", solid(4, 4, 0, 0, 0), 0, 4}, {"odd width", solid(3, 4, 0, 0, 0), 3, 4},
        {"odd height", solid(4, 3, 0, 0, 0), 4, 3}, {"other size", solid(4, 4, 0, 0, 0), 6, 4},
        {"short pixels", short_pixels, 4, 4},       {"stride one byte short", short_stride, 4, 4}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> nv12;
        EXPECT_FALSE(ConvertBgraToNv12(c.frame, c.width, c.height, nv12)) << c.name;
    }
}

// A row range writes exactly its rows and their chroma row, bit-exact with the whole-frame
// conversion; odd, reversed or too long ranges are refused.
TEST(ScalarNv12, RowRangeConvertsOnlyThoseRows) {
    constexpr std::uint32_t width = 4;
    constexpr std::uint32_t height = 6;
    const BgraFrame frame =
        frame_of(width, height, test_support::make_moving_square_bgra(width, height, 1, 1));
    std::vector<std::uint8_t> whole;
    ASSERT_TRUE(ConvertBgraToNv12(frame, width, height, whole));
    // The value 7 marks bytes the row-range call must leave untouched.
    std::vector<std::uint8_t> part(whole.size(), 7);
    // Luma pointer and stride, then chroma pointer and stride, both strides width bytes here.
    const Nv12Planes planes{part.data(), width, part.data() + width * height, width};
    // Rows 2 and 3 of 6, whose chroma is chroma row 1.
    ASSERT_TRUE(ConvertBgraRowsToNv12(frame, width, height, 2, 4, planes));
    for (std::size_t i = 0; i < part.size(); ++i) {
        // Worked for 4 x 6: luma bytes 8 to 15, and chroma bytes 24+4 to 24+7, that is 28 to 31.
        const bool in_range = (i >= 2 * width && i < 4 * width) ||
                              (i >= width * height + width && i < width * height + 2 * width);
        EXPECT_EQ(part[i], in_range ? whole[i] : 7) << i;
    }
    // Refused: an odd first row, an odd end, a first row after the end, and an end past the 6-row
    // height.
    for (const auto& [first, end] :
         {std::pair{1U, 4U}, std::pair{2U, 3U}, std::pair{4U, 2U}, std::pair{4U, 8U}}) {
        EXPECT_FALSE(ConvertBgraRowsToNv12(frame, width, height, first, end, planes))
            << first << "-" << end;
    }
}

// Every pixel's colour differs from its neighbours': chroma averaged per 2 x 2 block must not
// come from colours averaged first.
std::vector<std::uint8_t> noise_bgra(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t state = 12345;
    for (auto& byte : pixels) {
        // Each byte is bits 16 to 23 of a linear congruential state, so neighbouring pixels differ
        // unpredictably.
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return pixels;
}

// The video processor stays within 2 of the scalar result on a desktop-like picture, the colour
// bars and noise, both planes.
TEST(VideoProcessorNv12, AgreesWithTheScalarPath) {
    constexpr std::uint32_t width = 64;
    constexpr std::uint32_t height = 32;
    auto converter = VideoProcessorMftConverter::Create({width, height, 30, 1000, 1000}, nullptr);
    ASSERT_NE(converter, nullptr);
    for (const auto& pixels :
         {test_support::make_moving_square_bgra(width, height, 3, 5),
          test_support::make_bars_bgra(width, height), noise_bgra(width, height)}) {
        const BgraFrame frame = frame_of(width, height, pixels);
        std::vector<std::uint8_t> expected;
        ASSERT_TRUE(ConvertBgraToNv12(frame, width, height, expected));
        std::vector<std::uint8_t> actual(expected.size(), 0);
        const Nv12Planes planes{actual.data(), width, actual.data() + width * height, width};
        // Convert returns 0 on success and a negative value on failure, writing a message through
        // the error pointer when one is given.
        ASSERT_EQ(converter->Convert(frame, planes, nullptr), 0);
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The worst absolute difference over luma and chroma bytes alike.
            worst = std::max(worst, std::abs(int(expected[i]) - int(actual[i])));
        }
        EXPECT_LE(worst, 2);
    }
    BgraFrame wrong = solid(width, height, 0, 0, 0);
    // 255 bytes per row, one short of 64 pixels.
    wrong.stride = width * 4 - 1;
    std::vector<std::uint8_t> out(width * height * 3 / 2);
    std::string error;
    EXPECT_LT(
        converter->Convert(wrong, {out.data(), width, out.data() + width * height, width}, &error),
        0);
    // The failure is reported while building the BGRA input sample.
    EXPECT_NE(error.find("Create video processor BGRA sample failed with AVERROR"),
              std::string::npos);
}

}  // namespace
}  // namespace brenmarlow::client
