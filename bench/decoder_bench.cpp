// Decoder figures: 1080p desktop-like H.264 (libx264, zerolatency) decoded to BGRA through the
// decoder facade against libavcodec plus libswscale called directly, in one run, on a small
// moving square and on a scrolling page of text: CPU per frame
// and frames of delay. Then 100 decoders of 320x180 at 10 fps: CPU and threads.
//
// Usage: decoder_bench [--frames N] [--seconds S]

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/decoder_facade.h"
#include "tests/support/video_test_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

using brenmarlow::client::H264DecodeResult;
using brenmarlow::client::H264DecodeStatus;
using brenmarlow::client::MediaFoundationH264Decoder;
using brenmarlow::protocol::VideoCodec;
using brenmarlow::test_support::EncodedAccessUnit;
using brenmarlow::test_support::TestVideoEncoder;

// Reads the CPU time of the whole process, all threads together, so work done on threads a decoder
// starts for itself is counted along with the calling thread.
double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Parses the "Threads:" line of Linux's /proc/self/status; atoi skips the whitespace after the
// 8-character prefix. Returns -1 when the file cannot be read or has no such line.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

// A page of text lines filling the picture, scrolled up by six rows every frame: every band
// changes, as when a long document scrolls.
std::vector<std::uint8_t> make_scrolling_page_bgra(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t frame) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Row y of frame f draws text line y + 6f, so the text line that sat at row y in frame f
        // sits at row y - 6 in frame f + 1: the page moves up six rows per frame.
        const std::uint32_t line = y + frame * 6;
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool ink =
                line % 18 < 11 && (x / 7 + line / 18) % 6 != 0 && (x * 7 + line) % 5 < 3;
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            // The three colour bytes are equal, so the ink and the background are greys (30 and
            // 245). Alpha is set to opaque.
            pixel[0] = pixel[1] = pixel[2] = ink ? 30 : 245;
            pixel[3] = 255;
        }
    }
    return pixels;
}

// One encoder makes every unit in order, so the units form one stream that must be decoded from
// the first unit onward. All encoding is done here, before any timing starts.
std::vector<EncodedAccessUnit> make_stream(std::uint32_t width, std::uint32_t height, int frames,
                                           int fps, int bitrate_kbps, bool scrolling = false) {
    TestVideoEncoder encoder("libx264", width, height, fps, bitrate_kbps);
    std::vector<EncodedAccessUnit> units;
    for (int frame = 0; frame < frames; ++frame) {
        const auto index = static_cast<std::uint32_t>(frame);
        units.push_back(encoder.encode(
            scrolling
                ? make_scrolling_page_bgra(width, height, index)
                : brenmarlow::test_support::make_moving_square_bgra(width, height, index, 4)));
    }
    return units;
}

// cpu_ms_per_frame is averaged over every unit, delayed ones included. delayed_frames counts units
// whose own picture did not come out of the call that fed them.
struct Figures {
    double cpu_ms_per_frame = 0;
    int delayed_frames = 0;
};

// Every unit gets timestamp index + 1. A result counts only when it is decoded and carries this
// same timestamp. Any other result, a failed call included, counts as a delayed frame and is not
// held.
Figures run_facade(const std::vector<EncodedAccessUnit>& units, std::uint32_t width,
                   std::uint32_t height) {
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    if (!decoder) {
        std::fprintf(stderr, "facade decoder: %s\n", error.c_str());
        std::exit(1);
    }
    Figures figures;
    // Held as a window holds the picture it shows, and given back once the next one came.
    H264DecodeResult shown;
    const double start = process_cpu_ms();
    for (std::size_t index = 0; index < units.size(); ++index) {
        H264DecodeResult result =
            decoder->Decode(units[index].bytes, units[index].keyframe, index + 1, true, &error);
        if (result.status != H264DecodeStatus::decoded || result.timestamp != index + 1) {
            ++figures.delayed_frames;
            continue;
        }
        // Before holding the new picture, the previous picture's pixels go back to the pool they
        // came from, tagged with their serial. On the first picture nothing is held, so nothing
        // goes back.
        if (shown.origin.pool) {
            shown.origin.pool->give_back(std::move(shown.pixels), shown.origin.serial);
        }
        shown = std::move(result);
    }
    figures.cpu_ms_per_frame = (process_cpu_ms() - start) / static_cast<double>(units.size());
    return figures;
}

