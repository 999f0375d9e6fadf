/*
 * Builds known BGRA test pictures, encodes them into H.264 or HEVC access units, and scores
 * decoded pictures against their sources. The picture makers and the two metrics are free
 * functions that work on tightly packed BGRA buffers of width*height*4 bytes. TestVideoEncoder
 * owns one libavcodec context, one YUV420P frame, one packet and one swscale context; each encode
 * call converts a BGRA picture into that frame, sends it, and drains every packet the encoder
 * returns into one EncodedAccessUnit. The encoder is set up so that each picture yields its output
 * at once, and an encode call that yields nothing throws.
 */
#pragma once
// Known pictures and H.264/HEVC streams made from them at test time (libavcodec's libx264 and
// libx265, low-latency settings: one access unit per picture, no delay), and the block-mean and
// luma PSNR comparisons that judge a decoded picture against its source.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenmarlow::test_support {

// BGRA, alpha 255.
inline std::vector<std::uint8_t> make_bars_bgra(std::uint32_t width, std::uint32_t height) {
    // Eight bars in B, G, R order, left to right.
    static constexpr std::uint8_t colours[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0},
                                                   {0, 255, 0},     {255, 0, 255}, {0, 0, 255},
                                                   {255, 0, 0},     {0, 0, 0}};
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Maps x onto the bars 0..7. At width 640, x 100 gives 800/640 = 1, and x 639 gives
            // 5112/640 = 7, so the index never reaches 8.
            const std::size_t bar = static_cast<std::size_t>(x) * 8 / width;
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            pixel[0] = colours[bar][0];
            pixel[1] = colours[bar][1];
            pixel[2] = colours[bar][2];
            pixel[3] = 255;
        }
    }
    return pixels;
}

// A grey desktop-like background with a white square of side height/4 that moves by
// `step` pixels per frame.
inline std::vector<std::uint8_t> make_moving_square_bgra(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t frame,
                                                         std::uint32_t step = 8) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const std::uint32_t side = height / 4;
    // The square wraps back to the left edge. At 640x480 the side is 120, so frame 70 gives 560 %
    // 520 = 40. The width must be greater than the side, or the subtraction wraps and the modulo
    // may divide by zero.
    const std::uint32_t left = (frame * step) % (width - side);
    const std::uint32_t top = height / 3;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool inside = x >= left && x < left + side && y >= top && y < top + side;
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            // The background darkens downward from 60 to 99, and its blue channel gets 30 more.
            // The square is 240 in all three channels.
            const auto value = static_cast<std::uint8_t>(inside ? 240U : 60U + (y * 40) / height);
            pixel[0] = static_cast<std::uint8_t>(inside ? value : value + 30);
            pixel[1] = value;
            pixel[2] = value;
            pixel[3] = 255;
        }
    }
    return pixels;
}

// Largest difference of the means of each 16x16 block (per channel) between two BGRA pictures.
inline int max_block_mean_difference(std::span<const std::uint8_t> expected,
                                     std::span<const std::uint8_t> actual, std::uint32_t width,
                                     std::uint32_t height) {
    int worst = 0;
    for (std::uint32_t by = 0; by < height; by += 16) {
        for (std::uint32_t bx = 0; bx < width; bx += 16) {
            for (int channel = 0; channel < 3; ++channel) {
                long sum_expected = 0;
                long sum_actual = 0;
                long count = 0;
                // At the right and bottom edges the blocks are partial, but count is never zero
                // because the first pixel is always inside.
                for (std::uint32_t y = by; y < by + 16 && y < height; ++y) {
                    for (std::uint32_t x = bx; x < bx + 16 && x < width; ++x) {
                        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 +
                                               static_cast<std::size_t>(channel);
                        sum_expected += expected[at];
                        sum_actual += actual[at];
                        ++count;
                    }
                }
                // Truncating mean of the absolute sum difference. A sum difference of 500 over 256
                // pixels gives 1.
                const int difference =
                    static_cast<int>(std::labs(sum_expected - sum_actual) / count);
                worst = difference > worst ? difference : worst;
            }
        }
    }
    return worst;
}

// Luma (BT.601) PSNR in dB between two BGRA pictures of the same size; infinity when equal.
inline double luma_psnr_bgra(std::span<const std::uint8_t> expected,
                             std::span<const std::uint8_t> actual) {
    double squared = 0;
    // The pixel count comes from expected alone, so actual must be at least as long.
    const std::size_t pixels = expected.size() / 4;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = expected.data() + i * 4;
        const std::uint8_t* q = actual.data() + i * 4;
        // BGRA order puts red at index 2 and blue at index 0. If every pixel's luma is off by 1,
        // the MSE is 1 and the result is 10*log10(65025), about 48.1 dB.
        const double difference =
            0.299 * (p[2] - q[2]) + 0.587 * (p[1] - q[1]) + 0.114 * (p[0] - q[0]);
        squared += difference * difference;
    }
    if (squared == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(pixels)));
}

