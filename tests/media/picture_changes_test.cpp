// Changed bands between decoded pictures, converting only those bands into a buffer that holds an
// older picture, and the decoder handing out reused buffers that hold exactly what fresh ones do.

#include "media/picture_changes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "media/decoder_facade.h"
#include "media/decoder_picture_convert.h"
#include "media/picture_workers.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;
using test_support::EncodedAccessUnit;
using test_support::TestVideoEncoder;

// A planar 4:2:0 picture with padded rows, as decoders hand them out.
struct Planes {
    Planes(std::uint32_t w, std::uint32_t h, std::uint32_t seed)
        : width(w),
          height(h),
          y(std::size_t{w + 16} * h),
          u(std::size_t{w / 2 + 8} * (h / 2)),
          v(u.size()) {
        std::mt19937 random(seed);
        for (auto* plane : {&y, &u, &v}) {
            for (auto& sample : *plane) sample = static_cast<std::uint8_t>(random());
        }
    }
    std::uint8_t& luma(std::uint32_t x, std::uint32_t row) {
        return y[std::size_t{row} * (width + 16) + x];
    }
    std::uint8_t& chroma(int plane, std::uint32_t x, std::uint32_t row) {
        return (plane == 1 ? u : v)[std::size_t{row} * (width / 2 + 8) + x];
    }
    void view(const std::uint8_t* planes[3], int pitches[3]) const {
        planes[0] = y.data();
        planes[1] = u.data();
        planes[2] = v.data();
        pitches[0] = static_cast<int>(width + 16);
        pitches[1] = pitches[2] = static_cast<int>(width / 2 + 8);
    }

    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> y, u, v;
};

PictureBands compare(const Planes& now, const Planes& before) {
    const std::uint8_t* planes[3];
    int pitches[3];
    const std::uint8_t* previous[3];
    int previous_pitches[3];
    now.view(planes, pitches);
    before.view(previous, previous_pitches);
    PictureBands bands = PictureBands::nothing(now.height);
    compare_yuv420_band_range(planes, pitches, previous, previous_pitches, now.width, now.height, 0,
                              static_cast<std::uint32_t>(bands.spans.size()), bands);
    return bands;
}

TEST(PictureChanges, BandsNameEveryDifferenceNarrowedToItsChunks) {
    // 40x40: bands of rows 0-15, 16-31 and a short one of 32-39; chunks of columns 0-15, 16-31 and
    // 32-39 (the last clipped to the picture).
    struct Touch {
        int plane;  // 0 luma, 1 U, 2 V
        std::uint32_t x, y;
    };
    struct Case {
        std::vector<Touch> touches;
        std::vector<BandSpan> expected;
    };
    const Case cases[] = {
        {{}, {{}, {}, {}}},
        {{{0, 0, 0}}, {{0, 16}, {}, {}}},
        {{{0, 17, 15}, {0, 39, 3}}, {{16, 40}, {}, {}}},
        {{{0, 5, 16}, {0, 39, 39}}, {{}, {0, 16}, {32, 40}}},
        {{{1, 8, 8}}, {{}, {16, 32}, {}}},    // chroma row 8 is luma rows 16-17
        {{{2, 19, 19}}, {{}, {}, {32, 40}}},  // the last chroma sample of the short band
        {{{1, 0, 7}, {0, 33, 10}}, {{0, 40}, {}, {}}},
    };
    const Planes before(40, 40, 1);
    for (const Case& test : cases) {
        Planes now = before;
        for (const Touch& touch : test.touches) {
            auto& sample = touch.plane == 0 ? now.luma(touch.x, touch.y)
                                            : now.chroma(touch.plane, touch.x, touch.y);
            sample = static_cast<std::uint8_t>(sample + 1);
        }
        // What lies past the picture's width in a padded row is no change.
        now.y[40] ^= 1;
        now.u[20] ^= 1;
        const PictureBands bands = compare(now, before);
        EXPECT_FALSE(bands.everything);
        EXPECT_EQ(bands.spans, test.expected) << test.touches.size() << " touches";
    }
}

TEST(PictureChanges, MergingAddsSpansAndUnknownMeansEverything) {
    PictureBands bands = PictureBands::nothing(40);
    PictureBands more = PictureBands::nothing(40);
    bands.spans[0] = {16, 32};
    more.spans[0] = {0, 16};
    more.spans[2] = {32, 40};
    bands.merge(more);
    EXPECT_EQ(bands.spans, (std::vector<BandSpan>{{0, 32}, {}, {32, 40}}));
    EXPECT_EQ(bands.changed_bands(), 2U);
    bands.merge(PictureBands{});
    EXPECT_TRUE(bands.everything);
    EXPECT_TRUE(bands.spans.empty());
}

// A buffer holding an older picture, brought up to date band by band, equals a whole conversion,
// the short last band included; a buffer of another size is converted whole.
TEST(PictureChanges, ConvertingChangedBandsGivesTheWholeConversion) {
    constexpr std::uint32_t width = 96;
    constexpr std::uint32_t height = 72;
    const Planes older(width, height, 2);
    const std::uint8_t* planes[3];
    int pitches[3];
    const std::vector<std::vector<std::uint32_t>> changed_rows{{}, {3}, {20, 70}, {0, 40, 64}};
    for (const auto& rows : changed_rows) {
        Planes newer = older;
        for (const std::uint32_t row : rows) {
            newer.luma(width - 1, row) ^= 0x55;
            newer.chroma(2, 0, row / 2) ^= 0x33;
        }
        Yuv420ToBgraConverter converter;
        PixelBuffer updated;
        older.view(planes, pitches);
        ASSERT_TRUE(converter.convert(planes, pitches, width, height, updated));
        newer.view(planes, pitches);
        const PictureBands bands = compare(newer, older);
        ASSERT_EQ(bands.changed_bands(), rows.size());
        ASSERT_TRUE(converter.convert_bands(planes, pitches, width, height, bands, updated));
        PixelBuffer whole;
        ASSERT_TRUE(converter.convert(planes, pitches, width, height, whole));
        EXPECT_TRUE(updated == whole) << rows.size() << " changed rows";

        PixelBuffer other_size(16);
        ASSERT_TRUE(converter.convert_bands(planes, pitches, width, height, bands, other_size));
        EXPECT_TRUE(other_size == whole);
    }
}

