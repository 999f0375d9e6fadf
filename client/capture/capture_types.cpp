/*
 * Implements the frame and capture helpers declared beside it. BgraPixels reads either a shared
 * block or an owned vector, and it turns a shared block into an owned copy the first time anything
 * writes. frame_byte_size and validate_bgra_frame check that a frame's bounds, stride and byte
 * count agree; compose code validates each frame this way before copying rows. The two parsers
 * turn option text into a backend and a monitor selection. select_capture_bounds turns that
 * selection into one rectangle, and place_cursor maps the cursor image into that rectangle's
 * coordinates.
 */
#include "client/capture/capture_types.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace brenmarlow::client {

BgraPixels BgraPixels::shared(std::shared_ptr<const std::uint8_t> data, std::size_t size) {
    BgraPixels pixels;
    pixels.shared_ = std::move(data);
    // A null block gets size 0, so shared_size_ is zero whenever shared_ is null, and size() then
    // falls back to the empty owned vector.
    pixels.shared_size_ = pixels.shared_ ? size : 0;
    return pixels;
}

std::vector<std::uint8_t>& BgraPixels::mutable_bytes() {
    if (shared_) {
        // Copies before dropping the pointer. Afterwards the object owns its bytes, so later calls
        // return owned_ without copying again.
        owned_.assign(shared_.get(), shared_.get() + shared_size_);
        shared_.reset();
        shared_size_ = 0;
    }
    return owned_;
}

std::vector<std::uint8_t> BgraPixels::release_owned() {
    // The shared block is dropped as well, so the object is empty whether it was shared or owned.
    shared_.reset();
    shared_size_ = 0;
    return std::exchange(owned_, {});
}

bool operator==(const BgraPixels& a, const BgraPixels& b) {
    // Compares content only, so a shared frame equals an owned one with the same bytes. The empty
    // check keeps memcmp away from possibly null data pointers.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::uint64_t frame_byte_size(std::uint32_t stride, std::int32_t height) {
    if (stride == 0 || height < 1) throw std::runtime_error("BGRA frame has invalid dimensions");
    const auto rows = static_cast<std::uint64_t>(height);
    if (stride > std::numeric_limits<std::uint64_t>::max() / rows) {
        throw std::runtime_error("BGRA frame is too large");
    }
    // stride is widened by rows, so 7680 * 1080 gives 8294400 with no 32-bit wraparound.
    return stride * rows;
}

void validate_bgra_frame(const BgraFrame& frame) {
    if (frame.bounds.width < 1 || frame.bounds.height < 1) {
        throw std::invalid_argument("BGRA frame bounds must contain pixels");
    }
    // Both sides are widened to 64 bits so width * 4 cannot wrap. A width of 1920 needs a stride
    // of at least 7680.
    if (static_cast<std::uint64_t>(frame.stride) <
        static_cast<std::uint64_t>(frame.bounds.width) * 4) {
        throw std::invalid_argument("BGRA frame stride is smaller than its pixel width");
    }
    // The earlier checks make stride at least 4 and height at least 1, so this call only computes
    // the size. The last row must also span the full stride, padding included.
    if (frame.pixels.size() < frame_byte_size(frame.stride, frame.bounds.height)) {
        throw std::invalid_argument("BGRA frame pixels do not cover its stride and height");
    }
}

CaptureBackend parse_capture_backend(std::string_view text) {
    // No option text means the default, automatic.
    if (text.empty() || text == "auto") return CaptureBackend::automatic;
    if (text == "gdi") return CaptureBackend::gdi;
    if (text == "desktop-duplication" || text == "dxgi") return CaptureBackend::desktop_duplication;
    throw std::invalid_argument(
        "--capture-backend must be auto, gdi, desktop-duplication, or dxgi.");
}

CaptureMonitorSelection parse_capture_monitor(std::string_view text) {
    if (text.empty() || text == "primary") return {CaptureMonitorMode::primary, 0};
    if (text == "all") return {CaptureMonitorMode::all, 0};
    const char* message = "--capture-monitor must be primary, all, or a zero-based monitor index.";
    // from_chars takes a leading minus but no plus and no blanks, which is the rule wanted.
    std::int32_t value = 0;
    const auto* end = text.data() + text.size();
    // ptr != end rejects trailing text such as "1x". An out-of-range number sets error, and "-1"
    // parses but fails value < 0. "2" yields index 2.
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || value < 0) throw std::invalid_argument(message);
    return {CaptureMonitorMode::index, value};
}

