/*
 * Runs the screen capture code against a private Xvfb display. The fixture starts a 3200x1080
 * server, sets DISPLAY to it and draws the tile pattern. Each test runs its body through
 * on_fresh_thread and compares captured pixels with pattern_rgb at absolute screen coordinates.
 * The cases cover the single RandR monitor, injected monitor lists chosen by primary, all and
 * index, and a display that stops and restarts under an open connection.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "client/capture/screen_capture.h"
#include "tests/client/capture/xvfb_display.h"

namespace brenmarlow::client {
namespace {

using testing::XvfbDisplay;

// Each X test runs its captures on a new thread, so that it starts with a fresh thread-local
// connection to its own display.
void on_fresh_thread(const std::function<void()>& body) {
    // The exception is caught inside the thread because one escaping a std::thread ends the
    // process; its text is carried out instead.
    std::string failure;
    std::thread thread([&] {
        try {
            body();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    thread.join();
    // An empty text means the body ran without throwing; EXPECT failures raised inside it are
    // still recorded by gtest.
    EXPECT_EQ(failure, "");
}

// Every pixel of the frame against the pattern, the fourth byte ignored.
::testing::AssertionResult matches_pattern(const BgraFrame& frame) {
    for (int y = 0; y < frame.bounds.height; ++y) {
        for (int x = 0; x < frame.bounds.width; ++x) {
            // Bytes are read as blue, green, red, and the fourth is skipped.
            const auto* pixel = &frame.pixels[static_cast<std::size_t>(y) * frame.stride +
                                              static_cast<std::size_t>(x) * 4];
            // The pattern is looked up at screen coordinates, so a frame starting at x = 1600 must
            // match the tiles from 1600 on.
            const std::uint32_t rgb = testing::pattern_rgb(frame.bounds.x + x, frame.bounds.y + y);
            const std::uint32_t got =
                (std::uint32_t{pixel[2]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[0];
            if (got != rgb) {
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << std::hex << got << " not " << rgb;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class XvfbCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        testing::draw_pattern(display_.name(), 3200, 1080);
    }
    // Constructed before SetUp runs, so the server is already up when the pattern is drawn.
    XvfbDisplay display_{3200, 1080};
};

TEST_F(XvfbCapture, TheOneRandRMonitorIsCapturedExactly) {
    on_fresh_thread([] {
        EXPECT_EQ(bind_thread_to_input_desktop(true).status, InputDesktopStatus::unchanged);
        const auto monitors = enumerate_monitors();
        ASSERT_EQ(monitors.size(), 1U);
        EXPECT_EQ(monitors[0], (CaptureBounds{0, 0, 3200, 1080, true}));
        ScreenCaptureSession session({CaptureMonitorMode::primary, 0}, CaptureBackend::gdi);
        EXPECT_EQ(session.active_backend(), CaptureBackend::gdi);
        auto frame = session.capture_bgra();
        ASSERT_TRUE(frame);
        // 3200 * 4 = 12800 bytes means rows come back with no padding.
        EXPECT_EQ(frame->stride, 3200U * 4);
        EXPECT_TRUE(matches_pattern(*frame));
        EXPECT_TRUE(session.frame_delivered());
    });
}

TEST_F(XvfbCapture, InjectedMonitorsSelectPrimaryAllAndIndex) {
    const std::vector<CaptureBounds> monitors{{0, 0, 1600, 1080, false},
                                              {1600, 0, 1600, 1080, true}};
    // The lambda returns this fixed two-monitor layout in place of the server's real monitors.
    auto list = [monitors] { return monitors; };
    on_fresh_thread([&] {
        const std::vector<std::pair<CaptureMonitorSelection, CaptureBounds>> cases = {
            {{CaptureMonitorMode::primary, 0}, monitors[1]},
            {{CaptureMonitorMode::all, 0}, {0, 0, 3200, 1080, false}},
            {{CaptureMonitorMode::index, 0}, monitors[0]},
        };
        for (const auto& [selection, bounds] : cases) {
            ScreenCaptureSession session(selection, CaptureBackend::gdi, list);
            EXPECT_EQ(session.selected_bounds(), bounds);
            auto frame = session.capture_bgra();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->bounds, bounds);
            EXPECT_TRUE(matches_pattern(*frame));
        }
        // Index 2 is out of range for a list of two monitors.
        EXPECT_THROW(
            ScreenCaptureSession({CaptureMonitorMode::index, 2}, CaptureBackend::gdi, list),
            std::invalid_argument);
    });
}

TEST_F(XvfbCapture, AConnectionToARestartedDisplayIsReportedSwitchedAndAMissingOneFailed) {
    on_fresh_thread([&] {
        EXPECT_EQ(bind_thread_to_input_desktop(true).status, InputDesktopStatus::unchanged);
        EXPECT_NO_THROW(capture_gdi_bgra({0, 0, 64, 64, true}));
        display_.stop();
        // With the server stopped, capturing through the old connection throws.
        EXPECT_THROW(capture_gdi_bgra({0, 0, 64, 64, true}), std::runtime_error);
        const auto failed = bind_thread_to_input_desktop(true);
        EXPECT_EQ(failed.status, InputDesktopStatus::failed);
        EXPECT_NE(input_desktop_failure_text(failed).find(
                      "could not open the active input desktop (X error "),
                  std::string::npos);
        // The server comes back on the same display number, so the next bind is expected to report
        // switched and capture works again.
        display_.restart();
        EXPECT_EQ(bind_thread_to_input_desktop(true).status, InputDesktopStatus::switched);
        EXPECT_NO_THROW(capture_gdi_bgra({0, 0, 64, 64, true}));
    });
}

}  // namespace
}  // namespace brenmarlow::client
