#include "client/encode/screen_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "client/encode/video_encoder.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

// A picture costs c x 2^((30 - qp)/6) bits, c apart for key frames and the others.
struct Content {
    double key_bits_at_30;
    double picture_bits_at_30;
};

struct Spent {
    double bits = 0;
    int last_key_qp = 0;
    int last_picture_qp = 0;
};

// Encodes `seconds` of `content` at 60 fps, a key frame every 60 pictures.
Spent simulate(ScreenRateControl& rate, const Content& content, double seconds,
               std::uint32_t& picture) {
    Spent spent;
    const int count = static_cast<int>(seconds * 60);
    for (int i = 0; i < count; ++i, ++picture) {
        const bool key = picture % 60 == 0;
        const int qp = rate.next_qp(key, static_cast<std::uint64_t>(picture) * 1000 / 60);
        EXPECT_GE(qp, ScreenRateControl::min_qp);
        EXPECT_LE(qp, ScreenRateControl::max_qp);
        const double at_30 = key ? content.key_bits_at_30 : content.picture_bits_at_30;
        const double bits = at_30 * std::exp2((30.0 - qp) / 6);
        rate.encoded(key, qp, static_cast<std::size_t>(bits / 8));
        spent.bits += bits;
        (key ? spent.last_key_qp : spent.last_picture_qp) = qp;
    }
    return spent;
}

// Whatever the content, once settled each second spends the bitrate (within 10 %), unless even
// the finest quantiser spends less; a change of content is caught up within two seconds.
TEST(ScreenRateControl, SpendsTheBitrateOnEveryKindOfContent) {
    constexpr double bitrate = 1500000;
    const Content desktop{2.0e6, 8.0e3};  // a detailed still screen with a small change
    const Content video{1.2e6, 1.0e5};    // every picture changes
    const Content blank{2.0e3, 1.0e2};    // too little to spend the bitrate on
    struct Case {
        const char* name;
        Content content;
        bool spends_all;
    };
    const Case cases[] = {
        {"desktop", desktop, true}, {"video", video, true}, {"blank", blank, false}};
    for (const Case& test : cases) {
        ScreenRateControl rate(1500, 60, 60);
        std::uint32_t picture = 0;
        simulate(rate, test.content, 3, picture);
        const Spent settled = simulate(rate, test.content, 4, picture);
        const double per_second = settled.bits / 4;
        if (test.spends_all) {
            EXPECT_NEAR(per_second / bitrate, 1.0, 0.1) << test.name;
            EXPECT_LT(settled.last_key_qp, settled.last_picture_qp + 1) << test.name;
        } else {
            EXPECT_LT(per_second, bitrate) << test.name;
            EXPECT_EQ(settled.last_picture_qp, ScreenRateControl::min_qp) << test.name;
        }
    }

    // A desktop that starts playing a video, and stops again.
    ScreenRateControl rate(1500, 60, 60);
    std::uint32_t picture = 0;
    simulate(rate, desktop, 3, picture);
    simulate(rate, video, 2, picture);
    EXPECT_NEAR(simulate(rate, video, 3, picture).bits / 3 / bitrate, 1.0, 0.15);
    simulate(rate, desktop, 2, picture);
    EXPECT_NEAR(simulate(rate, desktop, 3, picture).bits / 3 / bitrate, 1.0, 0.15);
}

// A still screen sends nothing for a while: the saving it may spend afterwards is bounded, and
// time going backwards pays nothing.
TEST(ScreenRateControl, AStillScreenBanksAtMostAQuarterSecond) {
    ScreenRateControl rate(1000, 30, 30);
    EXPECT_EQ(rate.next_qp(true, 1000), ScreenRateControl::first_qp);
    rate.encoded(true, ScreenRateControl::first_qp, 10000);
    rate.next_qp(false, 61000);
    EXPECT_DOUBLE_EQ(rate.debt_bits(), -250000);
    rate.next_qp(false, 50000);
    rate.next_qp(false, 50500);
    EXPECT_DOUBLE_EQ(rate.debt_bits(), -250000);
}

// Through the encoder, pictures that change all over (a key frame a second) spend about the
// bitrate; scrolling text too rich for the coarsest quantiser of our own is handed to libx264's
// average-bitrate mode, which holds the bitrate again.
TEST(ScreenRateControl, TheSoftwareEncoderKeepsItsBitrate) {
    struct Case {
        std::uint32_t width, height;
        std::uint32_t kbps;
        int noise;     // amplitude of the noise over the moving square
        int seconds;   // at 30 fps
        int measured;  // the last seconds, whose rate is checked
        double tolerance;
    };
    const Case cases[] = {{320, 192, 300, 48, 4, 3, 0.2},
                          {320, 192, 1200, 48, 4, 3, 0.2},
                          {640, 384, 128, -1, 8, 2, 0.35}};
    std::mt19937 random(7);
    for (const Case& test : cases) {
        const std::uint32_t width = test.width;
        const std::uint32_t height = test.height;
        std::string error;
        auto encoder = MediaFoundationH264Encoder::Create(
            protocol::VideoCodec::h264, {width, height, 30, test.kbps, 1000}, &error);
        ASSERT_NE(encoder, nullptr) << error;
        std::size_t bytes = 0;
        int keyframes = 0;
        const int pictures = test.seconds * 30;
        for (int index = 0; index < pictures; ++index) {
            auto pixels = test_support::make_moving_square_bgra(
                width, height, static_cast<std::uint32_t>(index), 5);
            if (test.noise < 0) {
                // Lines of "glyphs" moving up 4 rows a picture: dear even at the coarsest
                // quantiser.
                const auto shift = static_cast<std::uint32_t>(index) * 4;
                for (std::uint32_t y = 0; y < height; ++y) {
                    for (std::uint32_t x = 0; x < width; ++x) {
                        const std::uint32_t line = (y + shift) / 12;
                        const bool ink = (y + shift) % 12 < 8 && (x * 7 + line * 13) % 11 < 5;
                        std::memset(&pixels[(std::size_t{y} * width + x) * 4], ink ? 20 : 235, 3);
                    }
                }
            }
            for (std::size_t i = 0; test.noise > 0 && i < pixels.size(); i += 4) {
                const auto noise =
                    static_cast<int>(random() % static_cast<unsigned>(test.noise + 1));
                pixels[i] = static_cast<std::uint8_t>((pixels[i] + noise) / 2);
                pixels[i + 1] = static_cast<std::uint8_t>((pixels[i + 1] + noise) / 2);
            }
            BgraFrame frame;
            frame.bounds = {0, 0, static_cast<std::int32_t>(width),
                            static_cast<std::int32_t>(height), true};
            frame.stride = width * 4;
            frame.pixels = std::move(pixels);
            const auto result = encoder->EncodeBgraFrame(
                frame, 1000 + static_cast<std::uint64_t>(index) * 33, false, &error);
            ASSERT_EQ(result.status, H264EncodeStatus::encoded) << error;
            if (index >= pictures - test.measured * 30) bytes += result.frame.bytes.size();
            keyframes += result.frame.keyframe ? 1 : 0;
        }
        EXPECT_EQ(keyframes, test.seconds) << test.kbps;  // one a second
        const double spent = static_cast<double>(bytes) * 8 / test.measured / 1000;
        EXPECT_NEAR(spent / test.kbps, 1.0, test.tolerance)
            << test.kbps << " kbps asked, " << spent << " spent";
    }
}

}  // namespace
}  // namespace brenmarlow::client
