// Encoder figures at 1920x1080, 30 fps, on desktop-like pictures: the encoder facade (BGRA in,
// H.264 out) against libx264 called through its own API on the same NV12 with the same settings,
// the two BGRA-to-NV12 paths, and the capture-to-encoded latency of the host's encode-and-send
// pass fed by a fake capturer. CPU is process CPU time (libx264 encodes on threads of its own).

// clang-format off
#include <cstdint>  // x264.h needs it first
#include <x264.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/encode/nv12_convert.h"
#include "client/encode/video_encoder.h"
#include "client/host/host_video_pipeline.h"
#include "protocol/media.h"
#include "tests/support/video_test_stream.h"

using namespace brenmarlow::client;
using brenmarlow::protocol::VideoCodec;

namespace {

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t fps = 30;
constexpr std::uint32_t bitrate_kbps = 5000;
// The interval feeds both the facade's options and, through EncoderGopLength, libx264's maximum
// key-frame distance, so both encoders space key frames alike.
constexpr std::uint32_t keyframe_interval_ms = 1000;

// Process CPU time counts libx264's own encoding threads as well as the calling thread.
double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A desktop: a grey gradient, a moving window and a block of "text" lines that scroll.
std::vector<std::uint8_t> desktop_picture(std::uint32_t frame) {
    auto pixels = brenmarlow::test_support::make_moving_square_bgra(width, height, frame, 6);
    // The text block moves 3 rows per frame and wraps after 40 rows. For example, frame 14 gives
    // 42 % 40 = 2.
    const std::uint32_t scroll = (frame * 3) % 40;
    for (std::uint32_t y = 100; y < 500; ++y) {
        for (std::uint32_t x = 1100; x < 1800; ++x) {
            // Within the 700 × 400 block, 12 of every 20 rows carry ink. The column pattern shifts
            // by 13 for each 20-row line.
            const bool ink =
                ((y + scroll) % 20 < 12) && ((x * 7 + (y + scroll) / 20 * 13) % 11 < 6);
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            // Only the colour bytes are written. Alpha stays as the moving-square picture set it.
            pixel[0] = pixel[1] = pixel[2] = ink ? 20 : 250;
        }
    }
    return pixels;
}

BgraFrame frame_of(std::vector<std::uint8_t> pixels) {
    BgraFrame frame;
    frame.bounds = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                    true};
    // Rows are tightly packed: 1920 × 4 = 7680 bytes each.
    frame.stride = width * 4;
    frame.pixels = std::move(pixels);
    return frame;
}

// P and IDR frames are timed separately so that costly key frames do not blur the per-frame
// average. print guards against dividing by a count of zero.
struct Split {
    double p_cpu = 0, idr_cpu = 0;
    int p = 0, idr = 0;
    void add(bool key, double cpu) {
        (key ? idr_cpu : p_cpu) += cpu;
        ++(key ? idr : p);
    }
    void print(const char* name) const {
        std::printf("%-34s P %7.2f ms CPU/frame (%d)   IDR %7.2f ms CPU/frame (%d)\n", name,
                    p == 0 ? 0.0 : p_cpu / p, p, idr == 0 ? 0.0 : idr_cpu / idr, idr);
    }
};

