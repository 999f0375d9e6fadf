/*
 * Tests the pure encoder rules: the bitrate adjustment for each codec, option ranges, when an
 * encoder must be rebuilt, when a keyframe is due, GOP length, and sample time conversion. Each
 * rule is checked at its edges with table cases, and the expected values below show the
 * arithmetic.
 */
#include "client/encode/encoder_types.h"

#include <gtest/gtest.h>

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;

TEST(EncoderRules, EffectiveBitrate) {
    // HEVC gets 70 percent of the requested rate: 1000 becomes 700.
    EXPECT_EQ(EffectiveEncoderBitrateKbps(VideoCodec::hevc, 1000), 700U);
    // 150 times 0.7 is 105, which is raised to the floor of 128; H.264 keeps 150 unchanged.
    EXPECT_EQ(EffectiveEncoderBitrateKbps(VideoCodec::hevc, 150), 128U);
    // 4294967295 times 0.7 is 3006477106.5, truncated, with no overflow at the top of the range.
    EXPECT_EQ(EffectiveEncoderBitrateKbps(VideoCodec::hevc, 4294967295U), 3006477106U);
    EXPECT_EQ(EffectiveEncoderBitrateKbps(VideoCodec::h264, 150), 150U);
}

TEST(EncoderRules, OptionsAtTheEdgesOfTheRange) {
    struct Case {
        VideoCodec codec;
        H264EncoderOptions options;
        bool valid;
    };
    // The cases expect 8192x4320 at 120 fps to pass and 8194 wide to fail; odd widths or heights,
    // 0 or 121 fps, a zero bitrate or interval, and JPEG are refused.
    const Case cases[] = {
        {VideoCodec::h264, {8192, 4320, 120, 5000, 1000}, true},
        {VideoCodec::hevc, {1920, 1080, 30, 5000, 2000}, true},
        {VideoCodec::h264, {8194, 4320, 30, 5000, 1000}, false},
        {VideoCodec::h264, {1921, 1080, 30, 5000, 1000}, false},
        {VideoCodec::h264, {1920, 1081, 30, 5000, 1000}, false},
        {VideoCodec::h264, {1920, 1080, 0, 5000, 1000}, false},
        {VideoCodec::h264, {1920, 1080, 121, 5000, 1000}, false},
        {VideoCodec::h264, {1920, 1080, 30, 0, 1000}, false},
        {VideoCodec::h264, {1920, 1080, 30, 5000, 0}, false},
        {VideoCodec::jpeg, {1920, 1080, 30, 5000, 1000}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncoderOptionsAreValid(c.codec, c.options), c.valid)
            << c.options.width << "x" << c.options.height << "@" << c.options.fps;
    }
}

TEST(EncoderRules, RebuildWhenAnythingDiffers) {
    const H264EncoderOptions base{1280, 720, 30, 5000, 2000};
    int device_a = 0;
    int device_b = 0;
    EXPECT_FALSE(EncoderNeedsRebuild(true, base, base));
    EXPECT_TRUE(EncoderNeedsRebuild(false, base, base));
    // A missing device on either side does not force a rebuild; two different devices do.
    EXPECT_FALSE(EncoderNeedsRebuild(true, base, base, &device_a, nullptr));
    EXPECT_FALSE(EncoderNeedsRebuild(true, base, base, &device_a, &device_a));
    EXPECT_TRUE(EncoderNeedsRebuild(true, base, base, &device_a, &device_b));
    for (int field = 0; field < 5; ++field) {
        H264EncoderOptions wanted = base;
        std::uint32_t* fields[] = {&wanted.width, &wanted.height, &wanted.fps, &wanted.bitrate_kbps,
                                   &wanted.keyframe_interval_ms};
        *fields[field] += 2;
        // Changing any one of the five fields by 2 must force a rebuild.
        EXPECT_TRUE(EncoderNeedsRebuild(true, base, wanted)) << "field " << field;
    }
}

TEST(EncoderRules, KeyframeScheduleIsDue) {
    KeyframeSchedule schedule{1000, false, 0};
    // With no keyframe recorded yet, one is due at once.
    EXPECT_TRUE(schedule.IsDue(0));
    schedule.has_last = true;
    schedule.last_keyframe_ms = 5000;
    EXPECT_FALSE(schedule.IsDue(5999));
    EXPECT_TRUE(schedule.IsDue(6000));
    EXPECT_TRUE(schedule.IsDue(4000));  // the clock went back
    schedule.interval_ms = 0;
    // An interval of 0 turns periodic keyframes off, once one has been recorded.
    EXPECT_FALSE(schedule.IsDue(100000));
    EXPECT_FALSE(schedule.IsDue(0));
}

TEST(EncoderRules, GopLength) {
    struct Case {
        std::uint32_t interval_ms;
        std::uint32_t fps;
        std::uint32_t frames;
    };
    // The frame count is interval times fps over 1000, taken up to a whole frame: 1500 ms at 25
    // fps is 37.5 and gives 38, and 100 ms at 1 fps is 0.1 and gives 1, never less than one.
    const Case cases[] = {{1000, 30, 30}, {100, 1, 1},     {100, 5, 1},
                          {1500, 25, 38}, {2000, 60, 120}, {1, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(EncoderGopLength(c.interval_ms, c.fps), c.frames)
            << c.interval_ms << " ms at " << c.fps << " fps";
    }
}

TEST(EncoderRules, SampleTimeSaturates) {
    // Times are multiplied by 10000: 5 gives 50000.
    EXPECT_EQ(EncoderSampleTime(5), 50000);
    // 922337203685477 times 10000 still fits in int64; one more would overflow and saturates at
    // INT64_MAX.
    EXPECT_EQ(EncoderSampleTime(922337203685477ULL), 9223372036854770000LL);
    EXPECT_EQ(EncoderSampleTime(922337203685478ULL), INT64_MAX);
    // Durations are 10,000,000 over fps, truncated: 30 gives 333333 and 60 gives 166666; 0 fps is
    // treated like 30.
    EXPECT_EQ(EncoderSampleDuration(30), 333333);
    EXPECT_EQ(EncoderSampleDuration(0), 333333);
    EXPECT_EQ(EncoderSampleDuration(60), 166666);
}

}  // namespace
}  // namespace brenmarlow::client
