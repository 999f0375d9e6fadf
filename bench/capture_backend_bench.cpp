// The two capture backends at 1920x1080 on an Xvfb of its own.
//
//   capture_backend_bench [--grabs N] [--still-seconds S]
//
// Part one, a screen redrawn whole before every grab (the drawing is not timed), the three ways
// interleaved in one run: (a) a bare xcb_shm_get_image into one attached segment, the floor;
// (b) the desktop-duplication backend's capture with damage pending; (c) the gdi backend. It
// prints the median and 90th percentile of each, in milliseconds of wall time, and (b)/(a).
//
// Part two, a still screen for S seconds under the host's real capture thread at 30 and then
// 60 frames per second: the capture thread's and Xvfb's CPU time (as a share of one core), and
// how many frames were shared-memory grabs and how many were periodic snapshots.

#include <pthread.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/capture/screen_capture.h"
#include "client/host/capture_thread.h"
#include "platform/process_stat.h"
#include "tests/client/capture/xvfb_display.h"

namespace {

using namespace brenmarlow::client;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
    double median_ms = 0;
    double p90_ms = 0;
};

Summary summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double share) {
        const auto index =
            static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1));
        return samples[index];
    };
    return {at(0.5), at(0.9)};
}

// A client that redraws the whole root window with a new colour and waits until it is drawn.
class Redrawer {
  public:
    explicit Redrawer(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, root_, 0, nullptr);
    }
    ~Redrawer() { xcb_disconnect(connection_); }
    void redraw() {
        colour_ = (colour_ * 1103515245U + 12345U) & 0xFFFFFFU;
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour_);
        const xcb_rectangle_t all{0, 0, width, height};
        xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &all);
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

  private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_gcontext_t gc_;
    std::uint32_t colour_ = 1;
};

