#pragma once
// The host's capture thread (paced by the capture frame rate, surviving capture failures) and
// its cursor thread (changes of the cursor every 8 ms on a "host-cursor" side channel, or on
// the main connection while the side channel is down).
//
// Threading: host_capture_loop runs on "host-capture" and is the only user of its capture
// session and X connection; it writes the capture bounds under their mutex. The cursor thread
// ("host-cursor") owns the side-channel socket; it touches the main connection only under its
// send gate.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/capture/capture_types.h"
#include "client/capture/pixel_buffer_pool.h"
#include "client/capture/screen_capture.h"
#include "client/host/host_session_state.h"
#include "client/host/host_video_pipeline.h"
#include "stream/client_options.h"
#include "stream/relay_registration.h"
#include "stream/session_control.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

// One capture session as the capture thread uses it.
class CaptureSource {
  public:
    virtual ~CaptureSource() = default;
    // Both write into storage when they can, reusing its capacity.
    virtual std::optional<BgraFrame> capture(std::vector<std::uint8_t> storage) = 0;
    // A fresh snapshot of the selected rectangle, whatever the backend.
    virtual BgraFrame snapshot(std::vector<std::uint8_t> storage) = 0;
    // Blocks up to limit until the screen may have changed; true at once where the source cannot
    // tell (the capture thread then polls at its frame rate).
    virtual bool wait_for_change(std::chrono::milliseconds /*limit*/) { return true; }
    // True when wait_for_change really waits for a change.
    virtual bool tells_changes() const { return false; }
    virtual CaptureBounds bounds() const = 0;
    virtual CaptureBackend requested_backend() const = 0;
    virtual CaptureBackend active_backend() const = 0;
    virtual void mark_frame_delivered() = 0;
};

// The display facilities the capture and cursor threads call; the X11 ones by default.
struct CapturePlatform {
    std::function<InputDesktopBinding(bool force)> bind_input_desktop;
    std::function<std::unique_ptr<CaptureSource>(CaptureMonitorSelection, CaptureBackend)> open;
    std::function<CursorPlacement(const CaptureBounds&)> locate_cursor;
};
CapturePlatform x11_capture_platform();

// Capture pacing: ceil(1000000 / fps) µs per frame (fps normalised to 1..60, below 1 is 10);
// a late cycle skips the missed ticks.
class CapturePacing {
  public:
    using Clock = std::chrono::steady_clock;
    // How long to wait after a cycle that started at cycle_start, now being now.
    std::chrono::microseconds wait_for(std::int32_t fps, Clock::time_point cycle_start,
                                       Clock::time_point now);
    // Moves the schedule past now by whole intervals.
    void advance_past(Clock::time_point now);
    static std::int64_t interval_us(std::int32_t fps);
    std::int64_t current_interval_us() const { return interval_us_; }
    Clock::time_point next_due() const { return next_due_; }
    // The next wait starts a new schedule from its cycle's start.
    void restart() { scheduled_ = false; }

  private:
    bool scheduled_ = false;
    std::int32_t rate_ = 0;
    std::int64_t interval_us_ = 0;
    Clock::time_point next_due_{};
};

// Keeps captures just behind a screen that repaints at the capture rate. The capture schedule
// and the repaints then tick at the same rate with a fixed offset: a schedule that happens to
// fall just before each repaint shows every picture almost a frame late, for good. Once the
// first change after each capture comes at the capture interval, and the change waiting at a
// due capture is more than an eighth of an interval old, the capture is held until just after the
// next repaint (one repaint is then never shown) and the schedule restarts from there.
class RepaintPhase {
  public:
    using Clock = std::chrono::steady_clock;
    // The first change after a capture was seen at `at`.
    void note_change(Clock::time_point at);
    // A cycle went by without a change: the repaints are not regular.
    void forget() { count_ = 0; }
    // At a capture due at `due`: how long to hold it (zero: capture now).
    std::chrono::microseconds hold_at(Clock::time_point due, std::int64_t interval_us);

  private:
    static constexpr int kept = 4;
    static constexpr std::int64_t margin_us = 500;  // the repaint lands before the capture
    static constexpr int cycles_between_holds = 30;
    std::array<Clock::time_point, kept> changes_{};  // oldest first
    int count_ = 0;
    int cycles_since_hold_ = cycles_between_holds;
};

// BRENMARLOW_DIAGNOSTIC_TIMING: how often the capture thread cycles and hands frames over, and
// how long a cycle's work takes, over windows of at least a second. Capture thread only.
class CaptureRateWindow {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CaptureRateWindow(Clock::time_point start) : window_start_(start) {}
    // One cycle whose work took cycle_us and which handed a frame over when `published`. Once a
    // second or more has passed since the window began: the "diagnostic_capture" line, and the
    // window starts again at `now`.
    std::optional<std::string> note_cycle(bool published, std::int64_t cycle_us,
                                          Clock::time_point now);

  private:
    Clock::time_point window_start_;
    std::uint64_t cycles_ = 0;
    std::uint64_t frames_ = 0;
    std::int64_t total_cycle_us_ = 0;
};

struct CaptureThreadContext {
    SessionStopState& stop;
    StreamLog& log;
    HostStreamState& stream;
    LatestFrameSlot& slot;
    CaptureBackend backend;
    CaptureMonitorSelection selection;
    SharedCaptureBounds& capture_bounds;
    CapturePlatform platform;
    PixelBufferPool* pixel_buffers = nullptr;  // buffers of frames the encoder is done with
    std::function<std::int64_t()> wall_ms = unix_time_ms;
    // BRENMARLOW_DIAGNOSTIC_TIMING: a "capture" stage line a second (time to grab a changed frame)
    // and a "diagnostic_capture" line of the thread's rates, timed by diagnostic_clock.
    bool diagnostic_timing = false;
    std::function<std::chrono::steady_clock::time_point()> diagnostic_clock =
        std::chrono::steady_clock::now;
};

// An unchanged screen still goes out this often, as a refresh snapshot.
inline constexpr std::uint64_t still_screen_refresh_ms = 2000;

// Returns when the session stops or the slot refuses a hand-off; always stops the slot. While
// the screen is still it sleeps on the source's change wait until the refresh is due.
void host_capture_loop(CaptureThreadContext& context);

struct CursorChannelContext {
    SessionStopState& stop;
    StreamLog& log;
    const ClientOptions& options;
    protocol::Endpoint endpoint;
    const net::TransportSecurityContext& security;
    // Makes the lease authorizer of the "host-cursor" role; empty without the agent pipe.
    std::function<std::unique_ptr<HostLeaseAuthorizer>()> make_authorizer;
    HostConnection& main_connection;
    SharedCaptureBounds& capture_bounds;
    std::function<CursorPlacement(const CaptureBounds&)> locate_cursor;
    const RelayErrorTexts& errors;
};

void run_host_cursor_channel(CursorChannelContext& context);

}  // namespace brenmarlow::client