CaptureBounds select_capture_bounds(const std::vector<CaptureBounds>& monitors,
                                    const CaptureMonitorSelection& selection) {
    if (monitors.empty()) {
        throw std::invalid_argument("monitor selection requires at least one monitor");
    }
    // Every entry is checked, even in primary or index mode, so one empty monitor anywhere rejects
    // the whole list.
    for (const auto& monitor : monitors) {
        if (monitor.width < 1 || monitor.height < 1) {
            throw std::invalid_argument("monitor bounds must contain pixels");
        }
    }
    switch (selection.mode) {
        case CaptureMonitorMode::primary:
            for (const auto& monitor : monitors) {
                // If several entries are marked primary, the first one wins.
                if (monitor.primary) return monitor;
            }
            throw std::invalid_argument("monitor selection could not find a primary monitor");
        case CaptureMonitorMode::all: {
            // Edges are gathered in 64 bits. For example, (0,0,1920,1080) and (-1280,0,1280,1024)
            // give left -1280, right 1920, top 0 and bottom 1080, which is a 3200x1080 union.
            constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
            std::int64_t left = std::numeric_limits<std::int64_t>::max();
            std::int64_t top = left;
            std::int64_t right = std::numeric_limits<std::int64_t>::min();
            std::int64_t bottom = right;
            for (const auto& monitor : monitors) {
                const std::int64_t monitor_right = std::int64_t{monitor.x} + monitor.width;
                const std::int64_t monitor_bottom = std::int64_t{monitor.y} + monitor.height;
                if (monitor_right > int_max || monitor_bottom > int_max) {
                    throw std::invalid_argument("monitor bounds exceed supported coordinate range");
                }
                left = std::min<std::int64_t>(left, monitor.x);
                top = std::min<std::int64_t>(top, monitor.y);
                right = std::max(right, monitor_right);
                bottom = std::max(bottom, monitor_bottom);
            }
            // A union can span more than int32 even when every edge fits, for example from x =
            // -2^31 to 2^31 - 1.
            if (right - left > int_max || bottom - top > int_max) {
                throw std::invalid_argument("monitor bounds exceed supported coordinate range");
            }
            // The union never counts as a primary monitor.
            return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::int32_t>(right - left),
                    static_cast<std::int32_t>(bottom - top), false};
        }
        case CaptureMonitorMode::index:
            // The sign check covers selections built directly, since parse_capture_monitor already
            // rejects negative indexes.
            if (selection.index >= 0 &&
                static_cast<std::size_t>(selection.index) < monitors.size()) {
                return monitors[static_cast<std::size_t>(selection.index)];
            }
            throw std::invalid_argument("monitor index is out of range");
    }
    // Reached only for a mode value outside the three named enumerators.
    throw std::invalid_argument("unknown monitor selection mode");
}

CursorPlacement place_cursor(const CursorState& cursor, const CaptureBounds& bounds) {
    if (!cursor.valid || bounds.width < 1 || bounds.height < 1 || cursor.width < 1 ||
        cursor.height < 1) {
        return {};
    }
    // The image's top-left corner in rectangle coordinates. Cursor (2000,500), bounds x 1920, y 0
    // and hot spot (5,5) give (75,495).
    const std::int64_t x = std::int64_t{cursor.screen_x} - bounds.x - cursor.hotspot_x;
    const std::int64_t y = std::int64_t{cursor.screen_y} - bounds.y - cursor.hotspot_y;
    constexpr std::int64_t int_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
    // Half-open test: an image touching the rectangle only at its edge does not count as
    // overlapping.
    const bool overlaps =
        x + cursor.width > 0 && y + cursor.height > 0 && x < bounds.width && y < bounds.height;
    // The coordinate range is checked only after overlap, so any returned x and y fit in int32.
    if (!overlaps || x < int_min || x > int_max || y < int_min || y > int_max) return {};
    return {true, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), cursor.width,
            cursor.height};
}

}  // namespace brenmarlow::client
