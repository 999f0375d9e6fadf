#include "launcher/wall/wall_tile_connection.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "launcher/wall/relay_frame_reader.h"
#include "launcher/wall/wall_cursor_channel.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_files.h"
#include "media/decoder_probe.h"
#include "protocol/control.h"
#include "protocol/wait_time.h"
#include "stream/client_transport.h"
#include "stream/relay_connect.h"
#include "stream/registration_content.h"

namespace brenmarlow::launcher {

namespace {

using protocol::MessageType;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t connect_timeout_ms = 1500;
constexpr auto heartbeat_interval = std::chrono::seconds(2);
// A running file transfer sends its next messages this often (two per pass).
constexpr std::int64_t file_pass_interval_ms = 8;
constexpr std::int64_t reconnect_pause_ms = 1000;
constexpr int max_burst_drain = 64;
constexpr std::uint64_t main_capabilities = 31;

std::atomic<std::uint64_t> request_counter{1};

// Decoding a hundred pictures must not crowd the window's own thread out of a busy machine: the
// tile thread and the cursor and decoder threads it starts (they inherit it) run a few nice
// levels below the rest of the process. Best effort: a refusal leaves the thread as it was.
constexpr int tile_thread_nice_increment = 5;

void lower_tile_thread_priority() {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) {
        return;
    }
    ::setpriority(PRIO_PROCESS, thread, std::min(19, current + tile_thread_nice_increment));
}

struct ConnectionState {
    TileLink link;
    net::TcpSocket& socket;
    RelayFrameReader reader;
    const net::TransportSecurity& receive_security;
    std::uint64_t last_sent_revision = 0;
    WallFileSlot file;
};

// What the window asked of the tile since the last pass, in this order.
void send_feature_work(ConnectionState& state) {
    send_control_request_and_input(state.link.session, state.link.config, state.link.send);
    start_agent_command(state.link.session, state.link.config, state.link.send);
    start_file_send(state.file, state.link.session, state.link.send, Clock::now());
}

// Ends a connection's feature state on every way out: the file goes again from its start on the
// next connection, and a command sent on this one can no longer be answered.
class FeatureCleanup {
  public:
    explicit FeatureCleanup(ConnectionState& state) : state_(state) {}
    FeatureCleanup(const FeatureCleanup&) = delete;
    FeatureCleanup& operator=(const FeatureCleanup&) = delete;
    ~FeatureCleanup() {
        try {
            restart_file_batch(state_.file, state_.link.session);
            state_.link.session.fail_unanswered_command();
        } catch (...) {
            // Only notifications can fail here; the window repaints on its next message.
        }
    }

