#pragma once
// The "desktop-duplication" backend: MIT-SHM grabs into a pool of shared-memory buffers that
// frames share without a copy, XDamage telling whether anything changed, RandR telling when the
// screen layout moved under the capture. Also the backend-independent pieces: the typed
// acquisition failure, the composition of several frames into one, and the recovery that turns
// failures into a rebuilt duplication or a fall-back to the plain xcb_get_image path.
//
// Threading: a DesktopDuplicationCapture and a MultiOutputDuplicationCapture are used by one
// thread (the capture thread) and hold their own X connection. The frames they hand out may
// travel to any thread; a pool buffer is reused only once every frame sharing it is gone, and
// its memory stays mapped until then, even after the capture object and its connection are gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/capture/capture_types.h"

namespace brenmarlow::client {

enum class DesktopDuplicationFailure : std::int32_t {
    other = 0,
    access_lost = 1,
    wait_timeout = 2
};

// The one failure an acquisition raises. code is the X error code (0 where none applies).
class DesktopDuplicationError : public std::runtime_error {
  public:
    DesktopDuplicationError(const std::string& message, DesktopDuplicationFailure kind,
                            std::int32_t code = 0)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    DesktopDuplicationFailure kind() const { return kind_; }
    std::int32_t code() const { return code_; }

  private:
    DesktopDuplicationFailure kind_;
    std::int32_t code_;
};

// How long one acquisition waits for damage.
inline constexpr int duplication_wait_ms = 16;
// Pool buffers per capture object.
inline constexpr std::size_t duplication_pool_limit = 8;

// What the set-up matches the rectangle against: the display's RandR monitors with their CRTC
// rotation (XCB_RANDR_ROTATION_* bits; 1 is upright).
struct DuplicationOutput {
    CaptureBounds bounds;
    std::uint16_t rotation = 1;
};
using DuplicationOutputLookup = std::function<std::vector<DuplicationOutput>()>;

// One rectangle of the root window. Set-up failures (no pixels, no connection, no MIT-SHM or
// DAMAGE, "screen capture is unavailable: Desktop Duplication output not found for selected
// monitor", the rotation text) are std::runtime_error. outputs empty: the display's own RandR
// monitors.
class DesktopDuplicationCapture {
  public:
    explicit DesktopDuplicationCapture(const CaptureBounds& bounds,
                                       DuplicationOutputLookup outputs = {});
    ~DesktopDuplicationCapture();
    DesktopDuplicationCapture(const DesktopDuplicationCapture&) = delete;
    DesktopDuplicationCapture& operator=(const DesktopDuplicationCapture&) = delete;

    // A frame sharing a pool buffer (stride width * 4). Throws DesktopDuplicationError:
    // wait_timeout when nothing inside the rectangle changed within 16 ms or every pool buffer is
    // still held (the damage is kept for the next call), access_lost when the screen layout
    // changed or the connection broke, other for any other X failure.
    BgraFrame capture_bgra();
    // The rectangle as it is now, changed or not, into a pool buffer; the damage is left as it
    // was. Throws as capture_bgra, but never waits.
    BgraFrame snapshot_bgra();
    // Blocks up to limit on the X connection until something inside the rectangle changed or
    // the duplication is lost: true when the next capture_bgra has something to deliver or a
    // failure to raise, false when the time ran out. Consumes nothing.
    bool wait_for_change(std::chrono::milliseconds limit);

    const CaptureBounds& bounds() const;
    // Buffers the pool has made so far (at most 8).
    std::size_t pool_size() const;
    // Runs inside every grab, after the server handled the damage subtract and before it takes
    // the image, at the cost of one more round trip: what it draws lands in the grab and must
    // also show as damage next time.
    void set_grab_hook(std::function<void()> hook);

    struct Impl;

  private:
    friend class MultiOutputDuplicationCapture;
    // Grabs area; damage counts, and pixels stay, only inside the monitors, each of which must
    // match an output.
    DesktopDuplicationCapture(const CaptureBounds& area, const std::vector<CaptureBounds>& monitors,
                              DuplicationOutputLookup outputs);
    std::unique_ptr<Impl> impl_;
};

// All monitors as one frame: one grab of their union, the areas no monitor covers zeroed. A
// frame is due when anything changed on any monitor. Every monitor must match an output.
class MultiOutputDuplicationCapture {
  public:
    explicit MultiOutputDuplicationCapture(const std::vector<CaptureBounds>& monitors,
                                           DuplicationOutputLookup outputs = {});
    ~MultiOutputDuplicationCapture();
    MultiOutputDuplicationCapture(const MultiOutputDuplicationCapture&) = delete;
    MultiOutputDuplicationCapture& operator=(const MultiOutputDuplicationCapture&) = delete;

    // As DesktopDuplicationCapture::capture_bgra, over the union; std::runtime_error "screen
    // capture is unavailable: Desktop Duplication virtual desktop bounds changed" should the
    // grabbed rectangle ever differ from the union.
    BgraFrame capture_bgra();
    BgraFrame snapshot_bgra();
    bool wait_for_change(std::chrono::milliseconds limit);
    const CaptureBounds& bounds() const;
    std::size_t pool_size() const;

  private:
    CaptureBounds union_;
    DesktopDuplicationCapture capture_;
};

// The parts of area that no rectangle of covered touches, as disjoint rectangles.
std::vector<CaptureBounds> uncovered_areas(const CaptureBounds& area,
                                           const std::vector<CaptureBounds>& covered);

// One frame of the union of the frames' rectangles, each copied in list order, the rest zero.
// std::invalid_argument "BGRA composition requires at least one frame", the frame and union
// rules; std::runtime_error "screen bitmap is too large to encode".
BgraFrame compose_bgra_frames(const std::vector<BgraFrame>& frames);

// The session's hooks, in order: capture, reinitialise, the plain capture, release.
struct DuplicationRecoveryHooks {
    std::function<BgraFrame()> capture;
    std::function<void()> reinitialise;
    std::function<BgraFrame()> gdi_capture;
    std::function<void()> release;
};

// One frame of the active backend. A time-out is no frame, except the first frame of an
// automatic choice, which the plain capture supplies. A lost duplication is rebuilt and tried
// once more. Other failures move an automatic choice to gdi (released, active = gdi) and are
// rethrown for an explicit one. std::invalid_argument "Desktop Duplication BGRA recovery hooks
// must be populated" when a hook is missing.
std::optional<BgraFrame> capture_bgra_with_recovery(CaptureBackend requested,
                                                    CaptureBackend& active, bool first_frame,
                                                    const DuplicationRecoveryHooks& hooks);

}  // namespace brenmarlow::client
