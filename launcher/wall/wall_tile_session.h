#pragma once
// The live state of one screen-wall tile, shared by the tile's connection thread (which decodes
// and publishes) and the window's thread (which paints copies of it and asks for changes), and
// the notification gates through which the tile asks the window to repaint.
//
// Threading: every ScreenWallSession operation locks `mutex_` itself and may be called from any
// thread, never with that mutex held. Gate mutexes are taken only after the session mutex has been
// released, and no notice is posted with any lock held. The session owns the tile
// thread; `stop` (window thread) joins it. Sockets the tile thread registers are shut down (never
// closed) by `request_stop`, so a send blocked on a relay that stopped reading returns.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/decoder_facade.h"
#include "media/pixel_buffer.h"
#include "input/viewer_input_event.h"
#include "launcher/layout_rect.h"
#include "launcher/wall/tile_notice.h"
#include "launcher/wall/tile_wake.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::launcher {

// At most one window message per gate in flight; changes meanwhile only mark the gate dirty.
// Threading: all members under `mutex_`; any thread.
class ScreenWallNotificationGate {
  public:
    // Tile side: a fresh token to post, or none when a message is already in flight.
    std::optional<std::uint64_t> begin_notification();
    // Window side: after painting. A new token to post when changes arrived meanwhile.
    std::optional<std::uint64_t> acknowledge(std::uint64_t token);
    // The post of `token` failed: the next notification posts again.
    void cancel(std::uint64_t token);

    std::uint64_t pending_token() const;
    bool dirty() const;

  private:
    mutable std::mutex mutex_;
    std::uint64_t pending_token_ = 0;  // 0: none in flight
    bool dirty_ = false;
};

// Process-wide token counter shared by every gate; never returns 0.
std::uint64_t next_notification_token();

// The relay token and transport secret of one route, held once and shared by every config copy
// (a wall of 100 tiles makes some 200); the storage is wiped when the last copy lets go.
class RouteSecrets {
  public:
    RouteSecrets(std::string token, std::string transport_secret);
    RouteSecrets(const RouteSecrets&) = delete;
    RouteSecrets& operator=(const RouteSecrets&) = delete;
    ~RouteSecrets();

    std::string_view token() const { return token_; }
    std::string_view transport_secret() const { return transport_secret_; }

  private:
    std::string token_;
    std::string transport_secret_;
};

using RelayAuthorizer =
    std::function<void(net::TcpSocket&, std::string_view role, std::string_view viewer_id,
                       std::string_view target_id, std::uint64_t capability_mask)>;

// Makes a tile's H.264/HEVC decoders; empty means the facade's default backends.
using TileDecoderFactory = std::function<std::unique_ptr<client::MediaFoundationH264Decoder>(
    protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height, std::string* error)>;

// Seams for tests of the connection thread.
struct TileTestHooks {
    // Runs on the tile thread after each registration, with the connection's send function.
    std::function<void(const std::function<void(protocol::MessageType, protocol::ByteView)>&)>
        after_registration;
    // Run on the tile thread around each idle wait of the receive loop, with the time-out it
    // is given; the second also with what ended it.
    std::function<void(std::int64_t timeout_ms)> before_idle_wait;
    std::function<void(std::int64_t timeout_ms, const TileWaitResult& result)> idle_wait_ended;
};

// Told of every frame a tile publishes, on the tile's thread, once the view holds it. Only
// measuring programs give one; without it a publish pays nothing for it.
class FramePublishObserver {
  public:
    virtual void frame_published(std::int32_t slot, std::uint64_t sequence) = 0;

  protected:
    ~FramePublishObserver() = default;
};

struct ScreenWallViewerConfig {
    TileNoticeSink* notices = nullptr;  // none: the tile tells nobody of its changes
    std::string host = "127.0.0.1";
    std::uint16_t port = 38580;
    std::shared_ptr<const RouteSecrets> secrets;  // token and transport secret; none = both empty
    net::TransportEncryptionMode transport_encryption = net::TransportEncryptionMode::disabled;
    std::string viewer_id = "viewer-001";
    std::string target_id = "host-001";
    std::string video_codec = "auto";
    std::int32_t capture_fps = 10;
    std::int32_t jpeg_quality = 88;
    std::int32_t video_bitrate_kbps = 5000;
    std::int32_t slot = -1;
    std::shared_ptr<ScreenWallNotificationGate> frame_gate;
    std::shared_ptr<ScreenWallNotificationGate> status_gate;
    RelayAuthorizer relay_authorizer;
    TileDecoderFactory decoder_factory;
    std::shared_ptr<TileTestHooks> test_hooks;
    // Kept alive by the caller until the tile has stopped.
    FramePublishObserver* publish_observer = nullptr;