  private:
    ConnectionState& state_;
};

// A non-video frame of the receive loop; false when the connection is to end.
bool dispatch_other(ConnectionState& state, const protocol::Frame& frame) {
    switch (frame.message_type()) {
        case MessageType::error:
            return !handle_relay_error(state.link, protocol::as_text(frame.payload));
        case MessageType::cursor_update:
            handle_wall_cursor_update(state.link.session, frame);
            return true;
        case MessageType::input_control:
            handle_input_control(state.link.config, state.link.session, frame.payload);
            return true;
        case MessageType::agent_control:
            handle_agent_control_result(state.link.session, state.link.config, frame.payload);
            return true;
        case MessageType::file_ack:
            handle_file_ack(state.file, state.link.session, frame.payload, Clock::now());
            return true;
        default:
            return true;  // not for the tile: dropped without a status change
    }
}

// A supported video frame opens a burst: whatever whole frames are already buffered join it, and
// only the newest decodable picture is shown.
bool handle_video(ConnectionState& state, protocol::Frame first) {
    if (!is_supported_video_frame(first)) {
        decode_wall_frame(state.link, first, 0, true);
        return true;
    }
    std::vector<protocol::Frame> burst;
    burst.push_back(std::move(first));
    for (int i = 0; i < max_burst_drain; ++i) {
        std::optional<protocol::Frame> more =
            net::poll_secured_frame(state.socket, state.receive_security);
        if (!more) {
            break;
        }
        if (more->message_type() == MessageType::video_frame) {
            if (is_supported_video_frame(*more)) {
                burst.push_back(std::move(*more));
            } else {
                decode_wall_frame(state.link, *more, 0, true);
            }
        } else if (!dispatch_other(state, *more)) {
            return false;
        }
    }
    const std::vector<std::size_t> picked = select_burst_frames(burst);
    if (picked.empty()) {
        decode_wall_frame(state.link, burst.back(), 0, true);
        return true;
    }
    const std::uint64_t skipped = burst.size() > picked.size() ? burst.size() - picked.size() : 0;
    for (std::size_t i = 0; i < picked.size(); ++i) {
        const bool last = i + 1 == picked.size();
        decode_wall_frame(state.link, burst[picked[i]], last ? skipped : 0, last);
    }
    return true;
}

// How long the idle wait may last: up to the next timed duty. Work the window queues wakes the
// thread through the session, so only the thread's own pacing needs a time-out: input left over
// from a full pass goes at once, and a running file transfer keeps its 8 ms cadence.
std::int64_t idle_wait_budget_ms(const ConnectionState& state, Clock::time_point heartbeat_due,
                                 Clock::time_point now) {
    ScreenWallSession& session = state.link.session;
    if (session.queued_input_count() > 0) {
        return 0;
    }
    if (state.file || session.file_queue_head()) {
        return file_pass_interval_ms;
    }
    return protocol::wait_ms_until(heartbeat_due, now);
}

void receive_loop(ConnectionState& state) {
    ScreenWallSession& session = state.link.session;
    auto heartbeat_due = Clock::now() + heartbeat_interval;
    bool may_have_bytes = true;
    while (!stop_requested(session)) {
        send_feature_work(state);
        send_video_policy_if_changed(state.link, state.last_sent_revision, false);
        if (const auto now = Clock::now(); now >= heartbeat_due) {
            state.link.send(MessageType::heartbeat, {});
            heartbeat_due = now + heartbeat_interval;
        }
        // After a wait that saw nothing the socket is known to be empty: a hundred idle tiles
        // spend no syscalls asking again.
        std::optional<protocol::Frame> frame;
        if (may_have_bytes) {
            frame = receive_probe_frame(state.reader, state.socket);
        }
        if (!frame) {
            // Blocks until bytes arrive, the session wakes the thread with work (or a stop), or
            // the next timed duty is due: an idle wall of 100 tiles makes no wake-ups of its own.
            const std::int64_t budget_ms = idle_wait_budget_ms(state, heartbeat_due, Clock::now());
            const TileTestHooks* hooks = state.link.config.test_hooks.get();
            if (hooks && hooks->before_idle_wait) {
                hooks->before_idle_wait(budget_ms);
            }
            const TileWaitResult waited =
                wait_socket_or_wake(state.socket.native_handle(), session.tile_wake(), budget_ms);
            may_have_bytes = waited.socket_ready;
            if (hooks && hooks->idle_wait_ended) {
                hooks->idle_wait_ended(budget_ms, waited);
            }
            continue;
        }
        may_have_bytes = true;
        const bool keep = frame->message_type() == MessageType::video_frame
                              ? handle_video(state, std::move(*frame))
                              : dispatch_other(state, *frame);
        if (!keep) {
            return;
        }
    }
}

void run_connection(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                    const net::TransportSecurity& send_security,
                    const net::TransportSecurity& receive_security) {
    session.set_status(u"正在连接本机服务 / Connecting to LAN server", false);
    net::TcpSocket socket;
    SessionSocketAttachment attachment(session);
    open_wall_connection(socket, attachment, config, "viewer", main_capabilities,
                         client::decodable_video_codecs(), send_security);
    TileSend send = [&socket, &send_security](MessageType type, protocol::ByteView payload) {
        net::send_secured_frame_untimed(socket, type, payload, send_security);
    };
    const std::u16string target = widen_ascii_lossy(config.target_id);
    session.set_status(u"等待共享机 " + target + u" 上线 / Waiting for " + target, true);

    ConnectionState state{TileLink{session, config, send, {}},
                          socket,
                          RelayFrameReader{},
                          receive_security,
                          0,
                          nullptr};
    FeatureCleanup cleanup(state);
    state.reader.security = receive_security;
    send_video_policy_if_changed(state.link, state.last_sent_revision, true);
    send_feature_work(state);
    if (config.test_hooks && config.test_hooks->after_registration) {
        config.test_hooks->after_registration(send);
    }
    CursorChannel cursor(session, config, send_security, receive_security);
    try {
        receive_loop(state);
    } catch (const std::exception& error) {
        session.set_status(
            u"画面连接中断，正在重连 / Reconnecting screen: " + widen_ascii_lossy(error.what()),
            false);
    }
    cursor.stop();
}

}  // namespace

void SessionSocketAttachment::attach(net::TcpSocket& socket) {
    session_.attach_socket(&socket);
    socket_ = &socket;
}

SessionSocketAttachment::~SessionSocketAttachment() {
    if (socket_ != nullptr) {
        session_.detach_socket(socket_);
    }
}

