#pragma once
// One accepted relay connection: the connection itself (server/connection/relay_connection.h)
// beside the state of the role it registered as, and the small vocabularies the relay's log
// lines use.
//
// Threading: a ClientSession is shared by std::shared_ptr among the relay's tables and
// threads and never copied. Identity fields are written only by the connection's own worker
// before publication and are read-only afterwards; the connection's own fields follow the
// rules of RelayConnection; the video states say which mutex guards what.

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
#include "protocol/net/tcp_socket.h"
#include "protocol/video_codec.h"
#include "server/connection/ranked_mutex.h"
#include "server/connection/relay_connection.h"
#include "server/connection/writer_pool.h"
#include "server/video/video_types.h"

namespace brenmarlow::server {

struct DeviceRouteState;

enum class ConnectionRole : std::uint32_t {
    none = 0,
    host = 1,
    viewer = 2,
    host_cursor = 3,
    viewer_cursor = 4,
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

// Lifts the relay fence block_session_relays set on each session.
void unblock_session_relays(const std::vector<SessionPtr>& sessions);
void append_unique_session(std::vector<SessionPtr>& sessions, const SessionPtr& session);

}  // namespace brenmarlow::server
