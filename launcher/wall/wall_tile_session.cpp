/*
 * Holds the state that one screen-wall tile shares between its connection thread, the cursor
 * channel and the window: a mutex-guarded view copied out by view(), the stream policy, the
 * picture box, the socket list, and the file and input queues. Producers change view_ under
 * mutex_, then call notify_frame or notify_status outside it. notify coalesces these calls through
 * a ScreenWallNotificationGate, so each gate has at most one notice in flight until the window
 * acknowledges it. prepare_start stops and joins any earlier thread, then resets all state and
 * applies the config, before start_screen_wall_session launches run_screen_wall_slot. stop marks
 * stopping, shuts the sockets, wakes the thread, joins it and detaches the sinks.
 */
#include "launcher/wall/wall_tile_session.h"

#include <algorithm>
#include <chrono>

#include "launcher/wall/picture_fit.h"
#include "launcher/wall/wall_tile_connection.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::launcher {

namespace {

// Shared by every gate; it starts at 1 so that 0 can mean no pending notice.
std::atomic<std::uint64_t> notification_counter{1};

// Wall-clock milliseconds, compared with the capture timestamps that frames carry to give latency.
std::uint64_t system_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Resizes to the full capacity first, so the wipe also covers bytes past the current length that
// were left from earlier contents.
void wipe(std::string& text) noexcept {
    text.resize(text.capacity());
    protocol::secure_wipe(text.data(), text.size());
    text.clear();
}

}  // namespace

// Skips 0 when the counter wraps, because a gate uses 0 to mean nothing pending; relaxed order is
// enough, since only uniqueness matters.
std::uint64_t next_notification_token() {
    for (;;) {
        const std::uint64_t token = notification_counter.fetch_add(1, std::memory_order_relaxed);
        if (token != 0) {
            return token;
        }
    }
}

// If a notice is already pending, this only marks dirty so the acknowledgement yields one more;
// otherwise the new token is the one the caller must post. E.g. three updates before the window
// acknowledges give one posted notice and one follow-up.
std::optional<std::uint64_t> ScreenWallNotificationGate::begin_notification() {
    std::lock_guard lock(mutex_);
    if (pending_token_ != 0) {
        dirty_ = true;
        return std::nullopt;
    }
    pending_token_ = next_notification_token();
    dirty_ = false;
    return pending_token_;
}

// A zero or stale token is ignored. A match either ends the pending period or, if updates arrived
// meanwhile, returns a fresh token that the caller posts as the follow-up.
std::optional<std::uint64_t> ScreenWallNotificationGate::acknowledge(std::uint64_t token) {
    if (token == 0) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (token != pending_token_) {
        return std::nullopt;
    }
    if (dirty_) {
        pending_token_ = next_notification_token();
        dirty_ = false;
        return pending_token_;
    }
    pending_token_ = 0;
    return std::nullopt;
}

// Used when posting failed, so the gate does not wait for an acknowledgement that will never come.
void ScreenWallNotificationGate::cancel(std::uint64_t token) {
    if (token == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (token == pending_token_) {
        pending_token_ = 0;
        dirty_ = false;
    }
}

std::uint64_t ScreenWallNotificationGate::pending_token() const {
    std::lock_guard lock(mutex_);
    return pending_token_;
}

bool ScreenWallNotificationGate::dirty() const {
    std::lock_guard lock(mutex_);
    return dirty_;
}

RouteSecrets::RouteSecrets(std::string token, std::string transport_secret)
    : token_(std::move(token)), transport_secret_(std::move(transport_secret)) {}

// Overwrites both secrets before their memory is released.
RouteSecrets::~RouteSecrets() {
    wipe(token_);
    wipe(transport_secret_);
}

ScreenWallViewerConfig copy_construct_viewer_config(const ScreenWallViewerConfig& config) {
    return config;
}

// Example: 0 or below becomes 10, 75 becomes 60, and 30 stays; quality 0 becomes 88; a bitrate
// below 128 becomes 5000, not 128.
std::int32_t clamp_wall_fps(std::int32_t fps) { return fps > 60 ? 60 : (fps <= 0 ? 10 : fps); }

std::int32_t clamp_wall_jpeg_quality(std::int32_t quality) {
    return quality > 100 ? 100 : (quality <= 0 ? 88 : quality);
}

std::int32_t clamp_wall_bitrate_kbps(std::int32_t kbps) {
    return kbps > 50000 ? 50000 : (kbps < 128 ? 5000 : kbps);
}

// Monotonic milliseconds, unaffected by changes to the system clock; used for frame age and file
// hold times.
std::uint64_t steady_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count()) /
           1000000;
}

ScreenWallSession::~ScreenWallSession() {
    try {
        stop();
    } catch (...) {
        // A destructor cannot report; the thread has been joined or was never started.
    }
}