void open_wall_connection(net::TcpSocket& socket, SessionSocketAttachment& attachment,
                          const ScreenWallViewerConfig& config, std::string_view role,
                          std::uint64_t capability_mask,
                          std::span<const protocol::VideoCodec> codecs,
                          const net::TransportSecurity& send_security) {
    client::RelayConnectionPlan plan;
    plan.connect_timeout_ms = connect_timeout_ms;
    plan.connected = [&attachment](net::TcpSocket& connected) { attachment.attach(connected); };
    if (config.relay_authorizer) {
        plan.authorize = [&](net::TcpSocket& connected) {
            config.relay_authorizer(connected, role, config.viewer_id, config.target_id,
                                    capability_mask);
        };
    }
    plan.registration = [&] {
        return client::encode_identity_registration(role, config.viewer_id, config.target_id,
                                                    config.token(), codecs);
    };
    client::open_relay_connection(socket, config.host, config.port, plan, send_security);
}

void send_wall_video_policy(const TileSend& send, std::string_view codec, std::int32_t fps,
                            std::int32_t jpeg_quality, std::int32_t video_bitrate_kbps,
                            std::string_view target_id, std::string_view viewer_id) {
    fps = clamp_wall_fps(fps);
    jpeg_quality = clamp_wall_jpeg_quality(jpeg_quality);
    video_bitrate_kbps = clamp_wall_bitrate_kbps(video_bitrate_kbps);
    const std::optional<protocol::VideoCodec> parsed = protocol::parse_video_codec(codec);
    const std::string text =
        parsed ? protocol::encode_stream_control("video_policy", target_id, viewer_id, *parsed, fps,
                                                 jpeg_quality, video_bitrate_kbps, "")
               : protocol::encode_stream_policy("video_policy", target_id, viewer_id, fps,
                                                jpeg_quality, video_bitrate_kbps, "");
    send(MessageType::stream_control, protocol::as_bytes(text));
}

void send_video_policy_if_changed(TileLink& link, std::uint64_t& last_sent_revision, bool force) {
    const WallStreamPolicy policy = link.session.stream_policy();
    if (!force && policy.revision == last_sent_revision) {
        return;
    }
    send_wall_video_policy(link.send, policy.video_codec, policy.capture_fps, policy.jpeg_quality,
                           policy.video_bitrate_kbps, link.config.target_id, link.config.viewer_id);
    last_sent_revision = policy.revision;
}

std::u16string relay_error_status_text(std::string_view reason, std::string_view target_id) {
    if (reason == "host_offline") {
        const std::u16string target =
            target_id.empty() ? std::u16string(u"Agent") : widen_ascii_lossy(target_id);
        return u"等待共享机 " + target + u" 上线 / Waiting for " + target;
    }
    if (reason == "auth_failed") {
        return u"令牌不匹配 / Token mismatch";
    }
    return u"服务器错误 / Server error: " + widen_ascii_lossy(reason);
}

bool handle_relay_error(TileLink& link, std::string_view reason) {
    // Refusals of remote input and Agent commands concern those features only; the video
    // connection stays up for them.
    if (reason.starts_with("agent_control_")) {
        link.session.set_command_state(4, agent_command_error_text(reason));
        return false;
    }
    if (reason == "input_not_authorized") {
        link.session.set_control_state(4, u"未获得远程控制权 / Remote control not authorized");
        return false;
    }
    if (reason == "input_payload_invalid") {
        link.session.set_control_state(4, u"输入事件无效 / Invalid remote input event");
        return false;
    }
    link.session.set_status(relay_error_status_text(reason, link.config.target_id), false);
    return true;
}

std::string next_wall_request_id(std::string_view action) {
    const std::uint64_t n = request_counter.fetch_add(1, std::memory_order_relaxed);
    return "screen-wall-" + std::string(action) + "-" + std::to_string(n);
}

void pause_in_slices(const ScreenWallSession& session, std::int64_t total_ms,
                     const std::function<bool()>& keep_going) {
    for (std::int64_t waited = 0; waited < total_ms; waited += 100) {
        if (stop_requested(session) || !keep_going()) {
            return;
        }
        std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(100));
    }
}

void run_screen_wall_slot(ScreenWallSession& session, ScreenWallViewerConfig config) {
    pthread_setname_np(pthread_self(), "wall-tile");
    lower_tile_thread_priority();
    try {
        net::WinsockRuntime runtime;
        const net::TransportSecurityContext security = client::make_client_transport_security(
            config.transport_encryption, config.transport_secret());
        const net::TransportSecurity& send_security = security.send;
        const net::TransportSecurity& receive_security = security.receive;
        while (!stop_requested(session)) {
            try {
                run_connection(session, config, send_security, receive_security);
            } catch (const std::exception& error) {
                session.set_status(
                    u"未连上服务 / Could not connect to server: " + widen_ascii_lossy(error.what()),
                    false);
            }
            pause_in_slices(session, reconnect_pause_ms, [] { return true; });
        }
    } catch (const std::exception& error) {
        session.set_status(
            u"画面墙启动失败 / Screen wall failed to start: " + widen_ascii_lossy(error.what()),
            false);
    }
}

}  // namespace brenmarlow::launcher
