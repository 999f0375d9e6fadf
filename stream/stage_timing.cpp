/*
 * Collects per-frame durations in a window that opens at its first sample and closes at the first
 * record made at least one period later. It then reports the nearest-rank median and p95 of that
 * window's sorted samples. age_since_capture_us gives the microseconds between a capture stamp and
 * a wall-clock time, and is never negative.
 */
#include "stream/stage_timing.h"

#include <algorithm>

namespace brenmarlow::client {

StageTimingWindow::StageTimingWindow(std::string stage, std::chrono::milliseconds period)
    : stage_(std::move(stage)), period_(period) {}

std::optional<std::string> StageTimingWindow::record(std::int64_t duration_us,
                                                     Clock::time_point now) {
    if (samples_us_.empty()) window_start_ = now;
    samples_us_.push_back(std::max<std::int64_t>(duration_us, 0));
    // The closing sample belongs to the window it closes. For example, with a 1 s period and
    // samples at 0, 0.4 and 1.0 s, the third record returns a line with frames=3.
    if (now - window_start_ < period_) return std::nullopt;

    std::vector<std::int64_t> sorted = std::move(samples_us_);
    samples_us_.clear();
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the median of an even count is the upper middle, p95 the ceil(0.95 n)th.
    const std::size_t count = sorted.size();
    // count is at least 1 here, since a sample was just pushed. For count 20, the median is index
    // 10 and the p95 rank is (1900+99)/100 = 19, which is index 18. For count 1, both pick the
    // only sample.
    const std::size_t p95_rank = (count * 95 + 99) / 100;
    return "diagnostic_stage stage=" + stage_ + " frames=" + std::to_string(count) +
           " median_us=" + std::to_string(sorted[count / 2]) +
           " p95_us=" + std::to_string(sorted[p95_rank - 1]);
}

std::int64_t age_since_capture_us(std::uint64_t capture_timestamp_ms,
                                  std::chrono::system_clock::time_point now) {
    if (capture_timestamp_ms == 0) return 0;
    const auto now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const auto capture_us = static_cast<std::int64_t>(capture_timestamp_ms) * 1000;
    // A stamp ahead of now gives 0 rather than a negative age.
    return now_us > capture_us ? now_us - capture_us : 0;
}

}  // namespace brenmarlow::client
