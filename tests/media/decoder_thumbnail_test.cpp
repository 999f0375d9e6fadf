// Thumbnail decoding: when the decoder leaves out the deblocking filter, and how far the
// pictures it makes stray from those of a full decode on a stream as a host sends it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "media/decoder_facade.h"
#include "media/decoder_picture_convert.h"
#include "media/decoder_transform.h"
#include "tests/support/host_like_stream.h"

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;

// Hands out a 1x1 picture and records the deblocking choice it was given last.
class FilterRecordingBackend final : public H264DecoderBackend {
  public:
    explicit FilterRecordingBackend(std::shared_ptr<std::atomic<int>> skip) : skip_(skip) {}
    bool Initialize(std::string*) override { return true; }
    H264DecodeResult Decode(std::span<const std::uint8_t>, bool, std::uint64_t timestamp, bool,
                            std::string*) override {
        DecoderOutputImage image;
        image.width = image.height = 1;
        image.stride = 4;
        image.timestamp = timestamp;
        return decoded_result(std::move(image));
    }
    std::string_view BackendName() const override { return "software"; }
    void SetSkipLoopFilter(bool skip) override { skip_->store(skip ? 1 : 0); }

  private:
    std::shared_ptr<std::atomic<int>> skip_;
};

TEST(ThumbnailDecoding, SkipsDeblockingOnlyForThumbnailsShownAtAQuarterOrLess) {
    struct Step {
        bool allowed;
        std::uint32_t box_width;
        std::uint32_t box_height;
        int skip;  // -1: never told
    };
    // One decoder of 1920x1080 through a sequence of settings, as a tile and a window would.
    const Step steps[] = {
        {false, 75, 184, -1},  // a viewer window keeps the full decode, however small
        {true, 75, 184, 1},    // a wall tile
        {true, 480, 270, 1},   // exactly a quarter each way
        {true, 481, 271, 0},   // just larger
        {true, 0, 0, 0},       // no box: full size
        {true, 1920, 600, 0},  // a window of half the screen
        {true, 160, 90, 1},   {false, 160, 90, 0},  // switched off again
    };
    auto skip = std::make_shared<std::atomic<int>>(-1);
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(
        VideoCodec::h264, 1920, 1080,
        [skip](std::uint32_t, std::uint32_t) {
            return std::make_unique<FilterRecordingBackend>(skip);
        },
        &error);
    ASSERT_NE(decoder, nullptr) << error;
    const std::uint8_t byte = 0;
    std::uint64_t timestamp = 1;
    for (const Step& step : steps) {
        decoder->SetThumbnailDecoding(step.allowed);
        decoder->SetOutputBox(step.box_width, step.box_height);
        ASSERT_EQ(decoder->Decode({&byte, 1}, true, timestamp++, true, &error).status,
                  H264DecodeStatus::decoded);
        EXPECT_EQ(skip->load(), step.skip)
            << "allowed " << step.allowed << " box " << step.box_width << "x" << step.box_height;
    }
}

// Four key-frame intervals of a 1920x1080 desktop (its live window drifts more in later ones),
// as a host with libx264 sends it (no deblocking in the stream) or, at the same bitrate and
// interval, deblocked as hardware encoders send it.
std::vector<test_support::EncodedAccessUnit> desktop_intervals(bool deblocked) {
    constexpr std::uint32_t width = 1920;
    constexpr std::uint32_t height = 1080;
    constexpr std::uint32_t fps = 10;
    test_support::HostLikeEncoder host(width, height, fps);
    const std::uint32_t interval = host.options().keyframe_interval_ms * fps / 1000;
    test_support::TestVideoEncoder hardware_like("libx264", width, height, fps,
                                                 static_cast<int>(host.options().bitrate_kbps),
                                                 "deblock=0,0");
    std::vector<test_support::EncodedAccessUnit> units;
    for (std::uint32_t frame = 0; frame < 4 * interval; ++frame) {
        auto picture = test_support::make_desktop_bgra(width, height, frame);
        units.push_back(deblocked ? hardware_like.encode(picture, frame % interval == 0)
                                  : host.encode(std::move(picture)));
    }
    return units;
}