// Takes a copy, sorts it and picks the value at the truncated index. For example, with 20 values
// and 0.95 the index is floor(0.95 × 19) = 18, the 19th smallest value. An empty list gives 0.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        // The floor of 30 frames keeps every run at least one second of the 30 fps stream.
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(30, std::atoi(argv[i + 1]));
    }
    std::printf("encoder bench: %ux%u at %u fps, %u kbps, key frame every %u ms, %d frames\n",
                width, height, fps, bitrate_kbps, keyframe_interval_ms, frames);

    // Pictures are made once, outside every measurement; 60 distinct ones cycle.
    std::vector<BgraFrame> pictures;
    // 60 distinct pictures are built before any timing; every loop below cycles through them with
    // i % 60.
    for (std::uint32_t i = 0; i < 60; ++i) pictures.push_back(frame_of(desktop_picture(i)));
    const H264EncoderOptions options{width, height, fps, bitrate_kbps, keyframe_interval_ms};

    // The two conversion paths.
    std::vector<std::uint8_t> nv12(width * height * 3 / 2);
    const Nv12Planes planes{nv12.data(), static_cast<std::int32_t>(width),
                            nv12.data() + width * height, static_cast<std::int32_t>(width)};
    auto processor = VideoProcessorMftConverter::Create(options, nullptr);
    double start = cpu_ms();
    // Both conversion loops write into the same planes buffer from the same picture sequence, so
    // only the path differs.
    for (int i = 0; i < frames; ++i) processor->Convert(pictures[i % 60], planes, nullptr);
    const double processor_ms = (cpu_ms() - start) / frames;
    start = cpu_ms();
    for (int i = 0; i < frames; ++i) ConvertBgraToNv12(pictures[i % 60], width, height, planes);
    const double scalar_ms = (cpu_ms() - start) / frames;
    std::printf("%-34s %7.2f ms CPU/frame\n", "conversion video-processor", processor_ms);
    std::printf("%-34s %7.2f ms CPU/frame\n", "conversion scalar", scalar_ms);

    // The facade: conversion and encode in one call.
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(VideoCodec::h264, options, &error);
    if (encoder == nullptr) {
        std::fprintf(stderr, "encoder unavailable: %s\n", error.c_str());
        return 1;
    }
    Split facade;
    std::size_t facade_bytes = 0;
    for (int i = 0; i < frames; ++i) {
        const double before = cpu_ms();
        // Timestamps step 33 ms from 1000, roughly 30 fps, the same values the raw libx264 run
        // uses as i_pts.
        const auto result = encoder->EncodeBgraFrame(
            pictures[i % 60], static_cast<std::uint64_t>(1000 + i * 33), false, &error);
        facade.add(result.frame.keyframe, cpu_ms() - before);
        facade_bytes += result.frame.bytes.size();
    }
    // The facade encoder is released before the raw run so that its threads cannot add CPU time to
    // the raw figures.
    encoder.reset();

    // libx264 on its own, same NV12 (from the video processor), same settings.
    std::vector<std::vector<std::uint8_t>> nv12_pictures;
    // Each picture's NV12 is copied out of the shared buffer, outside any timing.
    for (const auto& picture : pictures) {
        processor->Convert(picture, planes, nullptr);
        nv12_pictures.push_back(nv12);
    }
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_csp = X264_CSP_NV12;
    param.i_width = static_cast<int>(width);
    param.i_height = static_cast<int>(height);
    param.i_fps_num = fps;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    // A 1/1000 timebase makes pts values count milliseconds.
    param.i_timebase_den = 1000;
    param.i_keyint_max = static_cast<int>(EncoderGopLength(keyframe_interval_ms, fps));
    param.i_bframe = 0;
    // With no B-frames and no scene-cut detection, key frames come only from i_keyint_max.
    param.i_scenecut_threshold = 0;
    // Repeating headers puts the parameter sets in front of every key frame.
    param.b_repeat_headers = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(bitrate_kbps);
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, "high");
    x264_t* raw = x264_encoder_open(&param);
    x264_picture_t input;
    x264_picture_t output;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_NV12;
    // Two planes, Y and interleaved UV, each with a stride of width.
    input.img.i_plane = 2;
    input.img.i_stride[0] = static_cast<int>(width);
    input.img.i_stride[1] = static_cast<int>(width);
    Split raw_split;
    std::size_t raw_bytes = 0;
    for (int i = 0; i < frames; ++i) {
        auto& picture = nv12_pictures[static_cast<std::size_t>(i % 60)];
        input.img.plane[0] = picture.data();
        input.img.plane[1] = picture.data() + width * height;
        input.i_pts = 1000 + i * 33;
        x264_nal_t* nals = nullptr;
        int nal_count = 0;
        const double before = cpu_ms();
        // size is the number of bytes of NAL output for this call. Only positive sizes are added
        // to the byte total.
        const int size = x264_encoder_encode(raw, &nals, &nal_count, &input, &output);
        raw_split.add(output.b_keyframe != 0, cpu_ms() - before);
        raw_bytes += size > 0 ? static_cast<std::size_t>(size) : 0;
    }
    x264_encoder_close(raw);

    facade.print("facade (conversion + encode)");
    raw_split.print("raw libx264 (encode only)");
    std::printf("%-34s %7.2f\n", "facade P / raw P",
                facade.p_cpu / facade.p / (raw_split.p_cpu / raw_split.p));
    // Subtracts the video-processor conversion cost measured above, leaving an estimate of the
    // facade's encoding cost alone.
    std::printf("%-34s %7.2f\n", "facade P less conversion / raw P",
                (facade.p_cpu / facade.p - processor_ms) / (raw_split.p_cpu / raw_split.p));
    // KiB is rounded down by integer division.
    std::printf("%-34s facade %zu KiB, raw %zu KiB\n", "bytes", facade_bytes / 1024,
                raw_bytes / 1024);

    // The host's pass: the fake capturer publishes a frame every 33 ms; latency runs from the
    // hand-off into the slot to the payload reaching the send callback.
    std::ostringstream log_out;
    std::ostringstream log_err;
    StreamLog log(log_out, log_err);
    SessionStopState stop;
    HostStreamState stream;
    stream.selected_codec = VideoCodec::h264;
    stream.capture_fps.store(static_cast<std::int32_t>(fps));
    stream.bitrate_kbps.store(static_cast<std::int32_t>(bitrate_kbps));
    H264KeyframeRequestLatch latch;
    LatestFrameSlot slot;
    std::mutex mutex;
    std::map<std::uint64_t, double> handed_over;  // capture time -> wall ms of the hand-off
    std::vector<double> latencies;
    RelayVideoPublisherCallbacks callbacks;
    // The wall time is taken before parsing, so the parse is not counted. Payloads whose capture
    // timestamp is not in the map add no latency. The mutex guards the map and the list, which the
    // publishing loop below also uses.
    callbacks.send = [&](const brenmarlow::protocol::Bytes& payload, std::int64_t) {
        const double now = wall_ms();
        const auto frame = brenmarlow::protocol::parse_video_frame(payload);
        std::lock_guard lock(mutex);
        const auto found = handed_over.find(frame.capture_timestamp_ms);
        if (found != handed_over.end()) latencies.push_back(now - found->second);
        return true;
    };
    RelayVideoPublisher publisher(std::move(callbacks), RelayVideoPublisherLimits{});
    HostVideoPipeline pipeline(HostVideoPipelineContext{
        stop, log, stream, latch, slot, &publisher, "bench-host",
        [](const CaptureBounds&) { return CursorPlacement{}; }, [](const std::string&) {}, nullptr,
        static_cast<std::int32_t>(keyframe_interval_ms)});
    // The session thread runs the pipeline's own loop, while this thread plays the capturer.
    std::thread session([&] { pipeline.run(); });
    // Capture times start from the current Unix time and are 33 ms apart, so each one is a unique
    // map key.
    const std::uint64_t base_ms = static_cast<std::uint64_t>(unix_time_ms());
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        // The picture is copied because publish_bgra takes it by move, while the source picture is
        // reused every 60 frames.
        BgraFrame copy = pictures[static_cast<std::size_t>(i % 60)];
        const std::uint64_t capture_ms = base_ms + static_cast<std::uint64_t>(i) * 33;
        {
            std::lock_guard lock(mutex);
            // The hand-off time is recorded before publishing, so the latency includes the
            // hand-off into the slot itself.
            handed_over[capture_ms] = wall_ms();
        }
        slot.publish_bgra(std::move(copy), capture_ms, false);
        // The schedule advances by 33333 µs from its own previous deadline, not from when this
        // thread woke, so delays do not build up over the run.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    // The wait gives the last frames time to reach the send callback before shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Shutdown order: the stop flag, then the slot, then the session thread is joined. Only after
    // that is the publisher stopped, since the session thread sends through it.
    stop.running.store(false);
    slot.stop();
    session.join();
    publisher.stop();
    publisher.join();
    std::lock_guard lock(mutex);
    // The "sent" count is the number of payloads matched to a hand-off, which is also the sample
    // size of both percentiles.
    std::printf("%-34s p50 %6.2f ms  p95 %6.2f ms  (%zu of %d frames sent)\n",
                "capture-to-encoded latency", percentile(latencies, 0.5),
                percentile(latencies, 0.95), latencies.size(), frames);
    return 0;
}
