#pragma once
// One accepted relay connection and the small vocabularies the relay's log lines use.
//
// Threading: a ClientSession is shared by std::shared_ptr among the relay's tables and
// threads and never copied. Identity fields are written only by the connection's own worker
// before publication and are read-only afterwards. Only the connection's own threads write its
// socket: its writer (every frame but video, from `outbound`) and, for a viewer, its video
// writer on the relay's writer pool; both hold `send_gate` for each frame (the video writer
// from its first byte to its last, across pool runs) and the writer goes first. The
// relay fences (`active_relays`, `closing`) are guarded by `activity_mutex`. The socket's
// descriptor is released only when the last owner of the session lets go; other threads end
// the connection with shutdown (TcpSocket::close), never by closing the descriptor.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/authorization/statements.h"
#include "protocol/endpoint.h"
#include "protocol/net/send_gate.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "server/core/background_thread.h"
#include "server/core/outbound_queue.h"
#include "server/core/ranked_mutex.h"
#include "server/core/writer_pool.h"
#include "server/video/video_types.h"

namespace brenmarlow::server {

struct DeviceRouteState;

// Bounds of one connection's outbound queue (video has its own, see the video sender).
inline constexpr std::size_t max_outbound_tasks = 1024;
inline constexpr std::uint64_t max_outbound_bytes = 16 * 1024 * 1024;

enum class ConnectionRole : std::uint32_t {
    none = 0,
    host = 1,
    viewer = 2,
    host_cursor = 3,
    viewer_cursor = 4,
};

// The connection itself, whatever it registers as: its socket and transport keys, the send gate
// its writers share, the outbound queue and writer thread, and the relay fences.
struct RelayConnection {
    explicit RelayConnection(net::TcpSocket accepted) : socket(std::move(accepted)) {}
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    net::TcpSocket socket;

    net::TransportEncryptionMode transport_mode = net::TransportEncryptionMode::disabled;
    // Both directions' keys, derived once when the first frame fixes transport_mode and wiped
    // with the session; set by its worker before any other thread sends to it.
    net::KeyedTransportSecurity send_security;
    net::KeyedTransportSecurity receive_security;
    protocol::RelaySendGate send_gate;

    // Every frame but video waits here for the connection's writer thread ("relay-writer"),
    // started at the first frame and joined by the connection's clean-up (or the relay's end).
    OutboundQueue outbound{max_outbound_tasks, max_outbound_bytes};
    std::thread writer_thread;

    // Relay fences.
    RankedMutex activity_mutex{LockRank::activity};
    std::condition_variable_any activity_idle;
    std::uint64_t active_relays = 0;
    std::uint64_t closing = 0;
};

// What the connection registered as: identity, route, codecs and lease.
struct SessionIdentity {
    ConnectionRole role = ConnectionRole::none;
    std::string device_id;
    std::string target_device_id;
    std::string device_token;
    bool uses_device_token = false;
    std::string session_id;
    std::uint64_t publication_token = 0;
    std::string bound_host_session_id;
    std::string bound_viewer_session_id;
    std::shared_ptr<DeviceRouteState> route_state;
    std::vector<std::string> allowed_viewer_ids;
    std::vector<std::string> input_grant_viewer_ids;
    bool has_video_codec_list = false;
    std::vector<protocol::VideoCodec> video_codecs;
    std::uint32_t agent_control_version = 0;
    std::string client_build;
    std::string video_codec_probe;

    bool lease_accepted = false;
    std::string lease_role;
    std::string lease_account_id;
    std::string lease_binding_id;
    std::string host_lease_id;
    std::string control_lease_id;
    std::string relay_connection_id;
    std::uint64_t agent_connection_generation = 0;
    std::uint64_t lease_capability_mask = 0;
    std::uint64_t lease_expires_at = 0;
    std::optional<authorization::HostLease> accepted_host_lease;
    std::array<std::uint8_t, 65> device_public_key{};
};

// A host's codec policy and key-frame requests.
struct HostVideoState {
    std::optional<CodecRequest> requested_codec;
    std::optional<CodecRequest> transition_codec;
    std::string pending_codec_notice_viewer_id;
    std::uint64_t video_epoch = 1;
    // The codec of the last committed codec notice (guarded by the device video mutex).
    std::optional<protocol::VideoCodec> committed_video_codec;
    bool keyframe_request_pending = false;
    bool keyframe_requested_before = false;
    std::chrono::steady_clock::time_point last_keyframe_request_at{};
    std::uint64_t keyframe_generation = 0;
};

// A viewer's video: hand-over, queue and sender.
struct ViewerVideoState {
    // Video hand-over of a viewer.
    RankedMutex video_handoff_mutex{LockRank::video_handoff};
    std::condition_variable_any video_handoff_idle;
    std::uint64_t video_handoffs_in_flight = 0;

    // Video state of a viewer, guarded by video_mutex.
    RankedMutex video_mutex{LockRank::video};
    std::string video_source_session_id;
    std::uint64_t publication_id = 1;
    std::uint64_t video_queue_generation = 1;
    bool video_transition_pending = false;
    std::string direct_video_offer_session_id;
    std::string direct_video_offer_signal_id;
    std::string direct_video_session_id;
    std::string direct_video_signal_id;
    std::deque<QueuedVideoFrame> video_queue;
    std::uint64_t video_queue_bytes = 0;
    std::uint64_t video_queue_epoch = 0;
    bool video_waiting_for_keyframe = true;
    bool video_gop_drop_reported = false;

    // Video sender lifecycle: video_sender_lock serialises start and stop. The writer that
    // drains video_queue on the relay's writer pool; set and reset under video_mutex, which
    // also keeps it alive while a frame is handed to it.
    std::atomic<std::uint32_t> video_sender_lock{0};
    bool video_sender_started = false;
    bool video_sender_stopping = false;
    std::atomic<bool> video_sender_exited{true};
    std::unique_ptr<PooledWriter> video_writer;
};

// One accepted connection: the connection and the state of the role it registered as. The
// parts are bases so that each is declared on its own while the relay's code names a field
// directly on the session.
struct ClientSession : RelayConnection,
                       SessionIdentity,
                       HostVideoState,
                       ViewerVideoState,
                       std::enable_shared_from_this<ClientSession> {
    explicit ClientSession(net::TcpSocket accepted) : RelayConnection(std::move(accepted)) {}
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
};

using SessionPtr = std::shared_ptr<ClientSession>;

std::string_view connection_role_name(ConnectionRole role);
std::string_view relayed_message_kind(std::uint16_t type);
bool is_file_transfer_message(std::uint16_t type);
std::string join_lines(std::string_view first, std::string_view second);
// A connection end that is an ordinary disconnection rather than an error.
bool is_expected_disconnect(const std::exception& error);

// Shuts down one or both directions of a session's connection while it is open.
void shutdown_session_send(ClientSession& session) noexcept;
void shutdown_session_both(ClientSession& session) noexcept;

// Relay fences: a relay through a blocked session is refused; publication and removal
// block the sessions they change and wait for the relays in flight to drain.
enum class RelayFenceResult : int { admitted = 0, source_blocked = 1, destination_blocked = 2 };
RelayFenceResult begin_session_relay(ClientSession& source, ClientSession& destination);
void end_session_relay(ClientSession& session);
void wait_session_relays_idle(ClientSession& session);
void block_session_relays(ClientSession& session);
void unblock_session_relays(const std::vector<SessionPtr>& sessions);
void append_unique_session(std::vector<SessionPtr>& sessions, const SessionPtr& session);

}  // namespace brenmarlow::server
