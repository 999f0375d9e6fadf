#pragma once
// BRENMARLOW_DIAGNOSTIC_TIMING in the viewer window: once a second the paint rate and the average
// durations of a paint's steps ("diagnostic_viewer_paint"), and a sample of the pictures painted
// ("viewer_painted_frame": the first, then every 120th whose centre pixel changed), so that a
// stalled or frozen picture shows in the log.
//
// Threading: none of its own; the window's GUI thread calls it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/viewer/viewer_window_logic.h"

namespace brenmarlow::client {

// The durations of one paint in microseconds: the whole paint and its three steps.
struct ViewerPaintDurations {
    std::int64_t paint_us = 0;
    std::int64_t backbuffer_create_us = 0;
    std::int64_t content_us = 0;
    std::int64_t blit_us = 0;
};

class ViewerPaintDiagnostics {
  public:
    using Clock = std::chrono::steady_clock;
    // Each line goes to `sink` without prefix or line end.
    explicit ViewerPaintDiagnostics(std::function<void(const std::string&)> sink,
                                    std::function<Clock::time_point()> clock = Clock::now);

    // Every paint, whether it showed a picture or not.
    void note_paint(const ViewerPaintDurations& durations);
    // Every paint that drew `frame` into `drawn`.
    void note_painted_frame(const DecodedFrame& frame, const ViewerRect& drawn);

  private:
    std::function<void(const std::string&)> sink_;
    std::function<Clock::time_point()> clock_;
    Clock::time_point window_start_;
    std::uint64_t paints_ = 0;
    ViewerPaintDurations totals_;
    std::uint64_t painted_frames_ = 0;
    bool logged_frame_ = false;
    std::array<std::uint8_t, 3> logged_center_bgr_{};
};

}  // namespace brenmarlow::client