    std::string_view token() const { return secrets ? secrets->token() : std::string_view(); }
    std::string_view transport_secret() const {
        return secrets ? secrets->transport_secret() : std::string_view();
    }
};

// Copies share the gates, the secrets holder and the authorizer.
ScreenWallViewerConfig copy_construct_viewer_config(const ScreenWallViewerConfig& config);

struct TileCursorShape {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const TileCursorShape&, const TileCursorShape&) = default;
};

struct TileCursorSample {
    bool present = false;
    TileCursorShape shape;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp_ms = 0;  // host capture time, Unix ms; 0 unknown
};

// What the window paints for one tile; copies share the pixel buffer.
struct ScreenWallTileView {
    bool connected = false;
    bool has_frame = false;
    std::uint32_t frame_width = 0;  // the host's picture size (input mapping)
    std::uint32_t frame_height = 0;
    std::uint32_t display_width = 0;  // size of frame_pixels, fitted to the tile's box
    std::uint32_t display_height = 0;
    std::uint64_t frame_sequence = 0;
    std::uint64_t frames_shown = 0;
    std::uint64_t last_frame_ms = 0;
    std::uint64_t frame_age_ms = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t frames_skipped = 0;
    bool cursor_shown = false;
    TileCursorShape cursor;
    std::uint64_t cursor_sequence = 0;
    std::uint64_t cursor_timestamp_ms = 0;
    std::uint32_t control_state = 0;
    std::u16string control_text;
    std::uint32_t file_state = 0;
    std::u16string file_name;
    std::u16string file_text;
    std::uint64_t file_bytes_sent = 0;
    std::uint64_t file_bytes_total = 0;
    std::uint64_t file_queue_length = 0;
    std::uint64_t file_batch_id = 0;
    std::uint64_t batch_bytes_sent = 0;
    std::uint64_t batch_bytes_total = 0;
    std::uint64_t batch_file_count = 0;
    std::uint64_t batch_files_sent = 0;
    std::uint64_t batch_files_failed = 0;
    std::uint32_t command_state = 0;
    std::u16string command_text;
    std::u16string status_text;
    std::shared_ptr<const client::PixelBuffer> frame_pixels;  // BGRA, display size
};

inline constexpr std::u16string_view stop_marker = u"__stop__";

// Stream limits as the tile asks them of the host: the high side takes the limit, the low side
// falls back to the default.
std::int32_t clamp_wall_fps(std::int32_t fps);
std::int32_t clamp_wall_jpeg_quality(std::int32_t quality);
std::int32_t clamp_wall_bitrate_kbps(std::int32_t kbps);

struct WallStreamPolicy {
    std::string video_codec;
    std::int32_t capture_fps = 10;
    std::int32_t jpeg_quality = 88;
    std::int32_t video_bitrate_kbps = 5000;
    std::uint64_t revision = 0;
};

// One input event waiting for the tile thread, as the text it sends.
struct QueuedWallInput {
    bool is_move = false;     // may be merged with a following move
    bool is_release = false;  // a button or key up: never dropped for want of room
    std::string text;
};

inline constexpr std::size_t wall_input_queue_limit = 256;
// Releases go past the limit (a key left down on the agent is worse than a late event); this
// bounds how far, beyond any number of keys and buttons an operator can hold.
inline constexpr std::size_t wall_input_release_overflow = 256;
inline constexpr std::size_t wall_input_per_pass = 64;

// What one pass of the tile thread takes from the control state.
struct TileControlWork {
    bool send_request = false;
    std::vector<std::string> events;
};

struct TileCommandWork {
    std::string action;
    std::string request_id;
};

struct QueuedWallFile {
    std::filesystem::path path;  // absolute
    std::uint64_t size = 0;
    std::uint64_t batch_id = 0;
};

inline constexpr std::size_t wall_file_queue_limit = 256;

struct WallFileTransfer;

class ScreenWallSession {
  public:
    ScreenWallSession() = default;
    ScreenWallSession(const ScreenWallSession&) = delete;
    ScreenWallSession& operator=(const ScreenWallSession&) = delete;
    ~ScreenWallSession();

    // Steps of a start before its thread: stop, take the window, gates and policy from the
    // config, reset the view. start_screen_wall_session runs it; tests use it to drive a session
    // without a connection thread.
    void prepare_start(const ScreenWallViewerConfig& config);
    void request_stop();
    void stop();
    ScreenWallTileView view() const;
    bool stopping() const;

    void set_status(std::u16string text, bool connected);
    // width x height is the host's picture; the pixels are display_width x display_height.
    void publish_frame(std::uint32_t width, std::uint32_t height, std::uint64_t sequence,
                       std::uint64_t capture_timestamp_ms, const TileCursorShape& cursor,
                       std::uint64_t skipped, client::PixelBuffer pixels,
                       std::uint32_t display_width, std::uint32_t display_height);
    // A cursor update from the video connection or the cursor channel.
    void apply_channel_cursor(const TileCursorSample& sample);
    void update_stream_policy(std::string codec, std::int32_t fps, std::int32_t quality,
                              std::int32_t kbps);
    WallStreamPolicy stream_policy() const;

