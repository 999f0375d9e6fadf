#pragma once
// Per-frame durations of one stage of the video road (capture, conversion, encode, publish on the
// host; arrival, decode, present on the viewer), summarised once a period into one diagnostic
// line: "diagnostic_stage stage=NAME frames=N median_us=M p95_us=P". The benchmark tables read
// these lines; they are written only under BRENMARLOW_DIAGNOSTIC_TIMING.
//
// Threading: none of its own; one owner thread records and takes the lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenmarlow::client {

class StageTimingWindow {
  public:
    using Clock = std::chrono::steady_clock;

    explicit StageTimingWindow(std::string stage,
                               std::chrono::milliseconds period = std::chrono::seconds(1));

    // Adds one frame's duration (negative counts as 0). When the period that began with the first
    // sample of this window has ended, returns its line and starts the next window.
    std::optional<std::string> record(std::int64_t duration_us, Clock::time_point now);

    const std::string& stage() const { return stage_; }

  private:
    std::string stage_;
    std::chrono::milliseconds period_;
    Clock::time_point window_start_{};
    std::vector<std::int64_t> samples_us_;
};

// Microseconds from a capture stamp (whole Unix milliseconds) to the given Unix time: how old the
// frame is at this point of the road. 0 when the stamp is missing or lies ahead.
std::int64_t age_since_capture_us(std::uint64_t capture_timestamp_ms,
                                  std::chrono::system_clock::time_point now);

}  // namespace brenmarlow::client
