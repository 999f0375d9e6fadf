/*
 * Sums the durations of each paint and, once at least a second has passed, logs the paint rate and
 * the average step durations, then starts a new window. Separately, it samples painted frames by
 * their centre pixel so that an unchanging picture shows in the log. Both go to the same sink, and
 * time comes from an injectable clock.
 */
#include "client/viewer/viewer_paint_diagnostics.h"

#include <sstream>

namespace brenmarlow::client {

namespace {

// Of every 120 painted frames, only one is a candidate for a log line.
constexpr std::uint64_t painted_frame_sample_every = 120;

}  // namespace

// clock_ is declared before window_start_, so it is constructed before window_start_ calls it.
ViewerPaintDiagnostics::ViewerPaintDiagnostics(std::function<void(const std::string&)> sink,
                                               std::function<Clock::time_point()> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), window_start_(clock_()) {}

void ViewerPaintDiagnostics::note_paint(const ViewerPaintDurations& durations) {
    ++paints_;
    totals_.paint_us += durations.paint_us;
    totals_.backbuffer_create_us += durations.backbuffer_create_us;
    totals_.content_us += durations.content_us;
    totals_.blit_us += durations.blit_us;
    const Clock::time_point now = clock_();
    // Example: 60 paints over 1,000,000 us give paint_fps=60, and each average is its total
    // divided by 60.
    if (now - window_start_ < std::chrono::seconds(1)) return;
    const auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - window_start_).count();
    // paints_ is at least 1 here because it was incremented above, so the division is never by
    // zero.
    const auto average = [this](std::int64_t total) {
        return static_cast<double>(total) / static_cast<double>(paints_);
    };
    std::ostringstream line;
    line << "diagnostic_viewer_paint paint_fps="
         << (elapsed_us > 0 ? static_cast<double>(paints_) * 1e6 / static_cast<double>(elapsed_us)
                            : 0.0)
         << " average_paint_us=" << average(totals_.paint_us)
         << " average_backbuffer_create_us=" << average(totals_.backbuffer_create_us)
         << " average_content_us=" << average(totals_.content_us)
         << " average_blit_us=" << average(totals_.blit_us);
    sink_(line.str());
    // Starts the next window at the logging time, with zeroed counts and totals.
    window_start_ = now;
    paints_ = 0;
    totals_ = ViewerPaintDurations{};
}

void ViewerPaintDiagnostics::note_painted_frame(const DecodedFrame& frame,
                                                const ViewerRect& drawn) {
    // Post-increment, so the first frame is number 0 and is always logged if its pixels are long
    // enough.
    const std::uint64_t number = painted_frames_++;
    // The byte offset of the middle pixel, assuming tight rows of 4-byte pixels. Example: a 4x2
    // frame gives (1*4+2)*4 = 24.
    const std::size_t center =
        (static_cast<std::size_t>(frame.height / 2) * frame.width + frame.width / 2) * 4;
    // A frame too short for its stated size is skipped but still counted.
    if (frame.pixels.size() < center + 4) return;
    const std::uint8_t* pixel = frame.pixels.data() + center;
    const std::array<std::uint8_t, 3> bgr{pixel[0], pixel[1], pixel[2]};
    // Frame 120 with the same centre colour as the last logged frame is skipped, and frame 240 is
    // tested again. Alpha is ignored in the comparison.
    const bool sampled = number == 0 || (number % painted_frame_sample_every == 0 &&
                                         (!logged_frame_ || bgr != logged_center_bgr_));
    if (!sampled) return;
    logged_frame_ = true;
    logged_center_bgr_ = bgr;
    sink_("viewer_painted_frame width=" + std::to_string(frame.width) +
          " height=" + std::to_string(frame.height) + " target=" + std::to_string(drawn.width()) +
          "x" + std::to_string(drawn.height()) + " center_bgra=" + std::to_string(pixel[0]) + "," +
          std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "," +
          std::to_string(pixel[3]));
}

}  // namespace brenmarlow::client