// The concatenated bytes of every packet one picture produced. keyframe is set if any of those
// packets carried the key flag.
struct EncodedAccessUnit {
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
};

// One encoder for tests and benchmarks. Not thread-safe.
class TestVideoEncoder {
  public:
    // encoder_name "libx264" or "libx265"; x264_params adds libx264 options ("a=b:c=d").
    TestVideoEncoder(const char* encoder_name, std::uint32_t width, std::uint32_t height,
                     int fps = 30, int bitrate_kbps = 4000, const char* x264_params = nullptr)
        : width_(width), height_(height) {
        const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
        if (codec == nullptr) {
            throw std::runtime_error(std::string("encoder missing: ") + encoder_name);
        }
        context_ = avcodec_alloc_context3(codec);
        context_->width = static_cast<int>(width);
        context_->height = static_cast<int>(height);
        context_->time_base = AVRational{1, fps};
        context_->framerate = AVRational{fps, 1};
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        // A very long GOP means keyframes do not come at a short fixed interval. They come from
        // the first frame or force_keyframe in encode.
        context_->gop_size = 100000;
        context_->max_b_frames = 0;
        context_->bit_rate = static_cast<std::int64_t>(bitrate_kbps) * 1000;
        context_->thread_count = 1;
        av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
        if (x264_params != nullptr) av_opt_set(context_->priv_data, "x264-params", x264_params, 0);
        if (std::string(encoder_name) == "libx265") {
            // repeat-headers=1 has x265 emit its parameter sets with every keyframe, so a stream
            // can be decoded from any keyframe.
            av_opt_set(context_->priv_data, "x265-params",
                       "log-level=none:frame-threads=1:pools=none:bframes=0:repeat-headers=1", 0);
        }
        if (avcodec_open2(context_, codec, nullptr) < 0) {
            // The destructor does not run when the constructor throws, so the context is freed
            // here.
            avcodec_free_context(&context_);
            throw std::runtime_error(std::string("cannot open encoder ") + encoder_name);
        }
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = context_->width;
        frame_->height = context_->height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
        // Source and destination are the same size, so point sampling only converts colour.
        scaler_ = sws_getContext(context_->width, context_->height, AV_PIX_FMT_BGRA,
                                 context_->width, context_->height, AV_PIX_FMT_YUV420P, SWS_POINT,
                                 nullptr, nullptr, nullptr);
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        // Converts full-range BGRA into limited-range BT.601 YUV. The zero brightness and the
        // 1<<16 contrast and saturation are the library's neutral 16.16 fixed-point settings.
        sws_setColorspaceDetails(scaler_, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    }
    TestVideoEncoder(const TestVideoEncoder&) = delete;
    TestVideoEncoder& operator=(const TestVideoEncoder&) = delete;
    ~TestVideoEncoder() {
        sws_freeContext(scaler_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    EncodedAccessUnit encode(const std::vector<std::uint8_t>& bgra, bool force_keyframe = false) {
        // The encoder may still hold the previous frame's buffer. This call makes the buffer ours
        // again before sws_scale overwrites it.
        av_frame_make_writable(frame_);
        const std::uint8_t* source[4] = {bgra.data(), nullptr, nullptr, nullptr};
        // Assumes rows packed at width*4 bytes, so bgra must hold width*height*4 bytes.
        const int source_pitch[4] = {static_cast<int>(width_ * 4), 0, 0, 0};
        sws_scale(scaler_, source, source_pitch, 0, static_cast<int>(height_), frame_->data,
                  frame_->linesize);
        frame_->pts = next_pts_++;
        frame_->pict_type =
            force_keyframe || frame_->pts == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context_, frame_) < 0) {
            throw std::runtime_error("encoder refused a frame");
        }
        EncodedAccessUnit unit;
        // Drains until the encoder has nothing more, typically EAGAIN. All of the packets are
        // appended to one access unit.
        while (avcodec_receive_packet(context_, packet_) == 0) {
            unit.bytes.insert(unit.bytes.end(), packet_->data, packet_->data + packet_->size);
            unit.keyframe = unit.keyframe || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(packet_);
        }
        if (unit.bytes.empty()) {
            throw std::runtime_error("encoder held a frame back");
        }
        return unit;
    }

  private:
    std::uint32_t width_;
    std::uint32_t height_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    // Counts submitted frames from 0. It gives each frame its pts and marks the first frame.
    std::int64_t next_pts_ = 0;
};

}  // namespace brenmarlow::test_support
