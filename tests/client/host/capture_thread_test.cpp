#include "client/host/capture_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/client/host/fake_capture.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client {
namespace {

using server::testing::eventually;

TEST(CapturePacing, IntervalFollowsTheRateAndLateCyclesSkipTicks) {
    EXPECT_EQ(CapturePacing::interval_us(10), 100000);
    EXPECT_EQ(CapturePacing::interval_us(30), 33334);
    EXPECT_EQ(CapturePacing::interval_us(60), 16667);
    EXPECT_EQ(CapturePacing::interval_us(0), 100000);
    EXPECT_EQ(CapturePacing::interval_us(75), 16667);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start{std::chrono::seconds(100)};
    CapturePacing pacing;
    EXPECT_EQ(pacing.wait_for(10, start, start + std::chrono::milliseconds(20)),
              std::chrono::milliseconds(80));
    pacing.advance_past(start + std::chrono::milliseconds(100));
    EXPECT_EQ(pacing.next_due(), start + std::chrono::milliseconds(200));
    // A cycle that ran 350 ms late skips the missed ticks instead of catching up.
    pacing.advance_past(start + std::chrono::milliseconds(550));
    EXPECT_EQ(pacing.next_due(), start + std::chrono::milliseconds(600));
    // A new rate reschedules from the cycle's own start.
    const auto cycle = start + std::chrono::milliseconds(610);
    EXPECT_EQ(pacing.wait_for(30, cycle, cycle), std::chrono::microseconds(33334));
    EXPECT_EQ(pacing.current_interval_us(), 33334);
}

// Repaints at the capture rate, the change waiting at a due capture being `age` old: the capture
// is held until just after the next repaint only when the repaints are regular and the change is
// more than an eighth of an interval old, and then not again for 30 cycles.
TEST(RepaintPhase, HoldsTheCaptureOnlyBehindRegularRepaintsItWouldShowLate) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::microseconds;
    constexpr std::int64_t interval = 16667;
    const Clock::time_point start{std::chrono::seconds(100)};
    struct Case {
        const char* name;
        std::vector<std::int64_t> changes_us;  // when the first change after each capture came
        std::int64_t due_after_last_us;        // the due capture, after the last change
        std::int64_t hold_us;
    };
    const std::vector<std::int64_t> regular{0, interval, 2 * interval, 3 * interval};
    const Case cases[] = {
        {"late by 12 ms", regular, 12000, interval - 12000 + 500},
        {"late by just over an eighth", regular, interval / 8 + 1,
         interval - interval / 8 - 1 + 500},
        {"an eighth late is close enough", regular, interval / 8, 0},
        {"just behind", regular, 1000, 0},
        {"three changes are too few", {0, interval, 2 * interval}, 12000, 0},
        {"every other interval", {0, 2 * interval, 4 * interval, 6 * interval}, 12000, 0},
        {"a faster screen", {0, 12000, 24000, 36000}, 9000, 0},
        {"10 % off the interval still counts",
         {0, 18300, 36600, 54900},
         12000,
         interval - 12000 + 500},
        {"a change after the due time", regular, -100, 0},
    };
    for (const Case& test : cases) {
        RepaintPhase phase;
        for (std::int64_t at : test.changes_us) phase.note_change(start + microseconds(at));
        const auto due = start + microseconds(test.changes_us.back() + test.due_after_last_us);
        EXPECT_EQ(phase.hold_at(due, interval).count(), test.hold_us) << test.name;
    }

    RepaintPhase phase;
    auto at = start;
    for (int i = 0; i < 4; ++i, at += microseconds(interval)) phase.note_change(at);
    EXPECT_GT(phase.hold_at(at - microseconds(interval) + microseconds(12000), interval).count(),
              0);
    // Still late in the next cycles (the screen's own jitter): no second hold for 30 cycles.
    for (int cycle = 1; cycle < 30; ++cycle, at += microseconds(interval)) {
        phase.note_change(at);
        EXPECT_EQ(phase.hold_at(at + microseconds(12000), interval).count(), 0) << cycle;
    }
    phase.note_change(at);
    EXPECT_GT(phase.hold_at(at + microseconds(12000), interval).count(), 0);
    // A cycle without a change forgets the rhythm.
    phase.forget();
    phase.note_change(at + microseconds(interval));
    EXPECT_EQ(phase.hold_at(at + microseconds(interval + 12000), interval).count(), 0);
}

TEST(CaptureRateWindow, ReportsRatesOnceTheWindowHasLastedASecondAndStartsAgain) {
    using Clock = CaptureRateWindow::Clock;
    using std::chrono::milliseconds;
    const Clock::time_point start{std::chrono::seconds(50)};
    CaptureRateWindow rates(start);
    // Three cycles of 2, 4 and 6 ms, two of them with a frame, over 1.5 s.
    EXPECT_FALSE(rates.note_cycle(true, 2000, start + milliseconds(400)));
    EXPECT_FALSE(rates.note_cycle(false, 4000, start + milliseconds(999)));
    EXPECT_EQ(rates.note_cycle(true, 6000, start + milliseconds(1500)),
              "diagnostic_capture cycle_fps=2 frame_fps=1.33333 average_capture_us=4000");
    // The next window begins where the last report was made, with fresh counters.
    EXPECT_FALSE(rates.note_cycle(false, 10, start + milliseconds(2400)));
    EXPECT_EQ(rates.note_cycle(false, -5, start + milliseconds(2500)),
              "diagnostic_capture cycle_fps=2 frame_fps=0 average_capture_us=5");
}

