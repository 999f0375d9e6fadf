/*
 * Takes one host video frame through size and parse checks, confirms under fanout_mutex and
 * sessions_mutex that the host is still the published, current host of its device, collects the
 * current viewers aimed at that device, and accepts the frame only if its codec matches the
 * policy. An accepted frame is counted, cached when it can start a picture, and queued to each
 * viewer as one shared copy after the locks are released. A viewer that joins later gets the
 * cached frame through replay_cached_video, which takes sessions_mutex, then video_cache_mutex,
 * then the viewer's video_mutex.
 */
#include <exception>
#include <mutex>
#include <string_view>

#include "server/device_routes.h"
#include "server/frame_routing.h"
#include "server/video_relay.h"

namespace brenmarlow::server {
namespace {

using protocol::VideoCodec;

std::string codec_name(VideoCodec codec) { return std::string(protocol::video_codec_name(codec)); }

// The host is still the published, registered host of its device. fanout_mutex and
// sessions_mutex are taken here, in that order.
bool host_still_current(RelayServer::Impl& relay, const SessionPtr& host) {
    // Without route_state there is no fanout_mutex to lock, so the host counts as not current.
    if (!host->route_state) {
        return false;
    }
    std::lock_guard fanout_lock(host->route_state->fanout_mutex);
    std::lock_guard sessions_lock(relay.sessions_mutex);
    return find_published_session(relay.published_hosts, host->device_id) == host &&
           relay.is_host_session_current(host);
}

// The codec decision for one frame, made under fanout_mutex and sessions_mutex.
struct FramePolicy {
    bool accepted = false;
    std::string required_name;
    std::string transition_name;
};

// Accepts the frame's codec if it equals either the codec selected for the current viewers or the
// one selected for a validated transition request. For example, if the selection is jpeg and a
// valid transition yields another codec, a frame in either codec passes and any third codec is
// dropped.
FramePolicy decide_frame_policy(RelayServer::Impl& relay, const SessionPtr& host,
                                const std::vector<SessionPtr>& viewers, VideoCodec codec) {
    FramePolicy policy;
    // The intake only looks at the records; dropping a stale one is the send boundary's job.
    std::optional<CodecRequest> requested =
        validate_codec_request(relay, host, host->requested_codec);
    std::optional<VideoCodec> selected = select_codec_for(
        *host, viewers, requested ? std::optional(requested->codec) : std::nullopt);
    // The required name reads "none" when no codec can be selected for this host and its viewers.
    policy.required_name = selected ? codec_name(*selected) : "none";
    std::optional<CodecRequest> transition =
        validate_codec_request(relay, host, host->transition_codec);

    // The codec is left open only when there are no viewers and no valid request of either kind; a
    // lone valid request still pins the codec.
    if (viewers.empty() && !requested && !transition) {
        // Nobody watches: any codec the host can encode is fine until a viewer attaches.
        policy.required_name = "none";
        policy.accepted = session_supports_codec(host.get(), codec);
        return policy;
    }
    std::optional<VideoCodec> transition_codec;
    if (transition) {
        transition_codec = select_codec_for(*host, viewers, transition->codec);
        // transition_name stays empty when the transition codec cannot be selected, and the drop
        // log then leaves out the transition field.
        if (transition_codec) {
            policy.transition_name = codec_name(*transition_codec);
        }
    }
    policy.accepted =
        (selected && *selected == codec) || (transition_codec && *transition_codec == codec);
    return policy;
}

}  // namespace

HostVideoIntakeResult handle_host_video_frame(RelayServer::Impl& relay, const SessionPtr& host,
                                              const protocol::Frame& frame) {
    const std::string device = escape_log_text(host->device_id);
    // The size is checked before parsing, but the host's current state is still looked up so the
    // result's first field tells the caller whether the host remains current.
    if (frame.payload.size() > max_video_payload_bytes) {
        bool current = host_still_current(relay, host);
        relay.log_error("dropped oversized video frame host=" + device +
                        " bytes=" + std::to_string(frame.payload.size()));
        return {current, 0, false};
    }
    protocol::VideoFrameView metadata;
    try {
        metadata = protocol::parse_video_frame_view(frame.payload);
    } catch (const std::exception& error) {
        bool current = host_still_current(relay, host);
        relay.log_error("dropped malformed video frame host=" + device +
                        " reason=" + escape_log_text(error.what()));
        return {current, 0, false};
    }
    // A host with no route_state gets first field false, as if it were not current.
    if (!host->route_state) {
        return {false, 0, true};
    }

    // The one copy of the frame's bytes; the cache and every queue share it from here on.
    SharedFrame shared = std::make_shared<const protocol::Frame>(frame);
    VideoClock::time_point now = VideoClock::now();
    bool inter = is_inter_frame_codec(metadata.codec);
    // Only inter-frame codecs get a relay deadline; frames of any other codec never expire.
    VideoClock::time_point deadline =
        inter ? now + inter_frame_relay_budget : VideoClock::time_point::max();
    std::vector<SessionPtr> viewers;
    // Reserving room for every session keeps push_back from reallocating while both locks are
    // held.
    viewers.reserve(static_cast<std::size_t>(relay.options.max_sessions));

    FramePolicy policy;
    std::uint64_t video_epoch = 0;
    {
        std::lock_guard fanout_lock(host->route_state->fanout_mutex);
        {
            std::lock_guard sessions_lock(relay.sessions_mutex);
            // Publication is checked again under the locks because the host may have been replaced
            // since the earlier checks.
            if (find_published_session(relay.published_hosts, host->device_id) != host ||
                !relay.is_host_session_current(host)) {
                return {false, 0, true};
            }
            for (const auto& [id, viewer] : relay.published_viewers) {
                if (viewer->target_device_id == host->device_id &&
                    relay.is_viewer_session_current(viewer)) {
                    viewers.push_back(viewer);
                }
            }
            policy = decide_frame_policy(relay, host, viewers, metadata.codec);
            if (policy.accepted) {
                // The keyframe reset happens only for an accepted frame, so an off-policy keyframe
                // does not clear a pending keyframe request.
                if (inter && metadata.keyframe) {
                    // A fresh key frame answers every request on its way; the next one may go
                    // out at once.
                    host->keyframe_generation = next_generation(host->keyframe_generation);
                    host->keyframe_request_pending = false;
                    host->keyframe_requested_before = false;
                    host->last_keyframe_request_at = {};
                }
                // The epoch is read under sessions_mutex, and that same value goes to the cache
                // and to every queue for this frame.
                video_epoch = host->video_epoch;
            }
        }
        // Statistics and caching run outside sessions_mutex but still inside fanout_mutex, so
        // another frame from this host cannot be taken in while this one is being stored.
        if (policy.accepted) {
            record_video_frame_statistics(relay, *host, metadata);
            store_latest_video_frame(relay, *host, shared, metadata, video_epoch);
        }
    }

    if (!policy.accepted) {
        std::string line = "dropped off-policy video frame host=" + device +
                           " codec=" + codec_name(metadata.codec) +
                           " required_codec=" + policy.required_name;
        if (!policy.transition_name.empty()) {
            line += " transition_codec=" + policy.transition_name;
        }
        relay.log_error(line);
        return {true, 0, false};
    }

    std::uint64_t queued = 0;
    // Queueing runs with no locks held; queued counts only the viewers whose queue accepted the
    // frame.
    for (const SessionPtr& viewer : viewers) {
        if (queue_viewer_video_frame(relay, viewer, host->session_id, video_epoch, shared,
                                     metadata.codec, metadata.keyframe, deadline)) {
            ++queued;
        }
    }
    return {true, queued, true};
}

// Bad input is ignored without logging: a non-host session, a null frame, any message other than a
// video frame, or a payload over the size limit.
void store_latest_video_frame(RelayServer::Impl& relay, const ClientSession& host,
                              const SharedFrame& frame, const protocol::VideoFrameView& metadata,
                              std::uint64_t video_epoch) {
    if (host.role != ConnectionRole::host || !frame ||
        frame->message_type() != protocol::MessageType::video_frame ||
        frame->payload.size() > max_video_payload_bytes) {
        return;
    }
    // A delta frame cannot start a picture on its own.
    if (is_inter_frame_codec(metadata.codec) && !metadata.keyframe) {
        return;
    }
    std::lock_guard cache_lock(relay.video_cache_mutex);
    // The cache is keyed by device id, so a newer session of the same device overwrites the entry
    // of the older one.
    relay.latest_video_frames.insert_or_assign(
        host.device_id,
        LatestVideoFrame{host.session_id, video_epoch, frame, metadata.codec, metadata.keyframe});
}

// Returns false only when the send failed and the viewer was closed. Every skip, including a stale
// or busy result, returns true.
bool replay_cached_video(RelayServer::Impl& relay, const SessionPtr& viewer) {
    LatestVideoFrame entry;
    std::uint64_t publication_id = 0;
    std::uint64_t queue_generation = 0;
    std::uint64_t host_epoch = 0;
    {
        std::lock_guard sessions_lock(relay.sessions_mutex);
        if (find_published_session(relay.published_viewers, viewer->device_id) != viewer ||
            !relay.is_viewer_session_current(viewer)) {
            return true;
        }
        SessionPtr host = find_published_session(relay.published_hosts, viewer->target_device_id);
        if (!host || !relay.is_host_session_current(host)) {
            return true;
        }
        host_epoch = host->video_epoch;
        // video_cache_mutex is taken while sessions_mutex is still held, and the viewer's
        // video_mutex is taken inside both.
        std::lock_guard cache_lock(relay.video_cache_mutex);
        auto at = relay.latest_video_frames.find(viewer->target_device_id);
        if (at == relay.latest_video_frames.end()) {
            return true;
        }
        // An unusable entry is erased, so later joins do not find it again.
        if (!at->second.frame || at->second.frame->payload.size() > max_video_payload_bytes) {
            relay.latest_video_frames.erase(at);
            return true;
        }
        entry = at->second;
        std::lock_guard video_lock(viewer->video_mutex);
        // The entry must come from the session the viewer is currently sourced from, so a frame
        // left by an earlier host session is not replayed.
        if (viewer->video_source_session_id != entry.source_session_id) {
            return true;
        }
        publication_id = viewer->publication_id;
        queue_generation = viewer->video_queue_generation;
    }

    const std::string target = escape_log_text(viewer->target_device_id);
    const std::string viewer_id = escape_log_text(viewer->device_id);
    // This runs outside the locks, and an inter-codec entry is never replayed even when it is a
    // keyframe; the viewer waits for a fresh keyframe instead.
    if (is_inter_frame_codec(entry.codec)) {
        relay.log_info("skipped stale cached inter-frame video host=" + target +
                       " codec=" + codec_name(entry.codec) + " viewer=" + viewer_id +
                       " while waiting for a fresh keyframe");
        return true;
    }
    // The codec notice sent for this very viewer has just restarted the host's epoch. An intra
    // picture stands alone, so it is judged by the current epoch; the send boundary still
    // checks that the policy allows its codec.
    VideoFrameSendResult result = send_video_frame_if_current(
        relay, viewer, entry.source_session_id, publication_id, queue_generation, host_epoch,
        entry.frame, entry.codec, VideoClock::now());
    // Only a sent result adds to the relay's frame and byte counters.
    switch (result) {
        case VideoFrameSendResult::sent:
            relay.relayed_frames.fetch_add(1);
            relay.relayed_frame_bytes.fetch_add(entry.frame->payload.size());
            relay.log_info("replayed latest frame host=" + target + " viewer=" + viewer_id +
                           " bytes=" + std::to_string(entry.frame->payload.size()));
            return true;
        case VideoFrameSendResult::stale:
            return true;
        case VideoFrameSendResult::busy:
        case VideoFrameSendResult::expired:
            relay.log_info("skipped cached frame for waiting control host=" + target +
                           " viewer=" + viewer_id);
            return true;
        case VideoFrameSendResult::failed:
            break;
    }
    // A failed send is the only outcome that closes the viewer.
    relay.close_session(viewer);
    return false;
}

}  // namespace brenmarlow::server