// Caller holds mutex_. Drops queued input and files and any pending control or command request;
// the atomic copy lets stopping() be read without the lock.
void ScreenWallSession::mark_stopping_locked() {
    stopping_ = true;
    stopping_flag_.store(true, std::memory_order_release);
    view_.file_queue_length = 0;
    input_queue_.clear();
    file_queue_.clear();
    control_wanted_ = false;
    control_request_due_ = false;
    control_request_sent_ = false;
    command_pending_ = false;
    command_action_.clear();
    command_request_id_.clear();
    view_.status_text = std::u16string(stop_marker);
    // Shut down, never close: the tile thread still owns the descriptors, and a send it is
    // blocked in returns with an error instead of waiting for a relay that stopped reading.
    for (net::TcpSocket* socket : sockets_) {
        socket->close();
    }
    tile_wake_.signal();  // also between connections, where no socket is registered
}

void ScreenWallSession::request_stop() {
    std::lock_guard lock(mutex_);
    mark_stopping_locked();
}

// Marks stopping, then joins outside the lock so the thread can still take mutex_ while it winds
// down; the sinks are cleared afterwards, so no notice reaches the window after the join.
void ScreenWallSession::stop() {
    {
        std::lock_guard lock(mutex_);
        mark_stopping_locked();
    }
    if (thread_.joinable()) {
        thread_.join();  // from the tile thread itself this throws resource_deadlock_would_occur
    }
    std::lock_guard lock(mutex_);
    notices_ = nullptr;
    publish_observer_ = nullptr;
    slot_ = -1;
}

bool ScreenWallSession::stopping() const { return stopping_flag_.load(std::memory_order_acquire); }

bool stop_requested(const ScreenWallSession& session) { return session.stopping(); }

// Copies under the lock and derives the rest outside it: frame age comes from the steady clock,
// and a sent or failed file line is cleared once its hold has passed and no file is queued. E.g. a
// success at t with a 5000 ms hold shows until t + 5000.
ScreenWallTileView ScreenWallSession::view() const {
    ScreenWallTileView copy;
    std::uint64_t until_ms = 0;
    {
        std::lock_guard lock(mutex_);
        copy = view_;
        until_ms = file_status_until_ms_;
    }
    const std::uint64_t now = steady_now_ms();
    copy.frame_age_ms =
        copy.last_frame_ms != 0 && copy.last_frame_ms <= now ? now - copy.last_frame_ms : 0;
    if ((copy.file_state == 3 || copy.file_state == 4) && copy.file_queue_length == 0 &&
        until_ms != 0 && now >= until_ms) {
        copy.file_state = 0;
        copy.file_name.clear();
        copy.file_text.clear();
        copy.file_bytes_sent = 0;
        copy.file_bytes_total = 0;
    }
    return copy;
}

// On reconnecting, a command in state 3 or 4 is cleared, and a control request is re-armed if
// control was wanted; disconnecting drops the picture, both cursors and queued input, so no stale
// frame is shown. The status text is set in either case.
void ScreenWallSession::set_status(std::u16string text, bool connected) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        const bool was = view_.connected;
        view_.connected = connected;
        if (connected && !was) {
            if (view_.command_state == 3 || view_.command_state == 4) {
                view_.command_state = 0;
                view_.command_text.clear();
                command_pending_ = false;
                command_action_.clear();
                command_request_id_.clear();
            }
            view_.control_state = control_wanted_ ? 2 : 1;
            view_.control_text = control_wanted_
                                     ? u"正在申请控制权 / Requesting remote control"
                                     : u"单击画面开始控制 / Click the screen to control";
            control_request_due_ = control_wanted_;
            control_request_sent_ = false;
        } else if (!connected) {
            view_.has_frame = false;
            view_.frame_width = 0;
            view_.frame_height = 0;
            view_.display_width = 0;
            view_.display_height = 0;
            view_.frame_sequence = 0;
            view_.last_frame_ms = 0;
            view_.frame_age_ms = 0;
            view_.latency_ms = 0;
            view_.cursor_shown = false;
            view_.cursor = {};
            view_.cursor_sequence = 0;
            view_.cursor_timestamp_ms = 0;
            view_.frame_pixels.reset();
            frame_cursor_ = {};
            channel_cursor_ = {};
            input_queue_.clear();
            control_request_due_ = false;
            control_request_sent_ = false;
            view_.control_state = 0;
            view_.control_text = u"画面未连接 / Screen not connected";
        }
        view_.status_text = std::move(text);
    }
    notify_frame();
}