// A capture loop over the fake screen at 60 fps, with what it writes to and hands over.
struct CaptureLoopRig {
    explicit CaptureLoopRig(CaptureBackend backend)
        : context{stop,    log, stream, slot,
                  backend, {},  bounds, testing::fake_capture_platform(screen)} {
        stream.capture_fps.store(60);
    }
    testing::FakeScreen screen;
    std::ostringstream out;
    std::ostringstream err;
    StreamLog log{out, err};
    SessionStopState stop;
    HostStreamState stream;
    LatestFrameSlot slot;
    SharedCaptureBounds bounds;
    CaptureThreadContext context;
};

TEST(HostCaptureLoop, FailuresPauseFramesAnnounceOnceAndRecover) {
    CaptureLoopRig rig(CaptureBackend::gdi);
    auto& screen = rig.screen;
    auto& slot = rig.slot;
    auto& stop = rig.stop;
    auto& context = rig.context;
    std::thread capture([&] { host_capture_loop(context); });

    ASSERT_TRUE(eventually([&] {
        auto entry = slot.take(std::chrono::milliseconds(50));
        return entry && entry->frame;
    }));
    EXPECT_EQ(rig.bounds.get(), screen.bounds);
    screen.failing.store(true);
    // While failing, the session thread still gets idle ticks and no frames.
    ASSERT_TRUE(eventually([&] {
        auto entry = slot.take(std::chrono::milliseconds(50));
        return entry && !entry->frame;
    })) << rig.err.str();
    screen.failing.store(false);
    ASSERT_TRUE(eventually([&] {
        auto entry = slot.take(std::chrono::milliseconds(50));
        return entry && entry->frame;
    }));
    stop.running.store(false);
    capture.join();
    EXPECT_TRUE(slot.stopped());  // the thread always stops the slot on its way out
    const auto errors = rig.err.str();
    const std::string unavailable =
        "Screen capture is temporarily unavailable; keeping the Host connected: ";
    EXPECT_EQ(errors.find(unavailable), errors.rfind(unavailable));  // once within 30 s
    EXPECT_NE(errors.find("Screen capture recovered; the Host connection remained active."),
              std::string::npos);
}

// With timing diagnostics on, the thread writes its rates once its clock says a second has
// passed; this clock moves 250 ms a reading, so two cycles of 250 ms fill the first second.
TEST(HostCaptureLoop, TimingDiagnosticsWriteTheCaptureRatesOnceASecond) {
    CaptureLoopRig rig(CaptureBackend::gdi);
    rig.context.diagnostic_timing = true;
    std::atomic<std::int64_t> readings{0};
    rig.context.diagnostic_clock = [&readings] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(250 * readings++));
    };
    std::thread capture([&] { host_capture_loop(rig.context); });
    // The window's start and two cycles of two readings each.
    const bool written = eventually([&] {
        rig.slot.take(std::chrono::milliseconds(10));
        return readings.load() >= 5;
    });
    rig.stop.running.store(false);
    capture.join();
    ASSERT_TRUE(written);
    const std::string errors = rig.err.str();
    EXPECT_NE(errors.find("[BrenmarlowClient] diagnostic_capture cycle_fps=2 frame_fps=2 "
                          "average_capture_us=250000\n"),
              std::string::npos)
        << errors;
}

TEST(HostCaptureLoop, AStillScreenSleepsOnItsChangeWaitUntilTheRefreshOrAChange) {
    CaptureLoopRig rig(CaptureBackend::desktop_duplication);
    auto& screen = rig.screen;
    auto& slot = rig.slot;
    auto& stop = rig.stop;
    auto& context = rig.context;
    screen.reports_changes.store(true);
    context.wall_ms = [&screen] { return screen.wall_ms.load(); };
    std::thread capture([&] { host_capture_loop(context); });
    // Stops and joins also when an assertion returns early.
    const std::unique_ptr<std::thread, std::function<void(std::thread*)>> joiner(
        &capture, [&stop](std::thread* thread) {
            stop.running.store(false);
            thread->join();
        });
    auto next_frame = [&](bool refresh) {
        std::optional<LatestFrameEntry> frame;
        EXPECT_TRUE(eventually([&] {
            auto entry = slot.take(std::chrono::milliseconds(50));
            if (entry && entry->frame && entry->refresh == refresh) frame = std::move(entry);
            return frame.has_value();
        }));
        return frame;
    };

    const auto first = next_frame(false);
    ASSERT_TRUE(first);
    // Only the change wait moves this clock: the refresh comes after it slept the whole interval,
    // not after a capture every frame interval.
    const auto refresh = next_frame(true);
    ASSERT_TRUE(refresh);
    EXPECT_GE(refresh->capture_time_ms - first->capture_time_ms, still_screen_refresh_ms);
    EXPECT_LE(screen.longest_wait_ms.load(), 100) << "a stop must not wait for the refresh";

    screen.value.store(7);
    screen.changed.store(true);
    const auto change = next_frame(false);
    ASSERT_TRUE(change);
    EXPECT_EQ(std::as_const(change->frame->pixels)[0], 7);
}

}  // namespace
}  // namespace brenmarlow::client
