#include "stream/stage_timing.h"

#include <gtest/gtest.h>

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;
using Clock = StageTimingWindow::Clock;

TEST(StageTimingWindow, ReportsMedianAndP95OncePerPeriodThenStartsAgain) {
    StageTimingWindow window("encode", 1000ms);
    const Clock::time_point start{};
    // 1..20 ms within the period: nothing is reported until it ends.
    for (int i = 1; i <= 19; ++i) {
        EXPECT_FALSE(window.record(i * 1000, start + std::chrono::milliseconds((i - 1) * 50)));
    }
    const auto line = window.record(20000, start + 1000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "diagnostic_stage stage=encode frames=20 median_us=11000 p95_us=19000");

    // The next window holds only its own samples; a negative duration counts as 0.
    EXPECT_FALSE(window.record(-5, start + 1500ms));
    const auto next = window.record(7, start + 2500ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "diagnostic_stage stage=encode frames=2 median_us=7 p95_us=7");
}

TEST(StageTimingWindow, SingleSampleAfterAnIdlePeriodIsItsOwnWindow) {
    StageTimingWindow window("capture", 1000ms);
    const Clock::time_point start{};
    EXPECT_FALSE(window.record(300, start));
    // A stall longer than the period closes the window on the next sample, which belongs to it.
    const auto line = window.record(900, start + 5000ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "diagnostic_stage stage=capture frames=2 median_us=900 p95_us=900");
    EXPECT_FALSE(window.record(100, start + 5100ms));
}

TEST(StageTimingWindow, AgeSinceCaptureIsMicrosecondsFromTheStampAndNeverNegative) {
    const std::chrono::system_clock::time_point now{std::chrono::microseconds(5'000'250)};
    EXPECT_EQ(age_since_capture_us(4'990, now), 10'250);
    EXPECT_EQ(age_since_capture_us(5'001, now), 0);  // stamp ahead of this clock
    EXPECT_EQ(age_since_capture_us(0, now), 0);      // no stamp
}

}  // namespace
}  // namespace brenmarlow::client
