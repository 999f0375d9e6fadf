#pragma once
// Test pictures of a desktop, and streams encoded as a host encodes them: the host's encoder
// facade and backend order, with the host's default bitrate and key-frame interval. Benchmarks
// and quality tests use them so their figures hold for what hosts really send.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/encode/video_encoder.h"
#include "stream/client_options.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::test_support {

// A still desktop: a tinted background, a task bar and a flat window of text-like lines; a
// 640x400 window (at 160,200 on a 1920x1080 picture) scrolls its text every frame. BGRA.
inline std::vector<std::uint8_t> make_desktop_bgra(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t frame) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            std::uint8_t b = static_cast<std::uint8_t>(90 + y * 60 / height);
            std::uint8_t g = 70;
            std::uint8_t r = 40;
            const bool taskbar = y >= height - 40;
            const bool still_window = x > width / 2 && x < width - 120 && y > 120 && y < 700;
            const bool live_window = x >= 160 && x < 800 && y >= 200 && y < 600;
            if (taskbar) {
                b = g = r = 30;
            } else if (still_window) {
                const bool text = (y / 14) % 2 == 0 && (x / 7) % 5 != 0 && y % 14 < 9;
                b = g = r = text ? 40 : 235;
            } else if (live_window) {
                const std::uint32_t shift = frame * 6;
                const bool text = ((y + shift) / 14) % 2 == 0 && ((x + frame) / 7) % 5 != 0 &&
                                  (y + shift) % 14 < 9;
                b = text ? 30 : 245;
                g = text ? 30 : static_cast<std::uint8_t>(240 - (frame % 20));
                r = text ? 30 : 240;
            }
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
    return pixels;
}

// H.264 as a host with default settings sends it: key frames on the host's own interval.
// Not thread-safe.
class HostLikeEncoder {
  public:
    HostLikeEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps)
        : width_(width), height_(height), fps_(fps) {
        const client::ClientOptions defaults;
        options_ = client::H264EncoderOptions{
            width, height, fps,
            client::EffectiveEncoderBitrateKbps(
                protocol::VideoCodec::h264,
                static_cast<std::uint32_t>(defaults.video_bitrate_kbps)),
            static_cast<std::uint32_t>(defaults.video_keyframe_interval_ms)};
        std::string error;
        encoder_ = client::MediaFoundationH264Encoder::Create(protocol::VideoCodec::h264, options_,
                                                              &error);
        if (!encoder_) throw std::runtime_error("host encoder unavailable: " + error);
    }

    const client::H264EncoderOptions& options() const { return options_; }

    EncodedAccessUnit encode(std::vector<std::uint8_t> bgra) {
        client::BgraFrame frame;
        frame.bounds = {0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_),
                        true};
        frame.stride = width_ * 4;
        frame.pixels = std::move(bgra);
        const std::uint64_t timestamp = 1000 + frames_ * 1000 / fps_;
        std::string error;
        client::H264EncodeResult result =
            encoder_->EncodeBgraFrame(frame, timestamp, frames_ == 0, &error);
        ++frames_;
        if (result.status == client::H264EncodeStatus::need_more_input) {
            result = encoder_->PollOutput(&error);
        }
        if (result.status != client::H264EncodeStatus::encoded || result.frame.bytes.empty()) {
            throw std::runtime_error("host encoder gave no access unit: " + error);
        }
        return EncodedAccessUnit{std::move(result.frame.bytes), result.frame.keyframe};
    }

  private:
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t fps_;
    std::uint64_t frames_ = 0;
    client::H264EncoderOptions options_;
    std::unique_ptr<client::MediaFoundationH264Encoder> encoder_;
};

}  // namespace brenmarlow::test_support
