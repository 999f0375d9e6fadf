#pragma once
// Screen capture of the X display named by DISPLAY: the monitors (RandR 1.5, else the root
// window), the "gdi" backend (xcb_get_image of one rectangle, copied once into a BgraFrame),
// the XFixes cursor and each thread's own X connection.
//
// Threading: every thread that captures keeps its own X connection (thread-local), opened by
// bind_thread_to_input_desktop and reused by the functions below on that thread; a
// ScreenCaptureSession belongs to one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/capture/capture_types.h"
#include "platform/input_desktop.h"

namespace brenmarlow::client {

using platform::InputDesktopStatus;

struct InputDesktopBinding {
    InputDesktopStatus status = InputDesktopStatus::unchanged;
    std::uint32_t error = 0;  // the X connection error code, for failed
};

// Makes sure the calling thread holds a working connection to the display. Without force, a
// check less than 100 ms after the previous one does nothing. A connection that broke is
// reopened ("switched": the display the thread captures is a new one); one that cannot be
// opened is "failed". The first open of a thread is "unchanged". Never throws.
InputDesktopBinding bind_thread_to_input_desktop(bool force);

// "screen capture is unavailable: could not open the active input desktop (X error N)" or,
// for a switch, "screen capture input desktop changed; rebuilding the capture session".
std::string input_desktop_failure_text(const InputDesktopBinding& binding);

// The RandR monitors of the thread's display in the server's order (the first one primary when
// the server names none), or the root window as one primary monitor when RandR reports none.
// std::runtime_error "screen capture is unavailable: <step> failed with X error <code>" when the
// display cannot be queried.
std::vector<CaptureBounds> enumerate_monitors();

// The monitor list a session starts from; tests inject their own.
using MonitorEnumerator = std::function<std::vector<CaptureBounds>()>;

// The size rules of a capture, checked before anything is allocated or requested:
// "screen capture is unavailable: selected monitor has no pixels", "screen bitmap is too large
// to encode".
void check_gdi_capture_size(const CaptureBounds& bounds);

// One rectangle of the root window as a BgraFrame with stride width * 4, written into storage
// (whose capacity is reused). Only 32-bit little-endian ZPixmap images of depth 24 or 32 are
// taken; other formats are refused.
BgraFrame capture_gdi_bgra(const CaptureBounds& bounds, std::vector<std::uint8_t> storage = {});

// Never throws: an unreadable, empty or fully transparent cursor is invalid.
CursorState read_cursor_state();
CursorPlacement locate_cursor_in_capture(const CaptureBounds& bounds);

// One capture session: its monitor list and rectangle are fixed at construction.
class ScreenCaptureSession {
  public:
    // Throws what the enumeration or the selection throws, and for an explicit
    // desktop_duplication the set-up failure of that backend; an automatic choice whose
    // duplication cannot be set up runs on gdi. Injected monitors also stand for the outputs the
    // duplication matches its rectangle against.
    ScreenCaptureSession(CaptureMonitorSelection selection, CaptureBackend requested,
                         MonitorEnumerator monitors = {});
    ~ScreenCaptureSession();
    ScreenCaptureSession(const ScreenCaptureSession&) = delete;
    ScreenCaptureSession& operator=(const ScreenCaptureSession&) = delete;

    // One frame of the active backend: a gdi frame written into storage, or a duplication frame
    // sharing a pool buffer. Empty when nothing changed (or every pool buffer is held), except
    // for the first frame of an automatic choice. A lost duplication is rebuilt once per call;
    // failures move an automatic choice to gdi for good and are thrown for an explicit one.
    std::optional<BgraFrame> capture_bgra(std::vector<std::uint8_t> storage = {});

    // The selected rectangle as it is now, whatever changed: through the duplication's pool
    // while one is set up (no copy, no wait), else, or should that fail, the plain capture into
    // storage. Throws what the plain capture throws.
    BgraFrame snapshot_bgra(std::vector<std::uint8_t> storage = {});

    // Waits up to limit for a change the duplication's damage reports; true at once on gdi,
    // which cannot tell, and when the duplication is lost (the next capture meets the failure).
    bool wait_for_change(std::chrono::milliseconds limit);
    // True when wait_for_change waits for damage (the duplication backends), false where it
    // answers at once.
    bool tells_changes() const;

    CaptureBackend requested_backend() const;
    CaptureBackend active_backend() const;
    const CaptureMonitorSelection& selection() const;
    const CaptureBounds& selected_bounds() const;
    // No GPU frames exist on this platform, so the texture path is never taken.
    bool has_single_output_duplication() const { return false; }
    bool frame_delivered() const;
    void mark_frame_delivered();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::client
