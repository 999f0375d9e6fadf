/*
 * Checks the shared-memory capture path against a virtual X display: frames from the shared
 * buffers must equal the plain capture byte for byte, and later grabs must report only damage
 * inside their rectangle. One display, painted with a tile pattern, serves most tests; each test
 * repaints what it drew in TearDown. Every capture runs on a fresh thread, so each test gets its
 * own per-thread connection. The tests cover the pool of reused buffers, change waits,
 * multi-monitor composition, output matching, and what a session does once the server changes
 * mode, dies or lacks MIT-SHM.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "client/capture/desktop_duplication.h"
#include "client/capture/screen_capture.h"
#include "tests/client/capture/x_painter.h"
#include "tests/client/capture/xvfb_display.h"

namespace brenmarlow::client {
namespace {

using testing::XPainter;
using testing::XvfbDisplay;

// Captures run on a new thread each, so that every test starts with a fresh thread-local
// connection to its own display.
void on_fresh_thread(const std::function<void()>& body) {
    // Set by the worker thread and read only after join, so the read sees what it wrote; an
    // exception not derived from std::exception is not caught here.
    std::string failure;
    std::thread thread([&] {
        try {
            body();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    thread.join();
    // An ASSERT_* inside body returns from body only, so any thrown error is reported here as a
    // non-empty string.
    EXPECT_EQ(failure, "");
}

// Two monitors over the 3200 x 1080 screen, the second shorter: (1920..3199, 1024..1079) is
// covered by neither.
const std::vector<CaptureBounds> two_monitors{{0, 0, 1920, 1080, true},
                                              {1920, 0, 1280, 1024, false}};
// The enumerator hands back the fixed two-monitor layout instead of asking the display.
MonitorEnumerator injected() {
    return [] { return two_monitors; };
}
DuplicationOutputLookup injected_outputs() {
    return [] {
        std::vector<DuplicationOutput> outputs;
        // Each output pairs a monitor with rotation 1, the value the set-up test shows is
        // accepted.
        for (const auto& monitor : two_monitors) outputs.push_back({monitor, 1});
        return outputs;
    };
}

// Pixels are stored B, G, R, A; the result packs them as 0xRRGGBB and drops alpha. For example,
// bytes 0x56, 0x34, 0x12 give 0x123456.
std::uint32_t rgb_at(const BgraFrame& frame, int x, int y) {
    const auto* pixel = frame.pixels.data() + static_cast<std::size_t>(y) * frame.stride +
                        static_cast<std::size_t>(x) * 4;
    return (std::uint32_t{pixel[2]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[0];
}

// Returns the kind carried by a DesktopDuplicationError; other exceptions propagate. When nothing
// throws, it records a test failure and returns other.
DesktopDuplicationFailure failure_of(const std::function<void()>& capture) {
    try {
        capture();
    } catch (const DesktopDuplicationError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the capture did not fail";
    return DesktopDuplicationFailure::other;
}

// One Xvfb with the tile pattern for the whole suite; tests that draw restore what they drew.
class SharedMemoryCapture : public ::testing::Test {
  protected:
    // The display is 3200 x 1080 to match two_monitors, and DISPLAY points captures at it.
    static void SetUpTestSuite() {
        display_ = std::make_unique<XvfbDisplay>(3200, 1080);
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        testing::draw_pattern(display_->name(), 3200, 1080);
    }
    static void TearDownTestSuite() { display_.reset(); }
    // Set again for each test because SharedMemoryCaptureLoss tests point DISPLAY at displays of
    // their own.
    void SetUp() override { ::setenv("DISPLAY", display_->name().c_str(), 1); }
    // Repainting the pattern undoes the fills, so later tests start from the same known image.
    void TearDown() override { testing::draw_pattern(display_->name(), 3200, 1080); }

    static std::unique_ptr<XvfbDisplay> display_;
};
std::unique_ptr<XvfbDisplay> SharedMemoryCapture::display_;

TEST_F(SharedMemoryCapture, FramesEqualThePlainCaptureByteForByte) {
    struct Case {
        const char* name;
        CaptureMonitorSelection selection;
        MonitorEnumerator monitors;
    };
    const std::vector<Case> cases = {
        {"primary of the display's own monitor", {CaptureMonitorMode::primary, 0}, {}},
        {"index 1", {CaptureMonitorMode::index, 1}, injected()},
        {"all", {CaptureMonitorMode::all, 0}, injected()},
    };
    on_fresh_thread([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ScreenCaptureSession session(c.selection, CaptureBackend::desktop_duplication,
                                         c.monitors);
            ASSERT_EQ(session.active_backend(), CaptureBackend::desktop_duplication);
            auto frame = session.capture_bgra();
            ASSERT_TRUE(frame);
            // A shared frame must reference the pooled buffer, not a copy of it.
            EXPECT_TRUE(frame->pixels.is_shared()) << "the frame was copied out of its buffer";
            const auto plain = capture_gdi_bgra(session.selected_bounds());
            ASSERT_EQ(frame->bounds, plain.bounds);
            ASSERT_EQ(frame->stride, plain.stride);
            ASSERT_EQ(frame->pixels.size(), plain.pixels.size());
            const bool all = c.selection.mode == CaptureMonitorMode::all;
            for (int y = 0; y < frame->bounds.height; ++y) {
                const std::size_t row = static_cast<std::size_t>(y) * frame->stride;
                // Only the corner no monitor covers differs: zero in the composed frame.
                const std::size_t covered = all && y >= 1024 ? 1920 * 4 : frame->stride;
                ASSERT_EQ(
                    std::memcmp(frame->pixels.data() + row, plain.pixels.data() + row, covered), 0)
                    << "row " << y;
                const auto* first = frame->pixels.data() + row;
                ASSERT_TRUE(std::all_of(first + covered, first + frame->stride,
                                        [](std::uint8_t byte) { return byte == 0; }))
                    << "row " << y;
            }
        }
    });
}

TEST_F(SharedMemoryCapture, DeliversOnlyWhatChangedInsideItsRectangle) {
    XPainter painter(display_->name());
    on_fresh_thread([&] {
        DesktopDuplicationCapture capture(two_monitors[0], injected_outputs());
        // The first grab reports the whole screen, so it succeeds with nothing drawn.
        EXPECT_NO_THROW(capture.capture_bgra()) << "the first capture shows the screen as it is";
        auto next = [&] { (void)capture.capture_bgra(); };
        EXPECT_EQ(failure_of(next), DesktopDuplicationFailure::wait_timeout) << "still screen";
        // At x = 2500 the fill lies on the second monitor, outside two_monitors[0] (x 0..1919).
        painter.fill(2500, 100, 50, 50, 0x123456);
        EXPECT_EQ(failure_of(next), DesktopDuplicationFailure::wait_timeout)
            << "drawn outside the rectangle";
        // The fill covers x 1900..1949, so the captured column 1919 must show it.
        painter.fill(1900, 100, 50, 50, 0x00FF00);  // straddles the right edge
        const auto frame = capture.capture_bgra();
        EXPECT_EQ(rgb_at(frame, 1919, 120), 0x00FF00U);
        EXPECT_EQ(failure_of(next), DesktopDuplicationFailure::wait_timeout)
            << "damage drawn before a grab is consumed by it";

        // Drawn while the grab is under way: in that grab or not, it must come again.
        painter.fill(100, 100, 10, 10, 0x0000FF);
        capture.set_grab_hook([&] { painter.fill(10, 10, 20, 20, 0xFF0000); });
        EXPECT_EQ(rgb_at(capture.capture_bgra(), 105, 105), 0x0000FFU);
        capture.set_grab_hook({});
        const auto after = capture.capture_bgra();
        EXPECT_EQ(rgb_at(after, 15, 15), 0xFF0000U);
        EXPECT_EQ(failure_of(next), DesktopDuplicationFailure::wait_timeout);

        // A snapshot shows the screen as it is and leaves the damage alone.
        EXPECT_EQ(rgb_at(capture.snapshot_bgra(), 15, 15), 0xFF0000U);
        EXPECT_EQ(failure_of(next), DesktopDuplicationFailure::wait_timeout);
        painter.fill(40, 40, 10, 10, 0xFFFF00);
        EXPECT_EQ(rgb_at(capture.snapshot_bgra(), 45, 45), 0xFFFF00U);
        // The yellow fill is still delivered by capture_bgra after a snapshot has already shown
        // it.
        EXPECT_EQ(rgb_at(capture.capture_bgra(), 45, 45), 0xFFFF00U);
    });
}

// Every pixel in which a frame differs from the grab before it lies inside one of the frame's
// changes: the encoder converts only those. Fills land between grabs, several per grab, and
// during a grab (the grab hook), where they may or may not make it into its image.
TEST_F(SharedMemoryCapture, EachFrameNamesWhereItDiffersFromTheGrabBeforeIt) {
    XPainter painter(display_->name());
    on_fresh_thread([&] {
        const CaptureBounds area = two_monitors[0];
        DesktopDuplicationCapture capture(area, injected_outputs());
        const BgraFrame first = capture.capture_bgra();
        // Grabs are numbered from 1, and the first reports the whole area as changed.
        EXPECT_EQ(first.grab, 1U);
        EXPECT_EQ(first.changes, (std::vector<CaptureBounds>{{0, 0, area.width, area.height}}));
        std::vector<std::uint8_t> before(first.pixels.data(),
                                         first.pixels.data() + first.pixels.size());
        // A fixed seed makes the fills the same on every run; next(limit) yields 0..limit-1 from
        // the state's upper bits.
        std::uint32_t seed = 99;
        const auto next = [&seed](std::uint32_t limit) {
            seed = seed * 1664525U + 1013904223U;
            return static_cast<int>((seed >> 8) % limit);
        };
        for (std::uint64_t round = 0; round < 12; ++round) {
            // next(3) is drawn again on each check, so the number of fills per round varies. It is
            // always at least one, since fill 0 passes any bound of 0 or more.
            for (int fill = 0; fill <= next(3); ++fill) {
                painter.fill(next(1900), next(1060), 1 + next(40), 1 + next(30),
                             static_cast<std::uint32_t>(seed & 0xFFFFFF));
            }
            // Rounds 1, 4, 7 and 10 also paint an 8 x 8 square from inside the grab.
            if (round % 3 == 1) {
                capture.set_grab_hook([&] {
                    painter.fill(next(1900), next(1060), 8, 8,
                                 0xABCDEFU ^ static_cast<std::uint32_t>(round));
                });
            } else {
                capture.set_grab_hook({});
            }
            BgraFrame frame;
            try {
                frame = capture.capture_bgra();
            } catch (const DesktopDuplicationError&) {
                // before is left as it was, so the next frame is compared with the last grab
                // actually delivered.
                continue;  // a fill that repainted what was there raises no change to grab
            }
            // Every frame must carry the same capture value as the first one.
            EXPECT_EQ(frame.capture, first.capture);
            int outside = 0;
            for (int y = 0; y < area.height; ++y) {
                for (int x = 0; x < area.width; ++x) {
                    const std::size_t at = static_cast<std::size_t>(y) * frame.stride + x * 4;
                    // Only the three colour bytes are compared; the alpha byte is ignored.
                    if (std::memcmp(frame.pixels.data() + at, before.data() + at, 3) == 0) {
                        continue;
                    }
                    const bool named = std::any_of(
                        frame.changes.begin(), frame.changes.end(), [&](const CaptureBounds& r) {
                            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                        });
                    outside += named ? 0 : 1;
                }
            }
            EXPECT_EQ(outside, 0) << "grab " << frame.grab;
            // The copy is needed because the frame's buffer goes back to the pool and may be
            // overwritten.
            before.assign(frame.pixels.data(), frame.pixels.data() + frame.pixels.size());
        }
        capture.set_grab_hook({});
    });
}

// Buffers that held an older grab take only what changed since: every frame still equals the
// plain capture of the screen, whether its buffer was last used one grab or several ago.
TEST_F(SharedMemoryCapture, FramesFromReusedBuffersEqualTheScreen) {
    XPainter painter(display_->name());
    on_fresh_thread([&] {
        const CaptureBounds area = two_monitors[0];
        DesktopDuplicationCapture capture(area, injected_outputs());
        std::vector<BgraFrame> held;
        std::uint32_t seed = 5;
        const auto next = [&seed](std::uint32_t limit) {
            seed = seed * 1664525U + 1013904223U;
            return static_cast<int>((seed >> 8) % limit);
        };
        for (int round = 0; round < 24; ++round) {
            painter.fill(next(1880), next(1040), 1 + next(40), 1 + next(40),
                         static_cast<std::uint32_t>(seed & 0xFFFFFF));
            BgraFrame frame;
            try {
                // Round 0 uses a snapshot, which leaves its fill's damage pending for round 1's
                // capture.
                frame = round == 0 ? capture.snapshot_bgra() : capture.capture_bgra();
            } catch (const DesktopDuplicationError&) {
                continue;  // the fill repainted what was there
            }
            const auto plain = capture_gdi_bgra(area);
            int wrong_rows = 0;
            for (int y = 0; y < area.height; ++y) {
                const std::size_t row = static_cast<std::size_t>(y) * frame.stride;
                wrong_rows += std::memcmp(frame.pixels.data() + row, plain.pixels.data() + row,
                                          frame.stride) != 0;
            }
            EXPECT_EQ(wrong_rows, 0) << "round " << round << ", grab " << frame.grab;
            // Some frames are kept a while, so that buffers come back after several grabs.
            if (round % 4 == 0) held.push_back(std::move(frame));
            if (held.size() > 2) held.erase(held.begin());
        }
    });
}

TEST_F(SharedMemoryCapture, ChangeWaitEndsOnlyForDamageInsideTheRectangleAndConsumesNothing) {
    XPainter painter(display_->name());
    on_fresh_thread([&] {
        DesktopDuplicationCapture capture(two_monitors[0], injected_outputs());
        (void)capture.capture_bgra();
        // Nothing has been drawn since the last grab, so the 30 ms wait must end with false.
        EXPECT_FALSE(capture.wait_for_change(std::chrono::milliseconds(30))) << "still screen";
        painter.fill(2500, 100, 50, 50, 0x123456);
        EXPECT_FALSE(capture.wait_for_change(std::chrono::milliseconds(30)))
            << "drawn outside the rectangle";
        // Drawn while the wait may already block on the connection.
        std::thread drawer([&] { painter.fill(300, 300, 20, 20, 0x00FFFF); });
        const bool changed = capture.wait_for_change(std::chrono::seconds(10));
        drawer.join();
        EXPECT_TRUE(changed);
        // A zero timeout still returns true, because the wait consumed nothing.
        EXPECT_TRUE(capture.wait_for_change(std::chrono::milliseconds(0))) << "still pending";
        EXPECT_EQ(rgb_at(capture.capture_bgra(), 310, 310), 0x00FFFFU);
    });
}

TEST_F(SharedMemoryCapture, AllMonitorsDeliverWhenAnyOneChangedButNotForTheGap) {
    XPainter painter(display_->name());
    on_fresh_thread([&] {
        MultiOutputDuplicationCapture capture(two_monitors, injected_outputs());
        // The union of both monitors is 3200 x 1080; primary is false for the combined bounds.
        EXPECT_EQ(capture.bounds(), (CaptureBounds{0, 0, 3200, 1080, false}));
        (void)capture.capture_bgra();
        auto next = [&] { (void)capture.capture_bgra(); };
        // The area x 2000..2099, y 1030..1069 lies past the first monitor's width and below the
        // second's 1024 rows.
        painter.fill(2000, 1030, 100, 40, 0xFFFFFF);  // only the corner no monitor covers
        EXPECT_EQ(failure_of(next), DesktopDuplicationFailure::wait_timeout);
        painter.fill(3000, 10, 20, 20, 0x00FFFF);  // the second monitor alone
        const auto frame = capture.capture_bgra();
        EXPECT_EQ(rgb_at(frame, 3010, 20), 0x00FFFFU);
        // (2050, 1050) lies in the uncovered corner, which the composed frame leaves at zero.
        EXPECT_EQ(rgb_at(frame, 2050, 1050), 0U) << "the corner stays zero";
    });
}

TEST_F(SharedMemoryCapture, PoolHandsOutEightBuffersAndReusesOnlyReleasedOnes) {
    XPainter painter(display_->name());
    on_fresh_thread([&] {
        // A small 256 x 128 area keeps the eight segments cheap.
        const CaptureBounds area{0, 0, 256, 128, true};
        auto capture = std::make_unique<DesktopDuplicationCapture>(area, [&] {
            return std::vector<DuplicationOutput>{{area, 1}};
        });
        std::vector<BgraFrame> held;
        std::vector<std::vector<std::uint8_t>> copies;
        for (std::uint32_t i = 0; i < duplication_pool_limit; ++i) {
            // Each fill is a different grey, 0x010101 to 0x080808 for i = 0..7, so each held frame
            // can be told apart.
            painter.fill(0, 0, 256, 128, 0x010101 * (i + 1));
            held.push_back(capture->capture_bgra());
            copies.emplace_back(held.back().pixels.begin(), held.back().pixels.end());
            EXPECT_EQ(rgb_at(held.back(), 5, 5), 0x010101U * (i + 1));
        }
        // The test expects duplication_pool_limit to allow eight buffers.
        EXPECT_EQ(capture->pool_size(), 8U);
        painter.fill(0, 0, 256, 128, 0xABCDEF);
        // With every buffer held, the capture times out rather than creating a ninth segment.
        EXPECT_EQ(failure_of([&] { (void)capture->capture_bgra(); }),
                  DesktopDuplicationFailure::wait_timeout)
            << "every buffer is held";
        EXPECT_EQ(capture->pool_size(), 8U) << "no ninth segment";

        // The buffer address is kept so the next grab can be shown to reuse this buffer, and no
        // other.
        const std::uint8_t* released = held[3].pixels.data();
        held[3] = BgraFrame{};
        const auto fresh = capture->capture_bgra();  // the damage was kept while the pool was full
        // The only released buffer is the one handed out again.
        EXPECT_EQ(fresh.pixels.data(), released);
        EXPECT_EQ(rgb_at(fresh, 5, 5), 0xABCDEFU);
        EXPECT_EQ(capture->pool_size(), 8U);
        // Reusing one buffer must not touch the seven frames still held.
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (i == 3) continue;
            EXPECT_TRUE(std::equal(held[i].pixels.begin(), held[i].pixels.end(), copies[i].begin(),
                                   copies[i].end()))
                << "held frame " << i << " changed";
        }
        // Frames stay readable after the capture and its connection are gone.
        capture.reset();
        // held[7] was filled with 8 * 0x010101 = 0x080808, and (255, 127) is the area's last
        // pixel.
        EXPECT_EQ(rgb_at(held[7], 255, 127), 0x080808U);
    });
}

TEST_F(SharedMemoryCapture, SetUpFindsTheMatchingUprightOutputOnly) {
    on_fresh_thread([] {
        // Returns the constructor's error text, or an empty string when set-up succeeds.
        auto failure = [](const CaptureBounds& bounds, std::uint16_t rotation) -> std::string {
            try {
                DesktopDuplicationCapture capture(bounds, [=] {
                    return std::vector<DuplicationOutput>{{{0, 0, 1920, 1080, true}, rotation}};
                });
            } catch (const std::runtime_error& error) {
                return error.what();
            }
            return "";
        };
        EXPECT_EQ(failure({0, 0, 1920, 1080, true}, 1), "");
        // A height of 1000 matches no output of 1920 x 1080.
        EXPECT_EQ(failure({0, 0, 1920, 1000, true}, 1),
                  "screen capture is unavailable: Desktop Duplication output not found for "
                  "selected monitor");
        // The same bounds with rotation 2 are rejected.
        EXPECT_EQ(failure({0, 0, 1920, 1080, true}, 2),
                  "screen capture is unavailable: Desktop Duplication rotated outputs are not "
                  "supported yet");
        // A zero width is refused before any output is looked for.
        EXPECT_EQ(failure({0, 0, 0, 1080, true}, 1),
                  "screen capture is unavailable: selected monitor has no pixels");
        // The display's own RandR monitor is found without an injected list.
        EXPECT_NO_THROW(DesktopDuplicationCapture({0, 0, 3200, 1080, true}));
    });
}

// A display of the test's own, which the test changes or kills.
class SharedMemoryCaptureLoss : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        testing::draw_pattern(display_.name(), 3200, 1080);
    }
    // Each test gets a new 3200 x 1080 display, created with the fixture and gone with it.
    XvfbDisplay display_{3200, 1080};
};

TEST_F(SharedMemoryCaptureLoss, AScreenChangeIsLostAccessThatARebuiltSessionGetsPast) {
    on_fresh_thread([&] {
        ScreenCaptureSession explicit_session({CaptureMonitorMode::primary, 0},
                                              CaptureBackend::desktop_duplication);
        ScreenCaptureSession automatic_session({CaptureMonitorMode::primary, 0},
                                               CaptureBackend::automatic);
        ASSERT_EQ(automatic_session.active_backend(), CaptureBackend::desktop_duplication);
        ASSERT_TRUE(explicit_session.capture_bgra());
        ASSERT_TRUE(automatic_session.capture_bgra());

        // Switches the server's mode to 1600 x 900 after both sessions have captured once.
        XPainter(display_.name()).switch_screen_mode(1600, 900);

        // The rebuilt duplication finds no 3200 x 1080 output any more.
        EXPECT_THROW(explicit_session.capture_bgra(), std::runtime_error);
        // An explicit session keeps its backend and reports the failure.
        EXPECT_EQ(explicit_session.active_backend(), CaptureBackend::desktop_duplication);
        // The automatic one moves to the plain capture, which cannot grab the old rectangle.
        EXPECT_THROW(automatic_session.capture_bgra(), std::runtime_error);
        EXPECT_EQ(automatic_session.active_backend(), CaptureBackend::gdi);

        ScreenCaptureSession rebuilt({CaptureMonitorMode::primary, 0},
                                     CaptureBackend::desktop_duplication);
        // A new session picks up the primary monitor at the new size.
        EXPECT_EQ(rebuilt.selected_bounds(), (CaptureBounds{0, 0, 1600, 900, true}));
        auto frame = rebuilt.capture_bgra();
        ASSERT_TRUE(frame);
        const auto plain = capture_gdi_bgra(rebuilt.selected_bounds());
        // A frame from the rebuilt session equals the plain capture of the same rectangle.
        EXPECT_TRUE(frame->pixels == plain.pixels);
    });
}

TEST_F(SharedMemoryCaptureLoss, AKilledServerFailsAnExplicitSessionAndMovesAutomaticToGdi) {
    on_fresh_thread([&] {
        ScreenCaptureSession explicit_session({CaptureMonitorMode::primary, 0},
                                              CaptureBackend::desktop_duplication);
        ScreenCaptureSession automatic_session({CaptureMonitorMode::primary, 0},
                                               CaptureBackend::automatic);
        auto held = explicit_session.capture_bgra();
        ASSERT_TRUE(held);
        // Stops the server while the held frame is still alive.
        display_.stop();
        EXPECT_THROW(explicit_session.capture_bgra(), std::runtime_error);
        EXPECT_EQ(explicit_session.active_backend(), CaptureBackend::desktop_duplication);
        EXPECT_THROW(automatic_session.capture_bgra(), std::runtime_error);
        EXPECT_EQ(automatic_session.active_backend(), CaptureBackend::gdi);
        // The held frame's pixels are still readable and show the pattern drawn in SetUp.
        EXPECT_EQ(rgb_at(*held, 0, 0), testing::pattern_rgb(0, 0)) << "a held frame outlives it";
    });
}

TEST(SharedMemoryCaptureSetUp, ADisplayWithoutMitShmFailsAnExplicitChoiceAndLeavesAutoOnGdi) {
    // The server here runs without MIT-SHM, as the expected error below shows.
    XvfbDisplay display(640, 480, "MIT-SHM");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    on_fresh_thread([] {
        try {
            ScreenCaptureSession session({CaptureMonitorMode::primary, 0},
                                         CaptureBackend::desktop_duplication);
            ADD_FAILURE() << "an explicit choice was set up without MIT-SHM";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "screen capture is unavailable: the display has no MIT-SHM extension");
        }
        ScreenCaptureSession automatic({CaptureMonitorMode::primary, 0}, CaptureBackend::automatic);
        // Automatic mode falls back to the plain capture instead of failing.
        EXPECT_EQ(automatic.active_backend(), CaptureBackend::gdi);
        auto frame = automatic.capture_bgra();
        ASSERT_TRUE(frame);
        // Plain-capture frames own their pixels instead of sharing a pooled buffer.
        EXPECT_FALSE(frame->pixels.is_shared());
    });
}

}  // namespace
}  // namespace brenmarlow::client
