/*
 * Runs the host's screen-capture loop and its cursor side-channel loop. host_capture_loop opens a
 * capture source through the injected CapturePlatform. Each cycle it publishes one of three things
 * to the shared slot: a captured frame, a snapshot when the screen has stayed still long enough,
 * or an idle mark. CapturePacing and RepaintPhase time the cycles, and a failure drops the source
 * and retries a second later while the connection stays up. The loop writes each frame's bounds to
 * capture_bounds. run_host_cursor_channel reads them to locate the cursor and sends changed
 * placements over its own channel, falling back to the main connection.
 */
#include "client/host/capture_thread.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/capabilities/codec_capabilities.h"
#include "protocol/media.h"
#include "stream/stage_timing.h"

namespace brenmarlow::client {
namespace {

using Clock = std::chrono::steady_clock;

// Adapts ScreenCaptureSession to CaptureSource by forwarding every call unchanged.
class X11CaptureSource final : public CaptureSource {
  public:
    X11CaptureSource(CaptureMonitorSelection selection, CaptureBackend backend)
        : session_(selection, backend) {}
    std::optional<BgraFrame> capture(std::vector<std::uint8_t> storage) override {
        return session_.capture_bgra(std::move(storage));
    }
    BgraFrame snapshot(std::vector<std::uint8_t> storage) override {
        return session_.snapshot_bgra(std::move(storage));
    }
    bool wait_for_change(std::chrono::milliseconds limit) override {
        return session_.wait_for_change(limit);
    }
    bool tells_changes() const override { return session_.tells_changes(); }
    CaptureBounds bounds() const override { return session_.selected_bounds(); }
    CaptureBackend requested_backend() const override { return session_.requested_backend(); }
    CaptureBackend active_backend() const override { return session_.active_backend(); }
    void mark_frame_delivered() override { session_.mark_frame_delivered(); }

