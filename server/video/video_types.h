#pragma once
// Records of the relay's video path: the one shared immutable copy of each host frame, the
// latest frame kept per host device, a viewer's queued frames, a viewer's codec choice and the
// saved video state of a viewer whose source is being handed over.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "protocol/frame.h"
#include "protocol/video_codec.h"
#include "server/sessions/fanout_snapshot.h"

namespace brenmarlow::server {

struct ClientSession;

// Every accepted video frame is copied once; the cache and all viewer queues share it.
using SharedFrame = std::shared_ptr<const protocol::Frame>;

struct CodecRequest {
    protocol::VideoCodec codec = protocol::VideoCodec::jpeg;
    std::string host_session_id;
    std::string viewer_device_id;
    std::string viewer_session_id;

    bool operator==(const CodecRequest&) const = default;
};

struct LatestVideoFrame {
    SharedSessionId source_session_id;
    std::uint64_t video_epoch = 0;
    SharedFrame frame;
    protocol::VideoCodec codec = protocol::VideoCodec::jpeg;
    bool keyframe = false;
};

struct QueuedVideoFrame {
    SharedSessionId source_session_id;
    std::uint64_t publication_id = 0;
    std::uint64_t video_queue_generation = 0;
    std::uint64_t video_epoch = 0;
    SharedFrame frame;
    protocol::VideoCodec codec = protocol::VideoCodec::jpeg;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Set when the host's fan-out admitted the frame for this viewer at this route generation.
    std::optional<RouteGeneration> route_checked_at;
};

// A viewer's queue state taken out while its video source is handed over. Moving it moves the
// frame references, never the frames.
struct ViewerVideoSnapshot {
    std::uint64_t publication_id = 0;
    std::uint64_t video_queue_generation = 0;
    bool video_transition_pending = false;
    std::deque<QueuedVideoFrame> video_queue;
    std::uint64_t video_queue_bytes = 0;
    std::uint64_t video_queue_epoch = 0;
    bool video_waiting_for_keyframe = true;
    bool video_gop_drop_reported = false;
};

// One suspended viewer: its saved state and the publication id the suspension gave it, which
// a restore must still find for the saved state to go back.
struct ViewerVideoSuspension {
    std::shared_ptr<ClientSession> viewer;
    ViewerVideoSnapshot snapshot;
    std::uint64_t publication_id = 0;
};

}  // namespace brenmarlow::server
