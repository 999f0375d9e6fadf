#pragma once
// The relay's video path: host video intake and the latest-frame cache, the codec policy and
// key-frame requests, the per-viewer video queue and sender thread, the hand-over of a
// viewer's video source and the stream control messages of hosts and viewers.
//
// Threading: every operation may run on any relay thread. Host intake runs on the host's
// worker; each viewer's frames are written by its writer on one of the relay's few shared
// "relay-video" threads (the writer pool), which start_video_sender attaches it to and
// stop_video_sender detaches it from; codec notices and stream policies run
// on the host's connection writer. Locks are taken in the order of the table in
// docs/architecture.md; video_sender_lock comes before video_mutex. No relay lock is held while
// a frame is written. Operations marked "locked" expect sessions_mutex held by the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/video_codec.h"
#include "server/connection/background_thread.h"
#include "server/connection/writer_pool.h"
#include "server/core/client_session.h"
#include "server/routing/send_boundary.h"
#include "server/server_options.h"
#include "server/video/video_types.h"

namespace brenmarlow::server {

class RelayFailures;
class RelayLog;
struct RelayCounters;
struct RoutingTables;
struct SessionTables;
struct VideoTables;

using VideoClock = std::chrono::steady_clock;

// Largest video payload accepted anywhere on the video path; exactly this size passes.
inline constexpr std::uint64_t max_video_payload_bytes = 16777216;
// Bounds of one viewer's queue.
inline constexpr std::size_t max_queued_video_frames = 16;
inline constexpr std::uint64_t max_queued_video_bytes = 16777216;
// H.264 and HEVC frames older than this are never written.
inline constexpr auto inter_frame_relay_budget = std::chrono::milliseconds(250);
// Least spacing of two key-frame requests to one host.
inline constexpr auto keyframe_request_spacing = std::chrono::nanoseconds(250000000);
inline constexpr int codec_notice_attempts = 3;

struct HostVideoIntakeResult {
    bool host_current = false;
    std::uint64_t queued_viewers = 0;
    bool relayed = false;
};

enum class VideoFrameSendResult : int { sent = 0, stale = 1, busy = 2, expired = 3, failed = 4 };

enum class H264KeyframeRequestResult : int {
    requested = 0,
    throttled = 1,
    requester_not_current = 2,
    host_not_current = 3,
    codec_not_supported = 4,
    send_failed = 5,
};

enum class RequeueResult : int { stale = 0, requeued = 1, gop_dropped = 2 };

// H.264 and HEVC frames depend on earlier ones; every other codec is intra-only.
bool is_inter_frame_codec(protocol::VideoCodec codec);
// Adds 1 and skips 0.
std::uint64_t next_generation(std::uint64_t value);

// Host video intake and latest-frame cache.
// Returns the frame it replaced, for the caller to let go of outside its locks.
[[nodiscard]] SharedFrame store_latest_video_frame(VideoTables& video_tables,
                                                   const ClientSession& host,
                                                   const SharedFrame& frame,
                                                   const protocol::VideoFrameView& metadata,
                                                   std::uint64_t video_epoch);
// Drops the device's cached frame; the second only while the frame is that host session's.
void forget_latest_video_frame(VideoTables& video_tables, const std::string& host_device_id);
void forget_latest_video_frame_of(VideoTables& video_tables, const ClientSession& host);

// Codec policy and key-frame requests.
bool session_supports_codec(const ClientSession* session, protocol::VideoCodec codec);
// The published viewers watching the host that the registry still holds (locked).
std::vector<SessionPtr> current_viewers_of_host(SessionTables& session_tables,
                                                const ClientSession& host);
bool host_and_viewers_support_codec(SessionTables& session_tables, const SessionPtr& host,
                                    protocol::VideoCodec codec);  // locked
std::optional<CodecRequest> validate_codec_request(
    SessionTables& session_tables, const SessionPtr& host,
    const std::optional<CodecRequest>& request);  // locked
// Valid record or none; a record that turned stale is dropped and the epoch restarts (locked).
std::optional<CodecRequest> current_requested_codec(SessionTables& session_tables,
                                                    const SessionPtr& host);
std::optional<CodecRequest> current_transition_codec(SessionTables& session_tables,
                                                     const SessionPtr& host);
// None unless the host is published and registered (locked).
std::optional<protocol::VideoCodec> select_host_video_codec(
    SessionTables& session_tables, const SessionPtr& host,
    std::optional<protocol::VideoCodec> preferred);
// The codec rule itself, for a host already known to be current and its current viewers.
std::optional<protocol::VideoCodec> select_codec_for(const ClientSession& host,
                                                     const std::vector<SessionPtr>& viewers,
                                                     std::optional<protocol::VideoCodec> preferred);
bool is_keyframe_request_frame(const protocol::Frame& frame);

// Per-viewer queue and sender.
RequeueResult requeue_video_frame_front(SessionTables& session_tables, VideoTables& video_tables,
                                        const SessionPtr& viewer, QueuedVideoFrame frame);
// Empties the viewer's queue and bumps its queue generation; video_mutex held.
void flush_video_queue(ClientSession& viewer);
// Has the viewer's writer run soon (its queue changed without a frame being queued); video_mutex
// held.
void wake_video_sender(WriterPool& video_writers, ClientSession& viewer);

// Viewer video hand-over.
ViewerVideoSuspension suspend_viewer_video(const SessionPtr& viewer);
void suspend_video_of_host_viewers(SessionTables& session_tables, const std::string& host_device_id,
                                   const std::vector<std::string>& allowed_viewer_ids,
                                   std::vector<ViewerVideoSuspension>& saved);
// Consumes the saved frames whether or not they go back.
void restore_viewer_video(WriterPool& video_writers, ViewerVideoSuspension& saved);
// Used on a viewer that no other thread serves yet; sessions_mutex and the device video
// locks are held by the caller.
void bind_viewer_video_source(ClientSession& viewer, const std::string& host_session_id);
void rebind_viewer_video(SessionTables& session_tables, const SessionPtr& viewer);
void wait_video_handoffs(ClientSession& viewer);
// Moves the route generation too; the caller holds the host's route locks and sessions_mutex.
void restart_host_video_epoch(SessionTables& session_tables, ClientSession& host);

// The video operations that send, close or stop: built by the relay from the parts they use,
// its send boundary (sends, answers and closes) and its failure reporting. Lives as long as
// the relay.
class VideoRelay {
  public:
    VideoRelay(SessionTables& session_tables, VideoTables& video_tables,
               RoutingTables& routing_tables, RelayCounters& counters, WriterPool& video_writers,
               RelaySendBoundary& boundary, RelayFailures& failures, const ServerOptions& options,
               RelayLog& log)
        : session_tables_(session_tables),
          video_tables_(video_tables),
          routing_tables_(routing_tables),
          counters_(counters),
          video_writers_(video_writers),
          boundary_(boundary),
          failures_(failures),
          options_(options),
          log_(log) {}
    VideoRelay(const VideoRelay&) = delete;
    VideoRelay& operator=(const VideoRelay&) = delete;