  private:
    ScreenCaptureSession session_;
};

// Gives steady-clock milliseconds since that clock's epoch; the loop uses it only to time how long
// the gdi backend has been active.
std::uint64_t steady_ms(Clock::time_point time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// Throws on any status other than unchanged, so a desktop switch during capture goes to the loop's
// catch and causes a retry.
void check_binding(const InputDesktopBinding& binding) {
    if (binding.status != InputDesktopStatus::unchanged) {
        throw std::runtime_error(input_desktop_failure_text(binding));
    }
}

}  // namespace

CapturePlatform x11_capture_platform() {
    CapturePlatform platform;
    platform.bind_input_desktop = bind_thread_to_input_desktop;
    platform.open = [](CaptureMonitorSelection selection, CaptureBackend backend) {
        return std::unique_ptr<CaptureSource>(
            std::make_unique<X11CaptureSource>(selection, backend));
    };
    platform.locate_cursor = locate_cursor_in_capture;
    return platform;
}

// Rounds the interval up after normalizing the rate. A rate of 60 gives (1000000 + 59) / 60 =
// 16667 µs.
std::int64_t CapturePacing::interval_us(std::int32_t fps) {
    const std::int64_t rate = normalize_capture_fps(fps);
    return (1000000 + rate - 1) / rate;
}

std::chrono::microseconds CapturePacing::wait_for(std::int32_t fps, Clock::time_point cycle_start,
                                                  Clock::time_point now) {
    const std::int32_t rate = normalize_capture_fps(fps);
    // The schedule is anchored only on the first call or after a rate change, at cycle_start plus
    // one interval. After that, next_due_ moves only through advance_past, so the slow cycles do
    // not shift later deadlines.
    if (!scheduled_ || rate != rate_) {
        scheduled_ = true;
        rate_ = rate;
        interval_us_ = interval_us(rate);
        next_due_ = cycle_start + std::chrono::microseconds(interval_us_);
    }
    if (next_due_ <= now) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(next_due_ - now);
}

// Nothing moves until the deadline has passed. Every slot already missed is then skipped: with an
// interval of 16667 µs and now 40000 µs past next_due_, missed = 2 + 1 = 3, so the deadline moves
// 50001 µs to 10001 µs after now.
void CapturePacing::advance_past(Clock::time_point now) {
    const auto interval = std::chrono::microseconds(interval_us_);
    if (next_due_ > now) return;
    const auto missed = (now - next_due_) / interval + 1;
    next_due_ += interval * missed;
}

// Keeps the last `kept` change times oldest first, shifting out the oldest when the array is full.
void RepaintPhase::note_change(Clock::time_point at) {
    if (count_ == kept) {
        std::copy(changes_.begin() + 1, changes_.end(), changes_.begin());
        --count_;
    }
    changes_[static_cast<std::size_t>(count_++)] = at;
}

// A hold is returned only when four things are true: `kept` changes are recorded, at least
// cycles_between_holds cycles have passed since the last hold, every gap between changes lies
// within 90% to 110% of the interval, and the last change is more than one eighth but less than
// one interval before `due`. With an interval of 16667 µs and an age of 5000 µs, the hold is 11667
// µs plus margin_us. The capture then lands just after the next expected repaint.
std::chrono::microseconds RepaintPhase::hold_at(Clock::time_point due, std::int64_t interval_us) {
    using std::chrono::microseconds;
    ++cycles_since_hold_;
    if (count_ < kept || cycles_since_hold_ < cycles_between_holds) return microseconds(0);
    for (int i = 1; i < kept; ++i) {
        const auto gap =
            std::chrono::duration_cast<microseconds>(changes_[static_cast<std::size_t>(i)] -
                                                     changes_[static_cast<std::size_t>(i - 1)])
                .count();
        if (gap * 10 < interval_us * 9 || gap * 10 > interval_us * 11) return microseconds(0);
    }
    const Clock::time_point last = changes_[kept - 1];
    const auto age = std::chrono::duration_cast<microseconds>(due - last).count();
    if (age < 0 || age * 8 <= interval_us || age >= interval_us) return microseconds(0);
    cycles_since_hold_ = 0;
    return microseconds(interval_us - age + margin_us);
}

// Cycles build up until at least one second has passed. The rates are then divided by the real
// elapsed time: 120 cycles and 60 published frames over 1.2 s give cycle_fps 100 and frame_fps 50.
// The window then restarts. Negative cycle times count as zero, and cycles_ is never zero when a
// line is made.
std::optional<std::string> CaptureRateWindow::note_cycle(bool published, std::int64_t cycle_us,
                                                         Clock::time_point now) {
    ++cycles_;
    if (published) ++frames_;
    total_cycle_us_ += std::max<std::int64_t>(cycle_us, 0);
    const auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - window_start_).count();
    if (elapsed_us < 1000000) return std::nullopt;
    const auto per_second = [elapsed_us](std::uint64_t count) {
        return static_cast<double>(count) * 1000000.0 / static_cast<double>(elapsed_us);
    };
    std::ostringstream line;
    line << "diagnostic_capture cycle_fps=" << per_second(cycles_)
         << " frame_fps=" << per_second(frames_) << " average_capture_us="
         << static_cast<double>(total_cycle_us_) / static_cast<double>(cycles_);
    window_start_ = now;
    cycles_ = 0;
    frames_ = 0;
    total_cycle_us_ = 0;
    return line.str();
}

void host_capture_loop(CaptureThreadContext& context) {
    auto& platform = context.platform;
    std::unique_ptr<CaptureSource> session;
    std::uint64_t gdi_since_ms = 0;
    std::uint64_t last_published_ms = 0;
    bool waiting_for_retry = false;
    bool capture_unavailable = false;
    bool failure_announced = false;
    Clock::time_point retry_at{};
    Clock::time_point last_announcement{};
    CapturePacing pacing;
    RepaintPhase phase;
    StageTimingWindow capture_timing("capture");
    std::optional<CaptureRateWindow> rates;
    // The rate window exists only when diagnostic timing is on, and it uses the diagnostic clock
    // rather than the steady clock.
    if (context.diagnostic_timing) rates.emplace(context.diagnostic_clock());
    CaptureRateWindow::Clock::time_point diagnostic_cycle_start{};

    // Sleeps until the paced deadline, then moves the deadline past the current time so a late
    // wake-up does not cause a burst of catch-up cycles.
    auto pace = [&](std::int32_t fps, Clock::time_point cycle_start) {
        const auto wait = pacing.wait_for(fps, cycle_start, Clock::now());
        if (wait.count() > 0) interruptible_sleep_us(context.stop.running, wait.count());
        pacing.advance_past(Clock::now());
    };
    // After a delivered frame, on a source that can tell: watches for the first change until
    // the next capture is due, then holds that capture when the repaint phase asks for it.
    auto pace_behind_repaints = [&](std::int32_t fps, Clock::time_point cycle_start) {
        const auto wait = pacing.wait_for(fps, cycle_start, Clock::now());
        const Clock::time_point due = Clock::now() + wait;
        // A zero-length wait first picks up a change already pending, even when `due` has already
        // passed.
        bool changed = session->wait_for_change(std::chrono::milliseconds(0));
        while (!changed && context.stop.running.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
            if (left.count() <= 0) break;
            changed = session->wait_for_change(left);
        }
        if (changed) {
            phase.note_change(Clock::now());
        } else {
            phase.forget();
        }
        const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
        if (rest.count() > 0) interruptible_sleep_us(context.stop.running, rest.count());
        // The hold is measured against `due`, not the wake-up time, so the change ages in
        // RepaintPhase match the scheduled cycle.
        const auto hold = phase.hold_at(due, pacing.current_interval_us());
        if (hold.count() > 0) {
            interruptible_sleep_us(context.stop.running, hold.count());
            // After a hold the schedule is restarted instead of advanced, because the cycle has
            // moved off its old grid.
            pacing.restart();
            return;
        }
        pacing.advance_past(Clock::now());
    };
    bool delivered = false;
    auto wall_now = [&] { return static_cast<std::uint64_t>(context.wall_ms()); };
    // Takes a pooled pixel buffer when a pool is set; otherwise the source gets an empty vector to
    // fill.
    auto storage = [&] {
        return context.pixel_buffers != nullptr ? context.pixel_buffers->take()
                                                : std::vector<std::uint8_t>{};
    };
    // Slices of at most 100 ms keep a stop prompt; each ends early only on a change.
    auto wait_while_still = [&] {
        while (context.stop.running.load()) {
            const std::uint64_t now = wall_now();
            if (now < last_published_ms) return;  // the clock went back: let the capture decide
            const std::uint64_t since = now - last_published_ms;
            if (since >= still_screen_refresh_ms) return;
            const auto slice = std::min<std::uint64_t>(still_screen_refresh_ms - since, 100);
            if (session->wait_for_change(std::chrono::milliseconds(slice))) return;
        }
    };

    while (context.stop.running.load()) {
        const Clock::time_point cycle_start = Clock::now();
        const std::int32_t fps = context.stream.capture_fps.load();
        if (rates) diagnostic_cycle_start = context.diagnostic_clock();
        // While a retry is pending, the loop only publishes idle and paces. A false return from
        // the slot ends the loop.
        if (!session && waiting_for_retry && cycle_start < retry_at) {
            if (!context.slot.publish_idle(wall_now())) break;
            pace(fps, cycle_start);
            continue;
        }
        try {
            // An automatic source that fell back to gdi is reopened at most once a second to try
            // the faster backend again. A source that switched to gdi after opening has
            // gdi_since_ms of zero and is reopened at once.
            if (session && session->requested_backend() == CaptureBackend::automatic &&
                session->active_backend() == CaptureBackend::gdi &&
                (gdi_since_ms == 0 || steady_ms(Clock::now()) - gdi_since_ms >= 1000)) {
                session.reset();  // try the faster backend again once a second
            }
            if (!session) {
                // Binding with true is for opening, and only the failed status stops it; later
                // captures use check_binding, which rejects any change.
                const auto binding = platform.bind_input_desktop(true);
                if (binding.status == InputDesktopStatus::failed) {
                    throw std::runtime_error(input_desktop_failure_text(binding));
                }
                session = platform.open(context.selection, context.backend);
                waiting_for_retry = false;
                gdi_since_ms =
                    session->active_backend() == CaptureBackend::gdi ? steady_ms(Clock::now()) : 0;
            }
            // The wall time is taken once before the grab and serves as the frame's timestamp and
            // as the base for still-screen timing.
            const std::uint64_t capture_time = wall_now();
            bool handed_over = false;
            delivered = false;
            check_binding(platform.bind_input_desktop(false));
            const Clock::time_point grab_start = Clock::now();
            // An empty capture means no new frame. A snapshot then goes out only for the first
            // frame, after the wall clock went back, or once still_screen_refresh_ms has passed
            // since the last publish.
            if (auto frame = session->capture(storage())) {
                if (context.diagnostic_timing) {
                    const Clock::time_point grabbed = Clock::now();
                    const auto grab_us =
                        std::chrono::duration_cast<std::chrono::microseconds>(grabbed - grab_start);
                    if (auto line = capture_timing.record(grab_us.count(), grabbed)) {
                        context.log.error(*line);
                    }
                }
                last_published_ms = capture_time;
                context.capture_bounds.set(frame->bounds);
                // The last argument is false for a fresh capture and true for a snapshot.
                if (!context.slot.publish_bgra(std::move(*frame), capture_time, false)) break;
                handed_over = true;
                delivered = true;
            } else if (last_published_ms == 0 || capture_time < last_published_ms ||
                       capture_time - last_published_ms >= still_screen_refresh_ms) {
                check_binding(platform.bind_input_desktop(false));
                auto snapshot = session->snapshot(storage());
                session->mark_frame_delivered();
                last_published_ms = capture_time;
                context.capture_bounds.set(snapshot.bounds);
                if (!context.slot.publish_bgra(std::move(snapshot), capture_time, true)) break;
                handed_over = true;
            }
            if (!handed_over) {
                // Cycles that hand nothing over still publish idle, using the same capture time.
                if (!context.slot.publish_idle(capture_time)) break;
            } else if (capture_unavailable) {
                context.log.error(
                    "屏幕捕获已恢复 / Screen capture recovered; the Host connection remained "
                    "active.");
                capture_unavailable = false;
                failure_announced = false;
            }
            if (rates) {
                const auto now = context.diagnostic_clock();
                const auto cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    now - diagnostic_cycle_start);
                if (auto line = rates->note_cycle(handed_over, cycle_us.count(), now)) {
                    context.log.error(*line);
                }
            }
            // The still screen's wait is pacing, not work of this cycle.
            if (!handed_over) wait_while_still();
        } catch (const std::exception& error) {
            const auto now = Clock::now();
            // The first failure of a streak is always logged. Repeats within 30 seconds of the
            // last logged message are kept silent, but each still resets the source and schedules
            // a retry.
            if (!(capture_unavailable && failure_announced &&
                  now - last_announcement < std::chrono::seconds(30))) {
                context.log.error(
                    std::string("屏幕暂时不可用，连接继续保持 / Screen capture is temporarily "
                                "unavailable; keeping the Host connected: ") +
                    error.what());
                last_announcement = now;
                failure_announced = true;
            }
            capture_unavailable = true;
            session.reset();
            retry_at = now + std::chrono::seconds(1);
            waiting_for_retry = true;
            if (!context.slot.publish_idle(wall_now())) break;
        }
        // Repaint-aware pacing runs only after a freshly captured frame from a source that reports
        // changes. Snapshots, idle cycles and failures use plain pacing and clear the phase
        // history.
        if (delivered && session && session->tells_changes()) {
            pace_behind_repaints(fps, cycle_start);
        } else {
            phase.forget();
            pace(fps, cycle_start);
        }
    }
    // The slot is stopped on every way out of the loop, including the breaks on a failed publish.
    context.slot.stop();
}

