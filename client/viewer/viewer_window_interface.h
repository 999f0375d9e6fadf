#pragma once
// What the viewer's workers may ask of the viewer window. The window (client/viewer/window/)
// implements it; workers call it only inside the session's callback gate. Every member is safe
// from any thread and never blocks on the window's own thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "media/picture_changes.h"
#include "media/pixel_buffer.h"
#include "input/viewer_input_event.h"
#include "protocol/media.h"

namespace brenmarlow::client {

// The host cursor as the host reported it, in host frame pixels.
struct RemoteCursorState {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;

    bool operator==(const RemoteCursorState&) const = default;
};

// The video statistics the overlay shows.
struct ViewerStatsSnapshot {
    bool has_frames = false;
    bool paused = false;
    std::uint64_t frames = 0;
    double fps = 0.0;
    double kbps = 0.0;
    double latest_kb = 0.0;
    std::uint64_t age_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t dropped = 0;
    std::uint64_t local_dropped = 0;

    bool operator==(const ViewerStatsSnapshot&) const = default;
};

// Receives every local input event while the host grants input; true when it was taken.
using ViewerInputHandler = std::function<bool(const ViewerInputEvent&)>;

class ViewerWindowInterface {
  public:
    virtual ~ViewerWindowInterface() = default;

    // Decodes a JPEG picture and makes it the current frame; true when it became current.
    virtual bool submit_jpeg_frame(std::span<const std::uint8_t> jpeg,
                                   const std::optional<protocol::CursorState>& cursor) = 0;
    // Copies a BGRA picture (rows of `stride` bytes) and makes it the current frame; true when
    // it became current. No cursor leaves the window's remote cursor as it is.
    virtual bool submit_bgra_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                   std::span<const std::uint8_t> pixels,
                                   const std::optional<protocol::CursorState>& cursor) = 0;
    // The same for a picture of tight rows (width x 4 bytes) whose buffer the window may keep
    // instead of copying it (giving it back through origin.pool when it lets go of it, and taking
    // origin.changes instead of comparing); by default it is copied as above.
    virtual bool submit_bgra_buffer(std::uint32_t width, std::uint32_t height, PixelBuffer&& pixels,
                                    PictureOrigin&& /*origin*/,
                                    const std::optional<protocol::CursorState>& cursor) {
        return submit_bgra_frame(width, height, width * 4, pixels, cursor);
    }
    // Replaces the status line (UTF-8); the statistics card collapses.
    virtual void set_status(std::string text) = 0;
    // Ends the window's message loop for this session.
    virtual void stop_message_loop() = 0;
    // The side channel's cursor; the caller has already dropped updates that are not newer.
    virtual void set_remote_cursor(const RemoteCursorState& cursor) = 0;
    // Shows the statistics instead of the status text.
    virtual void update_stats(const ViewerStatsSnapshot& snapshot) = 0;
    // Replaces the input handler (empty: none); what went through the old one is released
    // through it first.
    virtual void set_input_handler(ViewerInputHandler handler) = 0;
};

}  // namespace brenmarlow::client
