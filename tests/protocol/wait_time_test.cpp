/*
 * Checks that wait_ms_for rounds the remaining time up to whole milliseconds, clamps negative
 * values to zero and caps the result at cap_ms. Also checks that wait_ms_until measures from the
 * given now.
 */
#include "protocol/wait_time.h"

#include <gtest/gtest.h>

namespace brenmarlow::protocol {
namespace {

using namespace std::chrono_literals;

TEST(WaitTime, AWaitNeverEndsBeforeItsDeadline) {
    struct Case {
        std::chrono::nanoseconds remaining;
        int cap_ms;
        int expected_ms;
    };
    // Rounding up means 1ns waits 1ms and 1'000'001ns waits 2ms. nanoseconds::max() must clamp to
    // INT_MAX without overflowing.
    const Case cases[] = {
        {0ns, INT_MAX, 0},          {-5ms, INT_MAX, 0},        {1ns, INT_MAX, 1},
        {999'999ns, INT_MAX, 1},    {1ms, INT_MAX, 1},         {1'000'001ns, INT_MAX, 2},
        {199'399'159ns, INT_MAX, 200}, {90s, 60000, 60000},    {std::chrono::nanoseconds::max(), INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining.count());
        EXPECT_EQ(wait_ms_for(c.remaining, c.cap_ms), c.expected_ms);
    }
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_ms_until(now + 1500us, now), 2);
    EXPECT_EQ(wait_ms_until(now, now + 1us), 0);
}

}  // namespace
}  // namespace brenmarlow::protocol