// A square moving down and right, so that the bands that change differ from picture to picture.
std::vector<std::uint8_t> diagonal_square(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t frame) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    const std::uint32_t left = frame * 12 % (width - 40);
    const std::uint32_t top = frame * 9 % (height - 40);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool inside = x >= left && x < left + 40 && y >= top && y < top + 40;
            std::uint8_t* pixel = &pixels[(std::size_t{y} * width + x) * 4];
            pixel[0] = inside ? 40 : static_cast<std::uint8_t>(90 + y / 4);
            pixel[1] = inside ? 220 : 80;
            pixel[2] = inside ? 90 : static_cast<std::uint8_t>(60 + x / 8);
            pixel[3] = 255;
        }
    }
    return pixels;
}

// Many bands shared out over workers, each with its own scaler contexts, give the whole
// conversion too, however many of them changed.
TEST(PictureChanges, BandsSharedOutOverWorkersGiveTheWholeConversion) {
    constexpr std::uint32_t width = 64;
    constexpr std::uint32_t height = 600;  // 37 full bands and a short one
    PictureWorkers workers(3, "test-convert");
    const Planes older(width, height, 3);
    const std::uint8_t* planes[3];
    int pitches[3];
    for (const std::uint32_t every : {1U, 2U, 5U}) {
        Planes newer = older;
        for (std::uint32_t row = 0; row < height; row += every * PictureBands::band_rows) {
            newer.luma(row % width, row) ^= 0x41;
        }
        Yuv420ToBgraConverter converter;
        PixelBuffer updated;
        older.view(planes, pitches);
        ASSERT_TRUE(converter.convert(planes, pitches, width, height, updated));
        newer.view(planes, pitches);
        ASSERT_TRUE(converter.convert_bands(planes, pitches, width, height, compare(newer, older),
                                            updated, &workers));
        PixelBuffer whole;
        ASSERT_TRUE(converter.convert(planes, pitches, width, height, whole));
        EXPECT_TRUE(updated == whole) << "every " << every << " bands";

        PixelBuffer unknown;
        ASSERT_TRUE(converter.convert_bands(planes, pitches, width, height, PictureBands{}, unknown,
                                            &workers));
        EXPECT_TRUE(unknown == whole) << "every " << every << " bands";
    }
}

// Pictures as a window holds them: the newest two kept, older ones given back; every few pictures
// one is decoded without being shown.
TEST(PictureChanges, ReusedBuffersHoldWhatFreshOnesHoldAndChangesCoverEveryDifference) {
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 192;
    TestVideoEncoder encoder("libx264", width, height);
    std::string error;
    auto reusing = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    auto fresh = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    ASSERT_TRUE(reusing && fresh) << error;
    std::deque<H264DecodeResult> held;
    std::set<const std::uint8_t*> given_back;
    int reused = 0;
    int compared = 0;
    std::uint64_t last_serial = 0;
    for (std::uint32_t frame = 0; frame < 24; ++frame) {
        const EncodedAccessUnit unit = encoder.encode(diagonal_square(width, height, frame));
        const bool render = frame % 7 != 3;
        H264DecodeResult result =
            reusing->Decode(unit.bytes, unit.keyframe, frame + 1, render, &error);
        const H264DecodeResult expected =
            fresh->Decode(unit.bytes, unit.keyframe, frame + 1, render, &error);
        ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
        if (!render) continue;
        ASSERT_NE(result.origin.pool, nullptr);
        ASSERT_GT(result.origin.serial, last_serial);
        reused += given_back.count(result.pixels.data()) != 0 ? 1 : 0;
        ASSERT_TRUE(result.pixels == expected.pixels) << "frame " << frame;

        // Every pixel that differs from the picture just before lies in a changed band's span.
        if (!held.empty() && held.back().origin.serial + 1 == result.origin.serial &&
            !result.origin.changes.everything) {
            ++compared;
            const PictureBands& bands = result.origin.changes;
            const PixelBuffer& before = held.back().pixels;
            for (std::uint32_t y = 0; y < height; ++y) {
                const BandSpan span = bands.spans[y / PictureBands::band_rows];
                for (std::uint32_t x = 0; x < width; ++x) {
                    const std::size_t at = (std::size_t{y} * width + x) * 4;
                    if (std::memcmp(&before[at], &result.pixels[at], 4) != 0) {
                        ASSERT_TRUE(x >= span.left && x < span.right)
                            << "frame " << frame << " pixel " << x << "," << y;
                    }
                }
            }
        }
        last_serial = result.origin.serial;
        held.push_back(std::move(result));
        if (held.size() > 2) {
            H264DecodeResult& oldest = held.front();
            given_back.insert(oldest.pixels.data());
            oldest.origin.pool->give_back(std::move(oldest.pixels), oldest.origin.serial);
            held.pop_front();
        }
    }
    EXPECT_GE(reused, 10);
    EXPECT_GE(compared, 10);
}

}  // namespace
}  // namespace brenmarlow::client