namespace {

// The cursor thread's side channel and its schedule.
class CursorChannel {
  public:
    explicit CursorChannel(CursorChannelContext& context) : context_(context) {}
    ~CursorChannel() { close(); }

    void close() {
        if (socket_) socket_->close();
        socket_.reset();
    }

    // An open socket is reused. While the reconnect backoff runs, this returns false without
    // trying. A new registration schedules the first heartbeat 2 s later, and a failed one starts
    // a 2 s backoff.
    bool connect() {
        if (socket_) return true;
        if (Clock::now() < next_reconnect_) return false;
        try {
            std::unique_ptr<HostLeaseAuthorizer> authorizer;
            if (context_.make_authorizer) authorizer = context_.make_authorizer();
            socket_ = std::make_unique<net::TcpSocket>(register_side_channel(
                context_.options, host_codec_capabilities(), context_.endpoint, context_.security,
                "host-cursor", authorizer.get(), context_.errors));
            next_heartbeat_ = Clock::now() + std::chrono::seconds(2);
            context_.log.info("host cursor channel connected");
            return true;
        } catch (const std::exception& error) {
            fail_later();
            context_.log.error(
                std::string("host cursor channel unavailable; using primary channel fallback: ") +
                error.what());
            return false;
        }
    }

    // A heartbeat is sent every 2 s only while connected. A failed heartbeat closes the channel
    // and starts the backoff without touching the main connection.
    void heartbeat_if_due() {
        if (!socket_ || Clock::now() < next_heartbeat_) return;
        try {
            net::send_secured_frame(*socket_, protocol::MessageType::heartbeat, {},
                                    control_send_timeout_ms, context_.security.send);
            next_heartbeat_ = Clock::now() + std::chrono::seconds(2);
        } catch (const std::exception& error) {
            context_.log.error(std::string("host cursor channel heartbeat failed: ") +
                               error.what());
            fail_later();
        }
    }