// The frame's cursor wins when the channel has none, or when both timestamps are nonzero and the
// channel's is older. E.g. frame 1000 ms and channel 990 ms picks the frame; a present channel
// sample with timestamp 0 wins over the frame cursor.
void ScreenWallSession::choose_cursor_locked() {
    const bool frame_wins =
        frame_cursor_.present &&
        (!channel_cursor_.present ||
         (frame_cursor_.timestamp_ms != 0 && channel_cursor_.timestamp_ms != 0 &&
          channel_cursor_.timestamp_ms < frame_cursor_.timestamp_ms));
    const TileCursorSample& chosen = frame_wins ? frame_cursor_ : channel_cursor_;
    view_.cursor_shown = chosen.present && chosen.shape.visible;
    view_.cursor = chosen.shape;
    view_.cursor_sequence = chosen.sequence;
    view_.cursor_timestamp_ms = chosen.timestamp_ms;
}

void ScreenWallSession::publish_frame(std::uint32_t width, std::uint32_t height,
                                      std::uint64_t sequence, std::uint64_t capture_timestamp_ms,
                                      const TileCursorShape& cursor, std::uint64_t skipped,
                                      client::PixelBuffer pixels, std::uint32_t display_width,
                                      std::uint32_t display_height) {
    // Made before the lock: the buffer takes the pixels over without copying them.
    auto shared = std::make_shared<const client::PixelBuffer>(std::move(pixels));
    // Slot and observer are copied under the lock, and the observer is called after it is
    // released.
    std::int32_t slot = -1;
    FramePublishObserver* observer = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        slot = slot_;
        observer = publish_observer_;
        view_.connected = true;
        view_.has_frame = true;
        view_.frame_width = width;
        view_.frame_height = height;
        view_.display_width = display_width;
        view_.display_height = display_height;
        view_.frame_sequence = sequence;
        view_.frames_shown += 1;
        view_.last_frame_ms = steady_now_ms();
        const std::uint64_t wall_ms = system_now_ms();
        // Latency stays 0 when the frame carries no capture timestamp or the host's clock is ahead
        // of this one.
        view_.latency_ms = capture_timestamp_ms != 0 && wall_ms >= capture_timestamp_ms
                               ? wall_ms - capture_timestamp_ms
                               : 0;
        view_.frames_skipped += skipped;
        view_.status_text = u"实时画面 / Live";
        view_.frame_pixels = std::move(shared);
        // Stores the cursor that came with this frame, then lets choose_cursor_locked weigh it
        // against the channel cursor.
        frame_cursor_ = TileCursorSample{true, cursor, sequence, capture_timestamp_ms};
        choose_cursor_locked();
    }
    if (observer != nullptr) {
        observer->frame_published(slot, sequence);
    }
    notify_frame();
}

std::optional<LayoutRect> ScreenWallSession::painted_cursor_box_locked() const {
    // Drawn only over a picture, into the picture's fit in the box the painter last reported.
    if (!view_.cursor_shown || !view_.has_frame) {
        return std::nullopt;
    }
    const CursorBox cursor{view_.cursor.visible, view_.cursor.x, view_.cursor.y, view_.cursor.width,
                           view_.cursor.height};
    const auto frame_width = static_cast<std::int32_t>(view_.frame_width);
    const auto frame_height = static_cast<std::int32_t>(view_.frame_height);
    if (box_width_ == 0 || box_height_ == 0) {
        // No layout yet: any change of the shape counts.
        return LayoutRect{cursor.x, cursor.y, cursor.width, cursor.height};
    }
    const LayoutRect fitted =
        fit_picture_rect(static_cast<std::int32_t>(box_width_),
                         static_cast<std::int32_t>(box_height_), frame_width, frame_height);
    return host_cursor_box(fitted, frame_width, frame_height, cursor);
}

void ScreenWallSession::apply_channel_cursor(const TileCursorSample& sample) {
    bool repaint = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        // The first sample after a disconnect always repaints, since the tile is marked connected
        // again.
        const bool was_connected = view_.connected;
        const std::optional<LayoutRect> before = painted_cursor_box_locked();
        view_.connected = true;
        channel_cursor_ = sample;
        choose_cursor_locked();
        // A cursor that lands on the same pixels of the tile changes nothing on screen; a
        // hundred tiles would otherwise repaint twice per frame for it.
        repaint = !was_connected || painted_cursor_box_locked() != before;
    }
    if (repaint) {
        notify_frame();
    }
}

void ScreenWallSession::update_stream_policy(std::string codec, std::int32_t fps,
                                             std::int32_t quality, std::int32_t kbps) {
    // Values are clamped before they are compared, so a request that clamps to the current policy
    // bumps no revision and wakes nothing.
    fps = clamp_wall_fps(fps);
    quality = clamp_wall_jpeg_quality(quality);
    kbps = clamp_wall_bitrate_kbps(kbps);
    std::lock_guard lock(mutex_);
    if (codec != video_codec_ || fps != capture_fps_ || quality != jpeg_quality_ ||
        kbps != video_bitrate_kbps_) {
        video_codec_ = std::move(codec);
        capture_fps_ = fps;
        jpeg_quality_ = quality;
        video_bitrate_kbps_ = kbps;
        policy_revision_ += 1;
        tile_wake_.signal();
    }
}

