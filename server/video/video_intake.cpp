#include <exception>
#include <mutex>
#include <string_view>

#include "server/connection/relay_log.h"
#include "server/core/relay_counters.h"
#include "server/frame_routing.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"
#include "server/video/video_tables.h"

namespace brenmarlow::server {
namespace {

using protocol::VideoCodec;

// The host is still the published, registered host of its device. fanout_mutex and
// sessions_mutex are taken here, in that order.
bool host_still_current(SessionTables& session_tables, const SessionPtr& host) {
    if (!host->route_state) {
        return false;
    }
    std::lock_guard fanout_lock(host->route_state->fanout_mutex);
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    return find_published_session(session_tables.published_hosts, host->device_id) == host &&
           is_host_session_current(session_tables, host);
}

std::uint8_t codec_bits(const ClientSession& session) {
    std::uint8_t bits = 0;
    for (VideoCodec codec :
         {VideoCodec::jpeg, VideoCodec::h264, VideoCodec::hevc, VideoCodec::av1}) {
        if (session_supports_codec(&session, codec)) {
            bits = static_cast<std::uint8_t>(bits | (1U << static_cast<unsigned>(codec)));
        }
    }
    return bits;
}

// The host's fan-out derived afresh, exactly as a send boundary and the intake would derive
// it at `generation`. fanout_mutex and sessions_mutex held.
FanoutSnapshotPtr build_fanout_snapshot(SessionTables& session_tables, const ServerOptions& options,
                                        const SessionPtr& host, RouteGeneration generation) {
    auto snapshot = std::make_shared<FanoutSnapshot>();
    snapshot->generation = generation;
    snapshot->host = host.get();
    snapshot->host_session_id = host->session_id;
    snapshot->host_current =
        find_published_session(session_tables.published_hosts, host->device_id) == host &&
        is_host_session_current(session_tables, host);
    if (!snapshot->host_current) {
        return snapshot;
    }
    snapshot->video_epoch = host->video_epoch;
    for (const auto& [id, viewer] : session_tables.published_viewers) {
        if (viewer->target_device_id == host->device_id &&
            is_viewer_session_current(session_tables, viewer)) {
            snapshot->viewers.push_back(viewer);
        }
    }
    // The intake only looks at the records; dropping a stale one is the send boundary's job.
    std::optional<CodecRequest> requested =
        validate_codec_request(session_tables, host, host->requested_codec);
    std::optional<CodecRequest> transition =
        validate_codec_request(session_tables, host, host->transition_codec);
    std::optional<VideoCodec> preferred =
        requested ? std::optional(requested->codec) : std::nullopt;
    snapshot->nobody_watches = snapshot->viewers.empty() && !requested && !transition;
    snapshot->host_codec_bits = codec_bits(*host);
    snapshot->intake_selected = select_codec_for(*host, snapshot->viewers, preferred);
    if (transition) {
        snapshot->intake_transition = select_codec_for(*host, snapshot->viewers, transition->codec);
    }

    const bool stale_record =
        (host->requested_codec && !requested) || (host->transition_codec && !transition);
    snapshot->sends_checked = !options.lease_required && !stale_record;
    if (snapshot->sends_checked) {
        // The send boundary's own view of who watches: the registry's list of the host.
        std::vector<SessionPtr> viewers = current_viewers_of_host(session_tables, *host);
        snapshot->send_selected = select_codec_for(*host, viewers, preferred);
        if (transition) {
            snapshot->send_transition = select_codec_for(*host, viewers, transition->codec);
        }
    }
    return snapshot;
}

// The host's current fan-out, built again only when a route generation moved. fanout_mutex
// held; `sessions_lock` is taken here when a build needs it and left held.
FanoutSnapshotPtr current_fanout(SessionTables& session_tables, const ServerOptions& options,
                                 const SessionPtr& host, DeviceRouteState& state,
                                 std::unique_lock<RankedMutex>& sessions_lock) {
    RouteGeneration generation = session_tables.route_generation_now();
    const FanoutSnapshotPtr& cached = state.fanout_snapshot;
    if (cached && cached->host == host.get() && cached->generation == generation) {
        return cached;
    }
    if (!sessions_lock.owns_lock()) {
        sessions_lock = std::unique_lock(session_tables.sessions_mutex);
        // Read again under the lock: a change made meanwhile is then part of what is built.
        generation = session_tables.route_generation_now();
    }
    state.fanout_snapshot = build_fanout_snapshot(session_tables, options, host, generation);
    return state.fanout_snapshot;
}

std::string codec_name_or(std::optional<VideoCodec> codec, std::string_view none) {
    return codec ? std::string(protocol::video_codec_name(*codec)) : std::string(none);
}

}  // namespace

HostVideoIntakeResult VideoRelay::handle_host_video_frame(const SessionPtr& host,
                                                          protocol::Frame& frame) {
    if (frame.payload.size() > max_video_payload_bytes) {
        bool current = host_still_current(session_tables_, host);
        log_.log_error("dropped oversized video frame host=" + escape_log_text(host->device_id) +
                       " bytes=" + std::to_string(frame.payload.size()));
        return {current, 0, false};
    }
    protocol::VideoFrameView metadata;
    try {
        metadata = protocol::parse_video_frame_view(frame.payload);
    } catch (const std::exception& error) {
        bool current = host_still_current(session_tables_, host);
        log_.log_error("dropped malformed video frame host=" + escape_log_text(host->device_id) +
                       " reason=" + escape_log_text(error.what()));
        return {current, 0, false};
    }
    if (!host->route_state) {
        return {false, 0, true};
    }