// Error left in a reference picture would carry into every later one until the next key frame,
// so whole intervals are compared, at the wall's tile size and at the largest thumbnail box.
TEST(ThumbnailDecoding, StaysWithin35DbOfAFullDecodeOverAKeyFrameInterval) {
    struct Box {
        std::uint32_t width;
        std::uint32_t height;
    };
    for (const bool deblocked : {false, true}) {
        const auto units = desktop_intervals(deblocked);
        for (std::size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(units[i].keyframe, i % (units.size() / 4) == 0) << "picture " << i;
        }
        for (const Box box : {Box{75, 184}, Box{480, 270}}) {
            std::string error;
            auto full = MediaFoundationH264Decoder::Create(VideoCodec::h264, 1920, 1080, &error);
            auto thumbnail =
                MediaFoundationH264Decoder::Create(VideoCodec::h264, 1920, 1080, &error);
            ASSERT_TRUE(full && thumbnail) << error;
            full->SetOutputBox(box.width, box.height);
            thumbnail->SetOutputBox(box.width, box.height);
            thumbnail->SetThumbnailDecoding(true);
            double worst = std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < units.size(); ++i) {
                const auto& unit = units[i];
                const H264DecodeResult expected =
                    full->Decode(unit.bytes, unit.keyframe, i + 1, true, &error);
                ASSERT_EQ(expected.status, H264DecodeStatus::decoded) << error;
                const H264DecodeResult actual =
                    thumbnail->Decode(unit.bytes, unit.keyframe, i + 1, true, &error);
                ASSERT_EQ(actual.status, H264DecodeStatus::decoded) << error;
                ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
                worst =
                    std::min(worst, test_support::luma_psnr_bgra(expected.pixels, actual.pixels));
            }
            std::printf("%s stream, box %ux%u: worst luma PSNR %.2f dB over %zu pictures\n",
                        deblocked ? "deblocked" : "host", box.width, box.height, worst,
                        units.size());
            EXPECT_GE(worst, 35.0) << (deblocked ? "deblocked" : "host") << " stream, box "
                                   << box.width << "x" << box.height;
        }
    }
}

// Averages a thumbnail's rows as the decoder reports them finished, as the backend does.
class RowsAheadRecorder final : public PictureRowsListener {
  public:
    void rows_final(const DecoderPicture& picture, std::uint32_t rows, bool first) override {
        ++reports;
        last_rows = rows;
        // A picture being decoded has its coded size (whole macroblocks); shown, it is cropped.
        converter.rows_final(picture.planes, picture.pitches,
                             picture.format == DecoderPicture::Format::nv12,
                             std::min(picture.width, width), std::min(picture.height, height),
                             output_width, output_height, rows, first);
    }

    Yuv420ToBgraConverter converter;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    int reports = 0;
    std::uint32_t last_rows = 0;
};

// Diagonal bands that move every picture, so that every row changes from one picture to the
// next and a row read before the decoder finished it shows.
std::vector<std::uint8_t> moving_pattern(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t frame) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 255);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>((x + 2 * y + 9 * frame) % 64 * 4);
            p[1] = static_cast<std::uint8_t>((3 * x + y + 5 * frame) % 128 * 2);
            p[2] = static_cast<std::uint8_t>((x / 8 + y / 8 + frame) % 2 * 200);
        }
    }
    return pixels;
}

// Rows the decoder calls finished must not change afterwards (deblocking runs a row behind):
// the thumbnail averaged from them equals the one averaged from the picture it hands out.
TEST(ThumbnailDecoding, RowsAveragedAsTheDecoderFinishesThemMatchThePictureItHandsOut) {
    constexpr std::uint32_t width = 640;
    constexpr std::uint32_t height = 360;
    for (const bool deblocked : {false, true}) {
        for (const bool skip_filter : {false, true}) {
            SCOPED_TRACE(testing::Message() << (deblocked ? "deblocked" : "no deblocking")
                                            << (skip_filter ? ", filter skipped" : ""));
            test_support::TestVideoEncoder encoder("libx264", width, height, 10, 800,
                                                   deblocked ? "deblock=0,0" : "no-deblock=1");
            std::string error;
            auto transform = OpenLibavSoftwareTransform(VideoCodec::h264, &error);
            ASSERT_NE(transform, nullptr) << error;
            RowsAheadRecorder ahead;
            ahead.width = width;
            ahead.height = height;
            ahead.output_width = 75;
            ahead.output_height = 42;
            transform->set_rows_listener(&ahead);
            transform->set_skip_loop_filter(skip_filter);
            for (std::uint32_t frame = 0; frame < 20; ++frame) {
                const auto unit =
                    encoder.encode(moving_pattern(width, height, frame), frame % 10 == 0);
                ahead.reports = 0;
                ahead.last_rows = 0;
                ASSERT_EQ(transform->send_packet(unit.bytes, frame + 1, unit.keyframe), 0);
                DecoderPicture picture;
                ASSERT_EQ(transform->receive_picture(picture), 0) << "picture " << frame;
                ASSERT_FALSE(picture.damaged);
                ASSERT_GT(ahead.reports, 1) << "picture " << frame;
                ASSERT_EQ(ahead.last_rows, height) << "picture " << frame;
                ASSERT_EQ(ahead.converter.rows_ahead(), 42U) << "picture " << frame;
                const bool nv12 = picture.format == DecoderPicture::Format::nv12;
                PixelBuffer from_rows;
                ASSERT_TRUE(ahead.converter.convert_scaled(picture.planes, picture.pitches, nv12,
                                                           width, height, 75, 42, from_rows));
                Yuv420ToBgraConverter whole;
                PixelBuffer expected;
                ASSERT_TRUE(whole.convert_scaled(picture.planes, picture.pitches, nv12, width,
                                                 height, 75, 42, expected));
                ASSERT_TRUE(from_rows == expected) << "picture " << frame;
            }
        }
    }
}

}  // namespace
}  // namespace brenmarlow::client