    // Tries the side channel first and falls back to the main connection when it is down or its
    // send fails. Only a failure on the main connection requests a session stop and returns false.
    bool send(const protocol::Bytes& payload) {
        if (connect()) {
            try {
                net::send_secured_frame(*socket_, protocol::MessageType::cursor_update, payload,
                                        control_send_timeout_ms, context_.security.send);
                return true;
            } catch (const std::exception& error) {
                context_.log.error(
                    std::string(
                        "host cursor channel send failed; using primary channel fallback: ") +
                    error.what());
                fail_later();
            }
        }
        try {
            context_.main_connection.send_control(protocol::MessageType::cursor_update, payload);
            return true;
        } catch (const std::exception& error) {
            request_session_stop(context_.stop, context_.log,
                                 std::string("cursor send failed: ") + error.what());
            return false;
        }
    }

  private:
    void fail_later() {
        close();
        next_reconnect_ = Clock::now() + std::chrono::seconds(2);
    }

    CursorChannelContext& context_;
    std::unique_ptr<net::TcpSocket> socket_;
    Clock::time_point next_reconnect_{};
    // This initial time is replaced with a fresh one on each successful connect.
    Clock::time_point next_heartbeat_ = Clock::now() + std::chrono::seconds(2);
};

}  // namespace