    VideoClock::time_point now = video_tables_.frame_now();
    bool inter = is_inter_frame_codec(metadata.codec);
    VideoClock::time_point deadline =
        inter ? now + inter_frame_relay_budget : VideoClock::time_point::max();

    // The payload moves into the one shared copy that the cache and every queue hold; the
    // metadata views stay valid, the bytes do not move.
    SharedFrame shared;
    // The cached frame this one replaces; let go of only once the frame is queued: freeing a
    // large picture can take long enough to make the new one late.
    SharedFrame replaced;
    FanoutSnapshotPtr fanout;
    bool accepted = false;
    {
        DeviceRouteState& state = *host->route_state;
        std::lock_guard fanout_lock(state.fanout_mutex);
        std::unique_lock<RankedMutex> sessions_lock;
        // A key frame's bookkeeping is the host's request state, which sessions_mutex guards.
        if (inter && metadata.keyframe) {
            sessions_lock = std::unique_lock(session_tables_.sessions_mutex);
        }
        fanout = current_fanout(session_tables_, options_, host, state, sessions_lock);
        if (!fanout->host_current) {
            return {false, 0, true};
        }
        accepted = fanout->intake_accepts(metadata.codec);
        if (accepted && inter && metadata.keyframe) {
            // A fresh key frame answers every request on its way; the next one may go out at
            // once.
            host->keyframe_generation = next_generation(host->keyframe_generation);
            host->keyframe_request_pending = false;
            host->keyframe_requested_before = false;
            host->last_keyframe_request_at = {};
        }
        if (sessions_lock.owns_lock()) {
            sessions_lock.unlock();
        }
        if (accepted) {
            shared = share_recycled_frame(std::move(frame), host->payload_recycler);
            record_video_frame_statistics(routing_tables_, counters_, *host, metadata);
            replaced = store_latest_video_frame(video_tables_, *host, shared, metadata,
                                                fanout->video_epoch);
        }
    }

    if (!accepted) {
        std::string line =
            "dropped off-policy video frame host=" + escape_log_text(host->device_id) +
            " codec=" + std::string(protocol::video_codec_name(metadata.codec)) +
            " required_codec=" +
            (fanout->nobody_watches ? std::string("none")
                                    : codec_name_or(fanout->intake_selected, "none"));
        if (!fanout->nobody_watches && fanout->intake_transition) {
            line += " transition_codec=" +
                    std::string(protocol::video_codec_name(*fanout->intake_transition));
        }
        log_.log_error(line);
        return {true, 0, false};
    }