// This is the direct path, measured with the same on-time rule as run_facade so that the two sets
// of figures compare. sws_flags comes from main, which passes SWS_POINT.
Figures run_raw(const std::vector<EncodedAccessUnit>& units, std::uint32_t width,
                std::uint32_t height, int sws_flags) {
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // A single thread together with the low-delay flag keeps libavcodec from holding pictures back
    // across calls, so each packet can yield its own picture.
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scaler = nullptr;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    Figures figures;
    const double start = process_cpu_ms();
    for (std::size_t index = 0; index < units.size(); ++index) {
        // The packet borrows the unit's bytes without ref-counting. The units outlive the whole
        // loop.
        packet->data = const_cast<std::uint8_t*>(units[index].bytes.data());
        packet->size = static_cast<int>(units[index].bytes.size());
        packet->pts = static_cast<std::int64_t>(index + 1);
        avcodec_send_packet(context, packet);
        // Each packet gets one receive. A picture that comes out late carries an older pts than
        // the packet just sent, so it also counts as delayed.
        if (avcodec_receive_frame(context, frame) != 0 || frame->pts != packet->pts) {
            ++figures.delayed_frames;
            continue;
        }
        // The scaler is created on the first call, when it is nullptr, and reused while size,
        // format and flags stay the same. Input and output sizes are equal, so only the pixel
        // format changes.
        scaler = sws_getCachedContext(
            scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
            frame->width, frame->height, AV_PIX_FMT_BGRA, sws_flags, nullptr, nullptr, nullptr);
        // The BGRA destination is a single plane with a pitch of width × 4 bytes, for example 7680
        // for 1920.
        std::uint8_t* destination[4] = {bgra.data(), nullptr, nullptr, nullptr};
        const int pitch[4] = {static_cast<int>(width * 4), 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, destination, pitch);
        // Unreferencing releases the decoded buffers, so the same AVFrame can be filled by the
        // next receive.
        av_frame_unref(frame);
    }
    // Per-frame CPU is taken before teardown, so freeing the contexts is not counted.
    figures.cpu_ms_per_frame = (process_cpu_ms() - start) / static_cast<double>(units.size());
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return figures;
}

// All decoders decode the same small stream in lockstep, paced by wall clock. For example, 5 s at
// 10 fps gives 50 frames. The thread count is taken before and after creation to show how many
// threads the decoders add.
void many_decoders(int decoders, double seconds) {
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 180;
    constexpr int fps = 10;
    const int frames = static_cast<int>(seconds * fps);
    const std::vector<EncodedAccessUnit> units = make_stream(width, height, frames, fps, 300);
    const int threads_before = thread_count();
    std::vector<std::unique_ptr<MediaFoundationH264Decoder>> pool;
    std::string error;
    for (int index = 0; index < decoders; ++index) {
        pool.push_back(MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error));
        if (!pool.back()) {
            std::fprintf(stderr, "decoder %d: %s\n", index, error.c_str());
            std::exit(1);
        }
    }
    const int threads_with = thread_count();
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_ms();
    int failures = 0;
    for (int frame = 0; frame < frames; ++frame) {
        // Deadlines are absolute from the start, so sleeping does not drift. Frame 7 at 10 fps is
        // due at 1000 × 7 / 10 = 700 ms.
        const auto due = wall_start + std::chrono::milliseconds(1000 * frame / fps);
        std::this_thread::sleep_until(due);
        for (auto& decoder : pool) {
            const auto& unit = units[static_cast<std::size_t>(frame)];
            // Any status other than decoded counts as a failure, including a picture that is not
            // ready within its own call.
            if (decoder
                    ->Decode(unit.bytes, unit.keyframe, static_cast<std::uint64_t>(frame + 1), true,
                             &error)
                    .status != H264DecodeStatus::decoded) {
                ++failures;
            }
        }
    }
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
            .count();
    const double cpu_ms = process_cpu_ms() - cpu_start;
    // CPU % is CPU time over wall time. It can exceed 100 when threads run in parallel. Per
    // picture divides by frames × decoders, for example 50 × 100 = 5000 pictures.
    std::printf(
        "%d decoders of %ux%u at %d fps for %.1f s: CPU %.1f %% of one core "
        "(%.3f ms per picture), threads %d -> %d (one worker each), failed pictures %d\n",
        decoders, width, height, fps, wall_ms / 1000.0, 100.0 * cpu_ms / wall_ms,
        cpu_ms / (static_cast<double>(frames) * decoders), threads_before, threads_with, failures);
}

}  // namespace

