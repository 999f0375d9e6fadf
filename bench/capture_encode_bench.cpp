// CPU cost of the host's capture-and-encode pass at 1920x1080 on an Xvfb of its own, next to
// a bare xcb_get_image and a bare tjCompress2 of the same frame in the same run.
//
//   capture_encode_bench [--passes N]
//
// Prints, per pass, the process CPU time and the wall time in milliseconds for: the raw
// capture, the raw encode, the host pipeline's pass on a changing screen, and its tick on an
// unchanged screen; then the two ratios the host is held to (changing pass against capture plus
// encode, unchanged tick against capture).

#include <time.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "client/capture/jpeg_encoder.h"
#include "client/capture/screen_capture.h"
#include "client/host/host_video_pipeline.h"
#include "tests/client/capture/xvfb_display.h"

namespace {

using namespace brenmarlow::client;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int jpeg_quality = 70;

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

struct Cost {
    double cpu_ms = 0;
    double wall_ms = 0;
};

// Average cost of body over passes after one warm-up pass; prepare runs before each pass and
// is not counted.
Cost measure(int passes, const std::function<void(int)>& prepare,
             const std::function<void(int)>& body) {
    prepare(passes);
    body(passes);
    Cost total;
    for (int i = 0; i < passes; ++i) {
        prepare(i);
        const double cpu_start = cpu_ms();
        const double wall_start = wall_ms();
        body(i);
        total.cpu_ms += cpu_ms() - cpu_start;
        total.wall_ms += wall_ms() - wall_start;
    }
    return {total.cpu_ms / passes, total.wall_ms / passes};
}

void print(const char* name, const Cost& cost) {
    std::printf("%-34s cpu %7.2f ms   wall %7.2f ms\n", name, cost.cpu_ms, cost.wall_ms);
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
    }
    testing::XvfbDisplay display(width, height);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    testing::draw_pattern(display.name(), width, height, 0);
    std::printf("Xvfb %s %dx%d, %d passes, JPEG quality %d\n", display.name().c_str(), width,
                height, passes, jpeg_quality);

    // Raw xcb_get_image on a connection of its own.
    xcb_connection_t* connection = xcb_connect(display.name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    std::vector<std::uint8_t> raw_pixels;
    const Cost raw_capture = measure(
        passes, [](int) {},
        [&](int) {
            auto* reply = xcb_get_image_reply(connection,
                                              xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                            root, 0, 0, width, height, ~0U),
                                              nullptr);
            const auto* data = xcb_get_image_data(reply);
            raw_pixels.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        });

    // Raw tjCompress2 of that frame into a tjBufSize buffer.
    tjhandle compressor = tjInitCompress();
    std::vector<unsigned char> jpeg(tjBufSize(width, height, TJSAMP_420));
    const Cost raw_encode = measure(
        passes, [](int) {},
        [&](int) {
            unsigned char* out = jpeg.data();
            unsigned long size = 0;
            tjCompress2(compressor, raw_pixels.data(), width, width * 4, height, TJPF_BGRX, &out,
                        &size, TJSAMP_420, jpeg_quality, TJFLAG_NOREALLOC);
        });
    tjDestroy(compressor);
    xcb_disconnect(connection);

    // The host's own pass: capture into the slot, then the session thread's decide-encode-offer.
    std::ostringstream log_out;
    std::ostringstream log_err;
    StreamLog log(log_out, log_err);
    SessionStopState stop;
    HostStreamState stream;
    stream.selected_codec = brenmarlow::protocol::VideoCodec::jpeg;
    stream.jpeg_quality.store(jpeg_quality);
    H264KeyframeRequestLatch latch;
    LatestFrameSlot slot;
    RelayVideoPublisherCallbacks callbacks;
    callbacks.send = [](const brenmarlow::protocol::Bytes&, std::int64_t) { return true; };
    RelayVideoPublisher publisher(std::move(callbacks), RelayVideoPublisherLimits{});
    PixelBufferPool pixel_buffers;
    HostVideoPipeline pipeline(
        HostVideoPipelineContext{stop, log, stream, latch, slot, &publisher, "bench-host",
                                 [](const CaptureBounds&) { return CursorPlacement{}; },
                                 [](const std::string&) {}, &pixel_buffers});
    ScreenCaptureSession session({CaptureMonitorMode::primary, 0}, CaptureBackend::gdi);
    std::uint64_t clock_ms = 1000;
    auto pass = [&](int) {
        auto frame = session.capture_bgra(pixel_buffers.take());
        slot.publish_bgra(std::move(*frame), clock_ms, false);
        pipeline.run_pass();
        clock_ms += 100;  // 10 frames per second of capture clock: never a refresh within a run
    };
    // Each changing pass sees a new picture; drawing happens outside the measured time.
    const Cost changing = measure(
        passes, [&](int i) { testing::draw_pattern(display.name(), width, height, i % 2 + 1); },
        pass);
    const auto offered_after_changing = pipeline.counters().frames_offered;
    const Cost unchanged = measure(
        passes, [](int) {},
        [&](int i) {
            clock_ms -= 100;  // keep within the 2 s refresh interval
            pass(i);
        });
    publisher.stop();
    publisher.join();

    print("raw xcb_get_image", raw_capture);
    print("raw tjCompress2", raw_encode);
    print("host pass, changing screen", changing);
    print("host tick, unchanged screen", unchanged);
    std::printf("frames offered: changing %llu of %d, unchanged %llu of %d\n",
                static_cast<unsigned long long>(offered_after_changing), passes,
                static_cast<unsigned long long>(pipeline.counters().frames_offered -
                                                offered_after_changing),
                passes);
    const double changing_ratio = changing.cpu_ms / (raw_capture.cpu_ms + raw_encode.cpu_ms);
    const double unchanged_ratio = unchanged.cpu_ms / raw_capture.cpu_ms;
    std::printf("changing pass / (capture + encode) = %.2f (target <= 1.25)\n", changing_ratio);
    std::printf("unchanged tick / capture          = %.2f (target <= 1.50)\n", unchanged_ratio);
    return 0;
}