// The revision lets the connection thread tell whether the policy changed since it last read it.
WallStreamPolicy ScreenWallSession::stream_policy() const {
    std::lock_guard lock(mutex_);
    return WallStreamPolicy{video_codec_, capture_fps_, jpeg_quality_, video_bitrate_kbps_,
                            policy_revision_};
}

// Reported by the painter; painted_cursor_box_locked fits the picture into this box.
void ScreenWallSession::set_picture_box(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(mutex_);
    box_width_ = width;
    box_height_ = height;
}

std::pair<std::uint32_t, std::uint32_t> ScreenWallSession::picture_box() const {
    std::lock_guard lock(mutex_);
    return {box_width_, box_height_};
}

// Copies the sinks under the lock, then asks the gate outside it. A posted notice carries the
// token the window must acknowledge, and a failed post cancels it. Does nothing while stopping, or
// when no sink or gate is set.
void ScreenWallSession::notify(bool status) {
    TileNoticeSink* notices = nullptr;
    std::int32_t slot = -1;
    std::shared_ptr<ScreenWallNotificationGate> gate;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || notices_ == nullptr) {
            return;
        }
        notices = notices_;
        slot = slot_;
        gate = status ? status_gate_ : frame_gate_;
    }
    if (!gate) {
        return;
    }
    const std::optional<std::uint64_t> token = gate->begin_notification();
    if (!token) {
        return;
    }
    const TileNotice notice{status ? TileNoticeKind::status : TileNoticeKind::frame,
                            slot < 0 ? -1 : slot, *token};
    if (!notices->post_tile_notice(notice)) {
        gate->cancel(*token);
    }
}

void ScreenWallSession::notify_frame() { notify(false); }

// A status change also posts a frame notice, and the frame notice goes first.
void ScreenWallSession::notify_status() {
    notify(false);
    notify(true);
}

// A socket attached after stopping began is shut at once, because mark_stopping_locked has already
// gone over the list.
void ScreenWallSession::attach_socket(net::TcpSocket* socket) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(socket);
    if (stopping_) {
        socket->close();
    }
}

void ScreenWallSession::detach_socket(net::TcpSocket* socket) {
    std::lock_guard lock(mutex_);
    // Only unregisters; the socket stays owned by the tile thread.
    std::erase(sockets_, socket);
}

// Calls stop() first, so a running thread is joined before its state is reset. Gates are replaced
// only when the config supplies them. policy_revision_ increases instead of resetting, so the new
// policy's revision differs from the one the previous thread last read.
void ScreenWallSession::prepare_start(const ScreenWallViewerConfig& config) {
    stop();
    // The stop's own wake is for the thread just joined, not the next one.
    tile_wake_.clear();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    stopping_flag_.store(false, std::memory_order_release);
    notices_ = config.notices;
    publish_observer_ = config.publish_observer;
    slot_ = config.slot;
    if (config.frame_gate) {
        frame_gate_ = config.frame_gate;
    }
    if (config.status_gate) {
        status_gate_ = config.status_gate;
    }
    video_codec_ = config.video_codec;
    capture_fps_ = clamp_wall_fps(config.capture_fps);
    jpeg_quality_ = clamp_wall_jpeg_quality(config.jpeg_quality);
    video_bitrate_kbps_ = clamp_wall_bitrate_kbps(config.video_bitrate_kbps);
    policy_revision_ += 1;
    view_ = ScreenWallTileView{};
    view_.status_text = u"正在启动画面墙 / Starting screen wall";
    view_.control_text = u"画面未连接 / Screen not connected";
    frame_cursor_ = {};
    channel_cursor_ = {};
    file_status_until_ms_ = 0;
    input_queue_.clear();
    file_queue_.clear();
    batch_bytes_committed_ = 0;
    next_file_batch_id_ = 1;
    control_wanted_ = false;
    control_request_due_ = false;
    control_request_sent_ = false;
    command_pending_ = false;
    command_action_.clear();
    command_request_id_.clear();
}

// The settings are applied from the config first, then the config is moved into the thread. The
// thread holds the session by reference, so stop() must join it before the session goes away, as
// the destructor does.
void start_screen_wall_session(ScreenWallSession& session, ScreenWallViewerConfig config) {
    session.prepare_start(config);
    session.thread_ = std::thread([&session, moved = std::move(config)]() mutable {
        run_screen_wall_slot(session, std::move(moved));
    });
}

}  // namespace brenmarlow::launcher
