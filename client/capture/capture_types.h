#pragma once
// What the host captures: rectangles of the virtual desktop, frames in memory, the capture
// option texts and the choice of one rectangle among the monitors. Pure values and functions,
// safe from any thread.

#include <cstdint>
#include <string_view>
#include <vector>

namespace brenmarlow::client {

struct CaptureBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
    bool operator==(const CaptureBounds&) const = default;
};

// Rows top to bottom, four bytes per pixel in memory order blue, green, red, and a fourth byte
// as the X server gives it (JPEG ignores it). Moved, never shared.
struct BgraFrame {
    CaptureBounds bounds;
    std::uint32_t stride = 0;
    std::vector<std::uint8_t> pixels;
};

// stride * height in 64 bits; std::runtime_error "BGRA frame has invalid dimensions" for a zero
// stride or a height below 1, "BGRA frame is too large" when the product overflows.
std::uint64_t frame_byte_size(std::uint32_t stride, std::int32_t height);

// std::invalid_argument with the first broken invariant: "BGRA frame bounds must contain
// pixels", "BGRA frame stride is smaller than its pixel width", "BGRA frame pixels do not cover
// its stride and height".
void validate_bgra_frame(const BgraFrame& frame);

enum class CaptureBackend : std::int32_t { automatic = 0, gdi = 1, desktop_duplication = 2 };
enum class CaptureMonitorMode : std::int32_t { primary = 0, all = 1, index = 2 };

struct CaptureMonitorSelection {
    CaptureMonitorMode mode = CaptureMonitorMode::primary;
    std::int32_t index = 0;
    bool operator==(const CaptureMonitorSelection&) const = default;
};

// Exact, case-sensitive option texts; std::invalid_argument with the option's sentence.
CaptureBackend parse_capture_backend(std::string_view text);
CaptureMonitorSelection parse_capture_monitor(std::string_view text);

// The rectangle the selection names; std::invalid_argument for an empty or degenerate list, a
// missing primary, an index out of range or a union beyond 32-bit coordinates.
CaptureBounds select_capture_bounds(const std::vector<CaptureBounds>& monitors,
                                    const CaptureMonitorSelection& selection);

// Where the cursor image lies relative to the captured rectangle, hot spot subtracted.
struct CursorPlacement {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const CursorPlacement&) const = default;
};

// The cursor as the display reports it; invalid when hidden, unreadable or fully transparent.
struct CursorState {
    bool valid = false;
    std::int32_t screen_x = 0;
    std::int32_t screen_y = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Visible only when some part of the image overlaps the rectangle; otherwise all zeros.
CursorPlacement place_cursor(const CursorState& cursor, const CaptureBounds& bounds);

}  // namespace brenmarlow::client