    // The tile's picture box from the window's latest layout; 0 x 0 until the first.
    void set_picture_box(std::uint32_t width, std::uint32_t height);
    std::pair<std::uint32_t, std::uint32_t> picture_box() const;

    void notify_frame();
    void notify_status();

    // Any thread that gives the tile thread work (or stops it) wakes it from its idle wait.
    void wake_tile_thread() noexcept { tile_wake_.signal(); }
    // Tile thread only: the wake its receive loop waits on.
    TileWake& tile_wake() noexcept { return tile_wake_; }

    // Tile thread: sockets that request_stop shuts down. Register after connecting and
    // unregister before the socket is destroyed. Registering on a stopping session shuts the
    // socket down at once.
    void attach_socket(net::TcpSocket* socket);
    void detach_socket(net::TcpSocket* socket);

    // Remote control, Agent commands and file sending: the locked halves of the tile features
    // (wall_tile_control.cpp, wall_tile_files.cpp); formatting and sending happen outside.
    bool request_remote_control();
    bool queue_input(const client::ViewerInputEvent& event);
    TileControlWork take_control_work();
    void set_control_state(std::uint32_t state, std::u16string text);
    bool take_agent_command(std::string action);
    // The pending command once control is granted, now marked as sending.
    std::optional<TileCommandWork> begin_agent_command();
    // The running command's action when `request_id` names it.
    std::optional<std::string> running_command_action(std::string_view request_id) const;
    void set_command_state(std::uint32_t state, std::u16string text);
    // A command sent on a connection that ended before its result: it can never be answered.
    void fail_unanswered_command();
    std::size_t queued_input_count() const;
    bool queue_file(const std::filesystem::path& given, std::uint64_t batch_id);
    std::optional<QueuedWallFile> file_queue_head() const;
    void fail_unopened_file(const QueuedWallFile& file, std::u16string text);
    void report_file_progress(const WallFileTransfer& transfer, std::u16string text,
                              std::uint64_t bytes);
    void finish_file(const WallFileTransfer& transfer, bool success, std::u16string text);
    void show_file_restart(const WallFileTransfer& transfer);

  private:
    friend void start_screen_wall_session(ScreenWallSession& session,
                                          ScreenWallViewerConfig config);
    void mark_stopping_locked();
    void choose_cursor_locked();
    // Where the painter draws the cursor inside the picture's fit; none when it draws none.
    std::optional<LayoutRect> painted_cursor_box_locked() const;
    void notify(bool status);

    mutable std::mutex mutex_;
    ScreenWallTileView view_;
    std::thread thread_;
    bool stopping_ = false;
    // Mirrors stopping_ for the threads that poll it every few milliseconds.
    std::atomic<bool> stopping_flag_{false};
    TileNoticeSink* notices_ = nullptr;
    FramePublishObserver* publish_observer_ = nullptr;
    std::int32_t slot_ = -1;
    std::shared_ptr<ScreenWallNotificationGate> frame_gate_;
    std::shared_ptr<ScreenWallNotificationGate> status_gate_;
    std::string video_codec_ = "auto";
    std::int32_t capture_fps_ = 10;
    std::int32_t jpeg_quality_ = 88;
    std::int32_t video_bitrate_kbps_ = 5000;
    std::uint64_t policy_revision_ = 0;
    TileCursorSample frame_cursor_;
    TileCursorSample channel_cursor_;
    std::uint64_t file_status_until_ms_ = 0;
    bool control_wanted_ = false;
    bool control_request_due_ = false;
    bool control_request_sent_ = false;
    bool command_pending_ = false;
    std::string command_action_;
    std::string command_request_id_;
    std::uint32_t box_width_ = 0;
    std::uint32_t box_height_ = 0;
    std::vector<net::TcpSocket*> sockets_;
    std::deque<QueuedWallInput> input_queue_;
    std::deque<QueuedWallFile> file_queue_;
    std::uint64_t batch_bytes_committed_ = 0;
    std::uint64_t next_file_batch_id_ = 1;
    TileWake tile_wake_;
};

// (Re)starts the tile: stops a previous thread, resets the state, runs the connection thread with
// the moved config. std::system_error when the thread cannot be made.
void start_screen_wall_session(ScreenWallSession& session, ScreenWallViewerConfig config);

bool stop_requested(const ScreenWallSession& session);

// Steady-clock milliseconds, the clock of last_frame_ms.
std::uint64_t steady_now_ms();

}  // namespace brenmarlow::launcher
