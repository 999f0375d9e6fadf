#pragma once
// The video statistics of one viewer session and their one-line bilingual text.
//
// Threading: ViewerFrameTelemetry has no lock of its own; the session calls it and writes its
// public fields under its telemetry mutex. The text functions are pure.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "client/viewer/viewer_window_interface.h"

namespace brenmarlow::client {

class ViewerFrameTelemetry {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ViewerFrameTelemetry(TimePoint now);

    void record_frame(std::uint64_t bytes, TimePoint arrival);
    // Rates over the last 2 s, or over the time since the first frame when that is shorter.
    ViewerStatsSnapshot snapshot(TimePoint now) const;
    std::uint64_t frames() const { return frames_; }

    // Written by the session.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t dropped = 0;
    std::uint64_t local_dropped = 0;
    std::uint64_t last_sequence = 0;

    static constexpr std::size_t ring_capacity = 512;

  private:
    struct Entry {
        TimePoint time{};
        std::uint64_t bytes = 0;
    };

    TimePoint created_at_;
    TimePoint first_frame_at_;
    TimePoint last_frame_at_;
    std::uint64_t frames_ = 0;
    std::uint64_t last_frame_bytes_ = 0;
    std::array<Entry, ring_capacity> ring_{};
    std::size_t ring_start_ = 0;
    std::size_t ring_count_ = 0;
};

// a + b, held at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

std::string format_viewer_stats_line(const ViewerStatsSnapshot& snapshot);
// "999.9 kbps" below 1000 kbps, else "1.0 Mbps".
std::string format_bitrate_text(double kbps);

}  // namespace brenmarlow::client