    std::optional<RouteGeneration> checked_at;
    if (fanout->send_accepts(metadata.codec)) {
        checked_at = fanout->generation;
    }
    std::uint64_t queued = 0;
    {
        // Each writer thread is woken once for the whole fan-out; the first one that sleeps
        // is not woken at all: this thread runs its writers when the batch ends, which costs
        // less than the wake-up. No lock is held here by then.
        WriterPool::Batch wake(video_writers_);
        wake.help_one_idle_lane();
        for (const SessionPtr& viewer : fanout->viewers) {
            if (queue_viewer_video_frame(viewer, fanout->host_session_id, fanout->video_epoch,
                                         shared, metadata.codec, metadata.keyframe, deadline,
                                         checked_at, &wake)) {
                ++queued;
            }
        }
    }
    return {true, queued, true};
}

SharedFrame store_latest_video_frame(VideoTables& video_tables, const ClientSession& host,
                                     const SharedFrame& frame,
                                     const protocol::VideoFrameView& metadata,
                                     std::uint64_t video_epoch) {
    if (host.role != ConnectionRole::host || !frame ||
        frame->message_type() != protocol::MessageType::video_frame ||
        frame->payload.size() > max_video_payload_bytes) {
        return nullptr;
    }
    // A delta frame cannot start a picture on its own.
    if (is_inter_frame_codec(metadata.codec) && !metadata.keyframe) {
        return nullptr;
    }
    LatestVideoFrame entry{host.session_id, video_epoch, frame, metadata.codec, metadata.keyframe};
    std::lock_guard cache_lock(video_tables.video_cache_mutex);
    std::swap(video_tables.latest_video_frames[host.device_id], entry);
    return std::move(entry.frame);
}

void forget_latest_video_frame(VideoTables& video_tables, const std::string& host_device_id) {
    std::lock_guard cache_lock(video_tables.video_cache_mutex);
    video_tables.latest_video_frames.erase(host_device_id);
}

void forget_latest_video_frame_of(VideoTables& video_tables, const ClientSession& host) {
    std::lock_guard cache_lock(video_tables.video_cache_mutex);
    auto at = video_tables.latest_video_frames.find(host.device_id);
    if (at != video_tables.latest_video_frames.end() &&
        at->second.source_session_id == host.session_id) {
        video_tables.latest_video_frames.erase(at);
    }
}

bool VideoRelay::replay_cached_video(const SessionPtr& viewer) {
    LatestVideoFrame entry;
    std::uint64_t publication_id = 0;
    std::uint64_t queue_generation = 0;
    std::uint64_t host_epoch = 0;
    {
        std::lock_guard sessions_lock(session_tables_.sessions_mutex);
        if (find_published_session(session_tables_.published_viewers, viewer->device_id) !=
                viewer ||
            !is_viewer_session_current(session_tables_, viewer)) {
            return true;
        }
        SessionPtr host =
            find_published_session(session_tables_.published_hosts, viewer->target_device_id);
        if (!host || !is_host_session_current(session_tables_, host)) {
            return true;
        }
        host_epoch = host->video_epoch;
        std::lock_guard cache_lock(video_tables_.video_cache_mutex);
        auto at = video_tables_.latest_video_frames.find(viewer->target_device_id);
        if (at == video_tables_.latest_video_frames.end()) {
            return true;
        }
        if (!at->second.frame || at->second.frame->payload.size() > max_video_payload_bytes) {
            video_tables_.latest_video_frames.erase(at);
            return true;
        }
        entry = at->second;
        std::lock_guard video_lock(viewer->video_mutex);
        if (viewer->video_source_session_id != entry.source_session_id) {
            return true;
        }
        publication_id = viewer->publication_id;
        queue_generation = viewer->video_queue_generation;
    }

    const std::string target = escape_log_text(viewer->target_device_id);
    const std::string viewer_id = escape_log_text(viewer->device_id);
    if (is_inter_frame_codec(entry.codec)) {
        log_.log_info("skipped stale cached inter-frame video host=" + target +
                      " codec=" + std::string(protocol::video_codec_name(entry.codec)) +
                      " viewer=" + viewer_id + " while waiting for a fresh keyframe");
        return true;
    }
    // The codec notice sent for this very viewer has just restarted the host's epoch. An intra
    // picture stands alone, so it is judged by the current epoch; the send boundary still
    // checks that the policy allows its codec.
    VideoFrameSendResult result = send_video_frame_if_current(
        viewer, entry.source_session_id, publication_id, queue_generation, host_epoch, entry.frame,
        entry.codec, video_tables_.frame_now());
    switch (result) {
        case VideoFrameSendResult::sent:
            counters_.relayed_frames.fetch_add(1);
            counters_.relayed_frame_bytes.fetch_add(entry.frame->payload.size());
            log_.log_info("replayed latest frame host=" + target + " viewer=" + viewer_id +
                          " bytes=" + std::to_string(entry.frame->payload.size()));
            return true;
        case VideoFrameSendResult::stale:
            return true;
        case VideoFrameSendResult::busy:
        case VideoFrameSendResult::expired:
            log_.log_info("skipped cached frame for waiting control host=" + target +
                          " viewer=" + viewer_id);
            return true;
        case VideoFrameSendResult::failed:
            break;
    }
    boundary_.close_session(viewer);
    return false;
}

}  // namespace brenmarlow::server