    // Host video intake and latest-frame cache.
    // An accepted frame's payload moves into the shared copy; `frame` is left empty then.
    HostVideoIntakeResult handle_host_video_frame(const SessionPtr& host, protocol::Frame& frame);
    // False when the viewer could not be written to and was closed.
    bool replay_cached_video(const SessionPtr& viewer);

    // Key-frame requests and codec notices.
    // `requester` is empty when the relay itself asks.
    H264KeyframeRequestResult request_host_h264_keyframe(const std::string& host_device_id,
                                                         const std::string& host_session_id,
                                                         protocol::VideoCodec codec,
                                                         const std::string& viewer_device_id,
                                                         const SessionPtr& requester);
    // The relay's own request, from a thread that must not wait for the host's writer (a video
    // writer, the host's intake): the send and its settling run on the host's writer, and the
    // result is only logged.
    void post_host_keyframe_request(const std::string& host_device_id,
                                    const std::string& host_session_id, protocol::VideoCodec codec,
                                    const std::string& viewer_device_id);
    // Runs on the host's writer (which takes the stream control lock there); `wait` returns only
    // once it has run. Never called with a relay lock held when waiting.
    void notify_host_selected_video_codec(const std::string& host_device_id,
                                          const std::string& host_session_id,
                                          const std::string& viewer_device_id, bool wait = false);
    // Waits for the notice: a replay right after must see the epoch it restarts.
    void refresh_viewer_codec_policy(const SessionPtr& viewer);

    // Per-viewer queue and sender.
    // `checked_at`: the route generation at which the host's fan-out admitted this frame for
    // this viewer; while the relay is still at it, the send needs no route check of its own.
    bool queue_viewer_video_frame(const SessionPtr& viewer,
                                  const SharedSessionId& source_session_id,
                                  std::uint64_t video_epoch, SharedFrame frame,
                                  protocol::VideoCodec codec, bool keyframe,
                                  VideoClock::time_point deadline,
                                  std::optional<RouteGeneration> checked_at = std::nullopt,
                                  WriterPool::Batch* wake = nullptr);
    VideoFrameSendResult send_video_frame_if_current(
        const SessionPtr& viewer, const std::string& source_session_id,
        std::uint64_t publication_id, std::uint64_t video_queue_generation,
        std::uint64_t video_epoch, const SharedFrame& frame, protocol::VideoCodec codec,
        VideoClock::time_point deadline, std::optional<RouteGeneration> checked_at = std::nullopt);
    void start_video_sender(const SessionPtr& viewer);
    ReleaseResult stop_video_sender(const SessionPtr& viewer);

    // Stream control. False ends the sender's connection.
    bool handle_host_codec_report(const SessionPtr& host, const protocol::Frame& frame);
    bool handle_viewer_stream_control(const SessionPtr& viewer, const protocol::Frame& frame);

  private:
    SessionTables& session_tables_;
    VideoTables& video_tables_;
    RoutingTables& routing_tables_;
    RelayCounters& counters_;
    WriterPool& video_writers_;
    RelaySendBoundary& boundary_;
    RelayFailures& failures_;
    const ServerOptions& options_;
    RelayLog& log_;
};

}  // namespace brenmarlow::server
