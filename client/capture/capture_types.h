#pragma once
// What the host captures: rectangles of the virtual desktop, frames in memory, the capture
// option texts and the choice of one rectangle among the monitors. Pure values and functions,
// safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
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

// The bytes of a frame: either a vector the frame owns, or a read-only block shared with its
// producer (a shared-memory capture buffer) that stays untouched while any holder keeps it, so
// that a capture reaches the encoder without a copy. Reading never copies; every mutating call
// first copies shared bytes into an owned vector. Copying the object copies owned bytes and
// shares shared ones. Not synchronised: one frame belongs to one thread at a time, while
// copies of a shared block may live on several threads.
class BgraPixels {
  public:
    BgraPixels() = default;
    BgraPixels(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}  // NOLINT
    BgraPixels& operator=(std::vector<std::uint8_t> owned) {
        owned_ = std::move(owned);
        shared_.reset();
        shared_size_ = 0;
        return *this;
    }
    // size bytes at data, kept alive (and unchanged) by data's owner.
    static BgraPixels shared(std::shared_ptr<const std::uint8_t> data, std::size_t size);

    const std::uint8_t* data() const { return shared_ ? shared_.get() : owned_.data(); }
    std::size_t size() const { return shared_ ? shared_size_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    const std::uint8_t& operator[](std::size_t index) const { return data()[index]; }
    // Writable access: copies shared bytes first, so read through a const frame to avoid that.
    std::uint8_t& operator[](std::size_t index) { return mutable_bytes()[index]; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    bool is_shared() const { return shared_ != nullptr; }

    // The bytes as an owned vector, copied out of a shared block first.
    std::vector<std::uint8_t>& mutable_bytes();
    void assign(std::size_t count, std::uint8_t value) { mutable_bytes().assign(count, value); }
    template <typename Iterator>
    requires(!std::is_integral_v<Iterator>) void assign(Iterator first, Iterator last) {
        mutable_bytes().assign(first, last);
    }
    void resize(std::size_t count) { mutable_bytes().resize(count); }
    void pop_back() { mutable_bytes().pop_back(); }
    // The owned vector for reuse (empty for a shared block); this object is left empty.
    std::vector<std::uint8_t> release_owned();

    friend bool operator==(const BgraPixels& a, const BgraPixels& b);

  private:
    std::vector<std::uint8_t> owned_;
    std::shared_ptr<const std::uint8_t> shared_;
    std::size_t shared_size_ = 0;
};

// Rows top to bottom, four bytes per pixel in memory order blue, green, red, and a fourth byte
// as the X server gives it (JPEG ignores it).
struct BgraFrame {
    CaptureBounds bounds;
    std::uint32_t stride = 0;
    BgraPixels pixels;
    // Set by a capture that tracks damage: which capture made the frame, its grab number (from
    // 1), and the rectangles (frame coordinates) that may differ from grab number - 1 of the same
    // capture. grab 0: unknown.
    std::uint64_t capture = 0;
    std::uint64_t grab = 0;
    std::vector<CaptureBounds> changes;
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
