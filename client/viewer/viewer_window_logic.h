#pragma once
// The viewer window's logic without a toolkit: where the picture goes in the client area, how a
// client point maps to host pixels, which cursor is drawn, the statistics card layout, the
// repaint back-off, and the frame slot in which the newest submission wins.
//
// Threading: the functions are pure. ViewerFrameSlot is safe from any thread (one mutex and an
// atomic counter). RepaintBackoff belongs to the window thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "media/pixel_buffer.h"
#include "client/viewer/viewer_window_interface.h"

namespace brenmarlow::client {

struct ViewerRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool contains(std::int32_t x, std::int32_t y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
    bool operator==(const ViewerRect&) const = default;
};

struct ViewerPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ViewerPoint&) const = default;
};

// The frame letterboxed into the target, centred; none when it cannot be drawn.
std::optional<ViewerRect> fit_frame_rect(std::uint32_t frame_width, std::uint32_t frame_height,
                                         const ViewerRect& target);
// A client point inside the drawn picture in host frame pixels; none outside it.
std::optional<ViewerPoint> map_client_point_to_frame(std::uint32_t frame_width,
                                                     std::uint32_t frame_height,
                                                     const ViewerRect& client, ViewerPoint point);
// The point clamped into the drawn picture, then mapped.
std::optional<ViewerPoint> map_clamped_client_point(std::uint32_t frame_width,
                                                    std::uint32_t frame_height,
                                                    const ViewerRect& client, ViewerPoint point);

// The frame's cursor unless a side-channel cursor is valid and not older (both timestamps set).
std::optional<RemoteCursorState> choose_remote_cursor(
    const std::optional<RemoteCursorState>& frame_cursor,
    const std::optional<RemoteCursorState>& side_cursor);
// The cursor's rectangle in client pixels, or none when nothing is to be drawn.
std::optional<ViewerRect> scale_cursor_rect(const RemoteCursorState& cursor,
                                            std::uint32_t frame_width, std::uint32_t frame_height,
                                            const ViewerRect& drawn);

struct StatsCardLayout {
    ViewerRect card;
    ViewerRect header;
    bool expanded = false;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
};
// None when the client area is too small for any card (the text box is drawn then).
std::optional<StatsCardLayout> layout_stats_card(const ViewerRect& client, bool expanded);

// Paints that fail to present are retried after 16, 32, 64, 128 and then every 250 ms; a new
// frame or a new size restarts the series, a paint that presents ends it.
class RepaintBackoff {
  public:
    // The next retry delay after a paint that did not present; none when a retry is already
    // scheduled for this same frame and size.
    std::optional<std::int32_t> on_paint_failed(std::uint64_t frame_number, std::int32_t width,
                                                std::int32_t height, bool timer_active);
    void reset();
    bool armed() const { return armed_; }
    std::uint32_t generation() const { return generation_; }

  private:
    bool armed_ = false;
    std::uint32_t step_ = 0;
    std::uint32_t generation_ = 1;
    std::uint64_t frame_number_ = 0;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

// One decoded or JPEG picture, immutable once published. Its buffer goes back to the decoder
// that made it, if any, when the last holder lets go of it.
struct DecodedFrame {
    DecodedFrame() = default;
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;
    ~DecodedFrame();

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelBuffer pixels;  // BGRA, rows of width * 4 bytes
    std::optional<RemoteCursorState> cursor;
    std::uint64_t number = 0;                              // the submission that made it current
    std::chrono::steady_clock::time_point submitted_at{};  // when its submission began
    PictureOrigin origin;
};

// What changed in the picture since the window last took the changes: all of it, or rectangles
// in picture pixels (16-row bands, each as wide as its changes).
struct FrameChanges {
    bool everything = false;
    std::vector<ViewerRect> rects;
    bool empty() const { return !everything && rects.empty(); }
};

// Threading: safe from any thread; mutex_ guards current_, latest_number_ and pending_changes_.
class ViewerFrameSlot {
  public:
    // Copies the rows; false when refused or when a newer submission started meanwhile.
    bool submit_bgra(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                     std::span<const std::uint8_t> pixels,
                     const std::optional<RemoteCursorState>& cursor);
    // Keeps the buffer (tight rows of width * 4 bytes) instead of copying it; false when refused.
    // The origin's changes are taken instead of comparing when the current picture is the one
    // its decoder made just before.
    bool submit_bgra_buffer(std::uint32_t width, std::uint32_t height, PixelBuffer&& pixels,
                            PictureOrigin&& origin, const std::optional<RemoteCursorState>& cursor);
    bool submit_jpeg(std::span<const std::uint8_t> jpeg,
                     const std::optional<RemoteCursorState>& cursor);
    std::shared_ptr<const DecodedFrame> current() const;
    std::uint64_t latest_number() const;
    // The changes of every picture published since the last call, so that a window repaints
    // only those parts; a picture of another size or from JPEG changes everything.
    FrameChanges take_changes();

  private:
    bool publish(std::uint64_t number, std::shared_ptr<DecodedFrame> frame, FrameChanges changes);

    std::atomic<std::uint64_t> submission_counter_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<const DecodedFrame> current_;
    std::uint64_t latest_number_ = 0;
    FrameChanges pending_changes_;
};

std::optional<RemoteCursorState> cursor_from_protocol(
    const std::optional<protocol::CursorState>& cursor);

}  // namespace brenmarlow::client