// Polls every 8 ms. A placement is sent when visibility changes, or when the cursor is visible and
// its placement differs from the last one sent; movement while hidden is not sent. Sequence
// numbers start at 1 and advance only after a send succeeds.
void run_host_cursor_channel(CursorChannelContext& context) {
    CursorChannel channel(context);
    std::optional<CursorPlacement> last_sent;
    std::uint64_t sequence = 0;
    while (context.stop.running.load()) {
        channel.heartbeat_if_due();
        const CaptureBounds bounds = context.capture_bounds.get();
        // Bounds stay empty until the capture loop has published a frame, so no cursor is located
        // before then.
        if (bounds.width > 0 && bounds.height > 0) {
            const CursorPlacement placement = context.locate_cursor(bounds);
            const bool unchanged = last_sent && last_sent->visible == placement.visible &&
                                   (!placement.visible || *last_sent == placement);
            if (!unchanged) {
                const auto payload =
                    protocol::encode_cursor_update(context.options.device_id, sequence + 1,
                                                   static_cast<std::uint64_t>(unix_time_ms()),
                                                   {placement.visible, placement.x, placement.y,
                                                    static_cast<std::uint32_t>(placement.width),
                                                    static_cast<std::uint32_t>(placement.height)});
                // A false return means even the main connection failed and a stop was requested,
                // so the loop ends.
                if (!channel.send(payload)) break;
                ++sequence;
                last_sent = placement;
            }
        }
        interruptible_sleep_us(context.stop.running, 8000);
    }
}

}  // namespace brenmarlow::client