// The floor: one SysV segment attached once, grabbed into again and again.
class RawShmGrab {
  public:
    explicit RawShmGrab(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const std::size_t size = static_cast<std::size_t>(width) * height * 4;
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        data_ = shmat(id, nullptr, 0);
        segment_ = xcb_generate_id(connection_);
        std::free(xcb_request_check(
            connection_,
            xcb_shm_attach_checked(connection_, segment_, static_cast<std::uint32_t>(id), 0)));
        shmctl(id, IPC_RMID, nullptr);
    }
    ~RawShmGrab() {
        shmdt(data_);
        xcb_disconnect(connection_);
    }
    void grab() {
        std::free(
            xcb_shm_get_image_reply(connection_,
                                    xcb_shm_get_image(connection_, root_, 0, 0, width, height, ~0U,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                    nullptr));
    }

  private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_shm_seg_t segment_;
    void* data_;
};

double thread_cpu_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// utime + stime of a process in milliseconds, from /proc.
double process_cpu_ms(pid_t pid) {
    const auto stat = brenmarlow::platform::read_process_stat(pid);
    if (!stat || stat->fields.size() < 13) return 0;
    const double ticks = std::stod(stat->fields[11]) + std::stod(stat->fields[12]);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct StillFigures {
    double thread_cpu_share = 0;
    double xvfb_cpu_share = 0;
    int grabs = 0;
    int snapshots = 0;
};

StillFigures run_still_screen(pid_t server, int fps, int seconds) {
    std::ostringstream log_out;
    std::ostringstream log_err;
    StreamLog log(log_out, log_err);
    SessionStopState stop;
    HostStreamState stream;
    stream.capture_fps.store(fps);
    LatestFrameSlot slot;
    SharedCaptureBounds bounds;
    CaptureThreadContext context{stop,
                                 log,
                                 stream,
                                 slot,
                                 CaptureBackend::desktop_duplication,
                                 {CaptureMonitorMode::primary, 0},
                                 bounds,
                                 x11_capture_platform()};
    std::atomic<bool> clock_ready{false};
    clockid_t capture_clock{};
    std::thread capture([&] {
        pthread_getcpuclockid(pthread_self(), &capture_clock);
        clock_ready = true;
        host_capture_loop(context);
    });
    while (!clock_ready.load()) std::this_thread::yield();
    StillFigures figures;
    const double server_start = process_cpu_ms(server);
    const double thread_start = thread_cpu_ms(capture_clock);
    const auto start = Clock::now();
    while (since_ms(start) < seconds * 1000.0) {
        // Taking the entry drops the frame, which frees its buffer as the encoder would.
        if (auto entry = slot.take(std::chrono::milliseconds(100)); entry && entry->frame) {
            (entry->refresh ? figures.snapshots : figures.grabs) += 1;
        }
    }
    const double elapsed_ms = since_ms(start);
    figures.thread_cpu_share = (thread_cpu_ms(capture_clock) - thread_start) / elapsed_ms;
    figures.xvfb_cpu_share = (process_cpu_ms(server) - server_start) / elapsed_ms;
    stop.running = false;
    capture.join();
    if (!log_err.str().empty()) std::fprintf(stderr, "%s", log_err.str().c_str());
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int grabs = 300;
    int still_seconds = 60;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--grabs") == 0) grabs = std::max(10, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--still-seconds") == 0) {
            still_seconds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    testing::XvfbDisplay display(width, height);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    std::printf("Xvfb %s %dx%dx24, %d grabs each, still screen %d s\n", display.name().c_str(),
                width, height, grabs, still_seconds);

    Redrawer redrawer(display.name());
    RawShmGrab raw(display.name());
    ScreenCaptureSession duplication({CaptureMonitorMode::primary, 0},
                                     CaptureBackend::desktop_duplication);
    ScreenCaptureSession gdi({CaptureMonitorMode::primary, 0}, CaptureBackend::gdi);
    std::vector<double> raw_ms, duplication_ms, gdi_ms;
    int missed = 0;
    for (int i = 0; i < grabs + 5; ++i) {
        const bool counted = i >= 5;  // the first rounds fill the pool and fault pages in
        redrawer.redraw();
        auto start = Clock::now();
        raw.grab();
        if (counted) raw_ms.push_back(since_ms(start));
        redrawer.redraw();
        start = Clock::now();
        auto frame = duplication.capture_bgra();
        if (counted) duplication_ms.push_back(since_ms(start));
        if (!frame) ++missed;
        frame.reset();
        redrawer.redraw();
        start = Clock::now();
        auto plain = gdi.capture_bgra();
        if (counted) gdi_ms.push_back(since_ms(start));
    }
    const Summary a = summarise(raw_ms);
    const Summary b = summarise(duplication_ms);
    const Summary c = summarise(gdi_ms);
    std::printf("(a) raw xcb_shm_get_image      median %6.3f ms  p90 %6.3f ms\n", a.median_ms,
                a.p90_ms);
    std::printf("(b) desktop-duplication        median %6.3f ms  p90 %6.3f ms\n", b.median_ms,
                b.p90_ms);
    std::printf("(c) gdi (xcb_get_image)        median %6.3f ms  p90 %6.3f ms\n", c.median_ms,
                c.p90_ms);
    std::printf(
        "(b)/(a) median %.2f (target <= 1.30), (c)/(b) median %.2f; %d grabs without a "
        "frame\n",
        b.median_ms / a.median_ms, c.median_ms / b.median_ms, missed);

    // Context for the still-screen figures: what one snapshot from the pool and one bare 16 ms
    // sleep (a wake-up, which every capture tick has) cost the calling thread on this machine.
    {
        clockid_t self{};
        pthread_getcpuclockid(pthread_self(), &self);
        double before = thread_cpu_ms(self);
        for (int i = 0; i < 20; ++i) (void)duplication.snapshot_bgra();
        const double snapshot_ms = (thread_cpu_ms(self) - before) / 20;
        before = thread_cpu_ms(self);
        for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        const double wakeup_ms = (thread_cpu_ms(self) - before) / 50;
        std::printf("CPU of one snapshot %.3f ms, of one bare 16 ms sleep %.3f ms\n", snapshot_ms,
                    wakeup_ms);
    }

    for (const int fps : {30, 60}) {
        const auto figures = run_still_screen(display.pid(), fps, still_seconds);
        std::printf(
            "still screen %d fps, %d s: capture thread %.2f %% of a core, Xvfb %.2f %%; "
            "%d shared-memory grabs, %d snapshots (target: the first frame only, a "
            "snapshot every 2 s, under 1 %%)\n",
            fps, still_seconds, figures.thread_cpu_share * 100.0, figures.xvfb_cpu_share * 100.0,
            figures.grabs, figures.snapshots);
    }
    return 0;
}