int main(int argc, char** argv) {
    // The hardware attempts report a missing GPU through libav's log on every decoder.
    av_log_set_level(AV_LOG_QUIET);
    int frames = 300;
    double seconds = 5;
    // Options are read in pairs. An unknown flag is skipped together with its value, and a
    // trailing option without a value is ignored.
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--frames") == 0) {
            frames = std::atoi(argv[index + 1]);
        } else if (std::strcmp(argv[index], "--seconds") == 0) {
            seconds = std::atof(argv[index + 1]);
        }
    }
    constexpr std::uint32_t width = 1920;
    constexpr std::uint32_t height = 1080;
    // Two passes, first the moving square and then the scrolling page. Each pass encodes its own
    // 30 fps, 4000 kbps stream.
    for (const bool scrolling : {false, true}) {
        const std::vector<EncodedAccessUnit> units =
            make_stream(width, height, frames, 30, 4000, scrolling);
        // Each side runs three times, alternating, and keeps its best run, so that neither
        // profits alone from a warm cache or a quiet moment of a shared machine.
        Figures facade{1e9, 0};
        // Both sides start at 1e9 ms so that the first round's CPU figure always replaces it.
        Figures raw{1e9, 0};
        for (int round = 0; round < 3; ++round) {
            const Figures facade_run = run_facade(units, width, height);
            // SWS_POINT picks nearest-neighbour sampling. Because nothing is resized, the raw side
            // pays only for the format conversion.
            const Figures raw_run = run_raw(units, width, height, SWS_POINT);
            facade.cpu_ms_per_frame =
                std::min(facade.cpu_ms_per_frame, facade_run.cpu_ms_per_frame);
            raw.cpu_ms_per_frame = std::min(raw.cpu_ms_per_frame, raw_run.cpu_ms_per_frame);
            // Unlike CPU, delays add up over the three rounds: one late frame per round prints as
            // 3.
            facade.delayed_frames += facade_run.delayed_frames;
            raw.delayed_frames += raw_run.delayed_frames;
        }
        std::printf("1080p H.264, %d frames (libx264 zerolatency, %s)\n", frames,
                    scrolling ? "a page of text scrolling" : "moving square on a desktop gradient");
        std::printf(
            "  facade (worker thread + backend)        : %.2f ms CPU per frame, %d frames of "
            "delay\n",
            facade.cpu_ms_per_frame, facade.delayed_frames);
        std::printf(
            "  raw libavcodec + swscale                : %.2f ms CPU per frame, %d frames of "
            "delay -> facade/raw %.2fx\n",
            raw.cpu_ms_per_frame, raw.delayed_frames,
            facade.cpu_ms_per_frame / raw.cpu_ms_per_frame);
    }
    many_decoders(100, seconds);
    return 0;
}
