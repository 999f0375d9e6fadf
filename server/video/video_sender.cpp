#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "protocol/net/send_gate.h"
#include "server/core/relay_counters.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"
#include "server/video/video_tables.h"

namespace brenmarlow::server {
namespace {

using protocol::VideoCodec;

// Holds a viewer's video_sender_lock: exchange to 1, wait while another holder has it.
class VideoSenderLock {
  public:
    explicit VideoSenderLock(ClientSession& viewer) : flag_(viewer.video_sender_lock) { lock(); }
    ~VideoSenderLock() { unlock(); }
    VideoSenderLock(const VideoSenderLock&) = delete;
    VideoSenderLock& operator=(const VideoSenderLock&) = delete;

    void lock() {
        while (flag_.exchange(1) == 1) {
            flag_.wait(1);
        }
        held_ = true;
    }
    void unlock() noexcept {
        if (held_) {
            held_ = false;
            flag_.store(0);
            flag_.notify_one();
        }
    }

  private:
    std::atomic<std::uint32_t>& flag_;
    bool held_ = false;
};

// Queue-side test: the frame still belongs to what this viewer receives. video_mutex held.
bool video_sender_accepts(const ClientSession& viewer, const std::string& source_session_id,
                          std::uint64_t publication_id, std::uint64_t queue_generation) {
    return !viewer.video_sender_stopping && viewer.video_source_session_id == source_session_id &&
           viewer.publication_id == publication_id &&
           viewer.video_queue_generation == queue_generation &&
           viewer.direct_video_session_id != source_session_id;
}

void drop_gop(ClientSession& viewer) {
    flush_video_queue(viewer);
    viewer.video_waiting_for_keyframe = true;
    viewer.video_gop_drop_reported = true;
}

void request_keyframe_for(RelayServer::Impl& relay, const ClientSession& viewer,
                          const std::string& source_session_id, VideoCodec codec) {
    request_host_h264_keyframe(relay, viewer.target_device_id, source_session_id, codec,
                               viewer.device_id, nullptr);
}

// What one send checks against, at both steps of the send boundary.
struct VideoSendKey {
    const SessionPtr& viewer;
    const std::string& source_session_id;
    std::uint64_t publication_id;
    std::uint64_t queue_generation;
    std::uint64_t video_epoch;
    VideoCodec codec;
};

// The session half of the send boundary: the viewer and its source host are the published,
// registered pair, the host's epoch and codec policy still admit the frame and the leases
// hold. sessions_mutex held.
bool video_route_current(RelayServer::Impl& relay, const VideoSendKey& key,
                         const DeviceRouteStatePtr& state) {
    const SessionPtr& viewer = key.viewer;
    if (find_published_session(relay.session_tables->published_viewers, viewer->device_id) !=
        viewer) {
        return false;
    }
    SessionPtr host =
        find_published_session(relay.session_tables->published_hosts, viewer->target_device_id);
    if (!host || host->session_id != key.source_session_id || host->route_state != state ||
        host->video_epoch != key.video_epoch || !is_host_session_current(relay, host) ||
        !is_viewer_session_current(relay, viewer) || !lease_allows_capability(relay, viewer, 1)) {
        return false;
    }
    if (relay.options.lease_required && !session_lease_holds(*host)) {
        return false;
    }
    std::optional<CodecRequest> requested = current_requested_codec(relay, host);
    std::optional<CodecRequest> transition = current_transition_codec(relay, host);
    std::vector<SessionPtr> viewers = current_viewers_of_host(relay, *host);
    std::optional<VideoCodec> selected = select_codec_for(
        *host, viewers, requested ? std::optional(requested->codec) : std::nullopt);
    std::optional<VideoCodec> transition_codec;
    if (transition) {
        transition_codec = select_codec_for(*host, viewers, transition->codec);
    }
    bool allowed = (selected && *selected == key.codec) ||
                   (transition_codec && *transition_codec == key.codec);
    // Dropping a stale record above restarts the epoch, which makes this frame stale too.
    return allowed && host->video_epoch == key.video_epoch;
}

// The in-flight mark of one video send; the source hand-over waits until it is gone.
class VideoSendTicket {
  public:
    VideoSendTicket(RelayServer::Impl& relay, const SessionPtr& viewer)
        : relay_(relay), viewer_(viewer) {}
    ~VideoSendTicket() {
        try {
            {
                std::lock_guard handoff_lock(viewer_->video_handoff_mutex);
                if (viewer_->video_handoffs_in_flight > 0) {
                    --viewer_->video_handoffs_in_flight;
                }
            }
            viewer_->video_handoff_idle.notify_all();
        } catch (...) {
            relay_.stop_after_background_failure("video_send_ticket_cleanup", viewer_,
                                                 std::current_exception());
        }
    }
    VideoSendTicket(const VideoSendTicket&) = delete;
    VideoSendTicket& operator=(const VideoSendTicket&) = delete;

  private:
    RelayServer::Impl& relay_;
    const SessionPtr& viewer_;
};

void close_failed_video_destination(RelayServer::Impl& relay, const SessionPtr& viewer) {
    try {
        relay.close_session(viewer);
    } catch (...) {
        relay.stop_after_background_failure("video_sender_failed_destination_cleanup", viewer,
                                            std::current_exception());
    }
    shutdown_session_both(*viewer);
}

void flush_video_queue_at_exit(RelayServer::Impl& relay, const SessionPtr& viewer) noexcept {
    try {
        std::lock_guard video_lock(viewer->video_mutex);
        flush_video_queue(*viewer);
    } catch (...) {
        relay.stop_after_background_failure("video_sender_cleanup", viewer,
                                            std::current_exception());
    }
}

// Sleeps until the steady clock has moved on by at least `pause`, so that a held send gate is
// retried soon without spinning.
void pause_before_retry(std::chrono::nanoseconds pause) {
    VideoClock::time_point now = VideoClock::now();
    VideoClock::time_point until =
        now > VideoClock::time_point::max() - pause ? VideoClock::time_point::max() : now + pause;
    std::this_thread::sleep_until(until);
}

// One pass of the sender: false when the viewer's connection must end.
bool send_next_video_frame(RelayServer::Impl& relay, const SessionPtr& viewer, bool& stopping) {
    QueuedVideoFrame item;
    {
        std::unique_lock video_lock(viewer->video_mutex);
        viewer->video_ready.wait(video_lock, [&] {
            return viewer->video_sender_stopping || !viewer->video_queue.empty();
        });
        if (viewer->video_sender_stopping) {
            stopping = true;
            return true;
        }
        item = std::move(viewer->video_queue.front());
        viewer->video_queue.pop_front();
        std::uint64_t size = item.frame->payload.size();
        viewer->video_queue_bytes -= std::min(viewer->video_queue_bytes, size);
        if (is_inter_frame_codec(item.codec) && VideoClock::now() >= item.deadline) {
            drop_gop(*viewer);
            video_lock.unlock();
            request_keyframe_for(relay, *viewer, item.source_session_id, item.codec);
            return true;
        }
    }

    VideoFrameSendResult result = send_video_frame_if_current(
        relay, viewer, item.source_session_id, item.publication_id, item.video_queue_generation,
        item.video_epoch, item.frame, item.codec, item.deadline, item.route_checked_at);
    switch (result) {
        case VideoFrameSendResult::sent:
            relay.counters->relayed_frames.fetch_add(1);
            relay.counters->relayed_frame_bytes.fetch_add(item.frame->payload.size());
            return true;
        case VideoFrameSendResult::busy:
        case VideoFrameSendResult::expired:
            if (is_inter_frame_codec(item.codec)) {
                SharedSessionId source = item.source_session_id;
                VideoCodec codec = item.codec;
                RequeueResult requeued = requeue_video_frame_front(relay, viewer, std::move(item));
                if (requeued == RequeueResult::requeued) {
                    viewer->video_ready.notify_all();
                    pause_before_retry(std::chrono::milliseconds(1));
                } else if (requeued == RequeueResult::gop_dropped) {
                    request_keyframe_for(relay, *viewer, source, codec);
                }
            }
            return true;
        case VideoFrameSendResult::stale:
            return true;
        case VideoFrameSendResult::failed:
            break;
    }
    return false;
}

void video_sender(RelayServer::Impl& relay, const SessionPtr& viewer) {
    bool stopping = false;
    bool failed = false;
    try {
        while (!stopping && !failed) {
            failed = !send_next_video_frame(relay, viewer, stopping);
        }
    } catch (...) {
        relay.log_background_failure("video_sender", viewer, std::current_exception());
        failed = true;
    }
    if (failed) {
        close_failed_video_destination(relay, viewer);
    }
    flush_video_queue_at_exit(relay, viewer);
    viewer->video_sender_exited.store(true);
    viewer->video_sender_exited.notify_all();
    relay.video_tables->running_video_senders.fetch_sub(1);
    relay.video_tables->running_video_senders.notify_all();
}

}  // namespace

void flush_video_queue(ClientSession& viewer) {
    viewer.video_queue_generation = next_generation(viewer.video_queue_generation);
    viewer.video_queue.clear();
    viewer.video_queue_bytes = 0;
}

bool queue_viewer_video_frame(RelayServer::Impl& relay, const SessionPtr& viewer,
                              const SharedSessionId& source_session_id, std::uint64_t video_epoch,
                              SharedFrame frame, VideoCodec codec, bool keyframe,
                              VideoClock::time_point deadline,
                              std::optional<RouteGeneration> checked_at) {
    enum class Note { none, oversized_intra, expired_gop, overloaded_gop };
    VideoClock::time_point now = VideoClock::now();
    std::uint64_t size = frame->payload.size();
    Note note = Note::none;
    bool request_keyframe = false;
    bool queued = false;
    {
        std::lock_guard video_lock(viewer->video_mutex);
        if (viewer->video_sender_stopping || viewer->video_source_session_id != source_session_id ||
            viewer->video_transition_pending ||
            viewer->direct_video_session_id == source_session_id) {
            return false;
        }
        if (viewer->video_queue_epoch != video_epoch) {
            flush_video_queue(*viewer);
            viewer->video_waiting_for_keyframe = true;
            viewer->video_gop_drop_reported = false;
            viewer->video_queue_epoch = video_epoch;
        }
        bool enqueue = false;
        if (!is_inter_frame_codec(codec)) {
            // An intra frame stands alone, so only the newest one is worth sending.
            flush_video_queue(*viewer);
            viewer->video_waiting_for_keyframe = true;
            viewer->video_gop_drop_reported = false;
            if (size > max_video_payload_bytes) {
                note = Note::oversized_intra;
            } else {
                deadline = VideoClock::time_point::max();
                enqueue = true;
            }
        } else if (now >= deadline) {
            drop_gop(*viewer);
            note = Note::expired_gop;
            request_keyframe = true;
        } else if (keyframe) {
            flush_video_queue(*viewer);
            viewer->video_gop_drop_reported = false;
            if (size > max_video_payload_bytes) {
                viewer->video_waiting_for_keyframe = true;
                viewer->video_gop_drop_reported = true;
                note = Note::overloaded_gop;
                request_keyframe = true;
            } else {
                viewer->video_waiting_for_keyframe = false;
                enqueue = true;
            }
        } else if (viewer->video_waiting_for_keyframe) {
            viewer->video_gop_drop_reported = true;
            request_keyframe = true;
        } else {
            std::uint64_t queued_bytes = viewer->video_queue_bytes;
            bool overload =
                viewer->video_queue.size() >= max_queued_video_frames ||
                (!viewer->video_queue.empty() && viewer->video_queue.front().deadline <= now) ||
                queued_bytes > max_queued_video_bytes ||
                size > max_queued_video_bytes - queued_bytes;
            if (overload) {
                drop_gop(*viewer);
                note = Note::overloaded_gop;
                request_keyframe = true;
            } else {
                enqueue = true;
            }
        }
        if (enqueue) {
            viewer->video_queue.push_back(QueuedVideoFrame{
                source_session_id, viewer->publication_id, viewer->video_queue_generation,
                video_epoch, std::move(frame), codec, deadline, checked_at});
            viewer->video_queue_bytes += size;
            queued = true;
        }
    }

    const std::string viewer_id = escape_log_text(viewer->device_id);
    switch (note) {
        case Note::none:
            break;
        case Note::oversized_intra:
            relay.log_error("relay discarded oversized intra frame viewer=" + viewer_id +
                            " bytes=" + std::to_string(size));
            break;
        case Note::expired_gop:
            relay.log_error("relay discarded expired inter-frame GOP viewer=" + viewer_id +
                            " codec=" + std::string(protocol::video_codec_name(codec)) +
                            " and is waiting for the next keyframe");
            break;
        case Note::overloaded_gop:
            relay.log_error("relay discarded overloaded inter-frame GOP viewer=" + viewer_id +
                            " codec=" + std::string(protocol::video_codec_name(codec)) +
                            " and is waiting for the next keyframe");
            break;
    }
    if (request_keyframe) {
        request_keyframe_for(relay, *viewer, source_session_id, codec);
    }
    if (queued) {
        viewer->video_ready.notify_one();
    }
    return queued;
}

VideoFrameSendResult send_video_frame_if_current(
    RelayServer::Impl& relay, const SessionPtr& viewer, const std::string& source_session_id,
    std::uint64_t publication_id, std::uint64_t video_queue_generation, std::uint64_t video_epoch,
    const SharedFrame& frame, VideoCodec codec, VideoClock::time_point deadline,
    std::optional<RouteGeneration> checked_at) {
    using Result = VideoFrameSendResult;
    {
        std::lock_guard video_lock(viewer->video_mutex);
        if (!video_sender_accepts(*viewer, source_session_id, publication_id,
                                  video_queue_generation)) {
            return Result::stale;
        }
    }
    if (viewer->target_device_id.empty() || !frame) {
        return Result::stale;
    }
    // Both steps of the send boundary: an unchanged route generation stands for the route
    // check the host's fan-out made; otherwise the route is derived again under the locks.
    struct RouteCheck {
        RelayServer::Impl& relay;
        VideoSendKey key;
        std::optional<RouteGeneration> checked_at;
        DeviceRouteStatePtr state;

        bool unchanged() const {
            return checked_at && *checked_at == relay.session_tables->route_generation_now();
        }
        DeviceRouteState& route_state() {
            if (!state)
                state = relay.session_tables->device_route_states->acquire(
                    key.viewer->target_device_id);
            return *state;
        }
    } check{relay,
            {viewer, source_session_id, publication_id, video_queue_generation, video_epoch, codec},
            checked_at,
            nullptr};
    if (!check.unchanged()) {
        DeviceRouteState& state = check.route_state();
        std::lock_guard fanout_lock(state.fanout_mutex);
        std::lock_guard device_video_lock(state.device_video_mutex);
        std::lock_guard sessions_lock(relay.session_tables->sessions_mutex);
        if (!video_route_current(relay, check.key, check.state)) {
            return Result::stale;
        }
    }
    {
        std::lock_guard handoff_lock(viewer->video_handoff_mutex);
        std::lock_guard video_lock(viewer->video_mutex);
        if (!video_sender_accepts(*viewer, source_session_id, publication_id,
                                  video_queue_generation) ||
            viewer->video_transition_pending) {
            return Result::stale;
        }
        ++viewer->video_handoffs_in_flight;
    }
    std::optional<VideoSendTicket> ticket;
    ticket.emplace(relay, viewer);

    // Video never waits for the gate: control frames go first and the frame is retried.
    protocol::RelaySendGateGuard gate = protocol::RelaySendGateGuard::try_lock(viewer->send_gate);
    if (!gate.locked()) {
        return Result::busy;
    }
    if (is_inter_frame_codec(codec) && VideoClock::now() >= deadline) {
        return Result::expired;
    }
    SendOptions options;
    options.still_current = [&check] {
        if (!check.unchanged()) {
            DeviceRouteState& state = check.route_state();
            std::lock_guard device_video_lock(state.device_video_mutex);
            std::lock_guard sessions_lock(check.relay.session_tables->sessions_mutex);
            if (!video_route_current(check.relay, check.key, check.state)) {
                return false;
            }
        }
        const VideoSendKey& key = check.key;
        std::lock_guard video_lock(key.viewer->video_mutex);
        return video_sender_accepts(*key.viewer, key.source_session_id, key.publication_id,
                                    key.queue_generation);
    };
    // A hand-over waits for the checks, never for the socket.
    options.before_write = [&ticket] { ticket.reset(); };
    switch (relay.send_frame_with_ticket(
        viewer, *frame, options, static_cast<std::int64_t>(relay.options.relay_send_timeout_ms))) {
        case TicketSendResult::sent:
            return Result::sent;
        case TicketSendResult::skipped:
            return Result::stale;
        case TicketSendResult::failed:
            break;
    }
    return Result::failed;
}

RequeueResult requeue_video_frame_front(RelayServer::Impl& relay, const SessionPtr& viewer,
                                        QueuedVideoFrame frame) {
    if (viewer->target_device_id.empty() || !frame.frame) {
        return RequeueResult::stale;
    }
    DeviceRouteStatePtr state =
        relay.session_tables->device_route_states->acquire(viewer->target_device_id);
    std::lock_guard fanout_lock(state->fanout_mutex);
    std::lock_guard device_video_lock(state->device_video_mutex);
    std::lock_guard sessions_lock(relay.session_tables->sessions_mutex);
    if (find_published_session(relay.session_tables->published_viewers, viewer->device_id) !=
        viewer) {
        return RequeueResult::stale;
    }
    SessionPtr host =
        find_published_session(relay.session_tables->published_hosts, viewer->target_device_id);
    if (!host || host->session_id != frame.source_session_id || host->route_state != state ||
        host->video_epoch != frame.video_epoch || !is_host_session_current(relay, host) ||
        !is_viewer_session_current(relay, viewer)) {
        return RequeueResult::stale;
    }
    std::lock_guard video_lock(viewer->video_mutex);
    if (viewer->video_sender_stopping || viewer->video_transition_pending ||
        viewer->video_source_session_id != frame.source_session_id ||
        viewer->publication_id != frame.publication_id ||
        viewer->video_queue_generation != frame.video_queue_generation ||
        viewer->video_queue_epoch != frame.video_epoch ||
        viewer->direct_video_session_id == frame.source_session_id) {
        return RequeueResult::stale;
    }
    std::uint64_t size = frame.frame->payload.size();
    std::uint64_t queued_bytes = viewer->video_queue_bytes;
    bool fits = viewer->video_queue.size() < max_queued_video_frames &&
                VideoClock::now() < frame.deadline && queued_bytes <= max_queued_video_bytes &&
                size <= max_queued_video_bytes && queued_bytes + size <= max_queued_video_bytes;
    if (!fits) {
        drop_gop(*viewer);
        return RequeueResult::gop_dropped;
    }
    viewer->video_queue.push_front(std::move(frame));
    viewer->video_queue_bytes += size;
    return RequeueResult::requeued;
}

void start_video_sender(RelayServer::Impl& relay, const SessionPtr& viewer) {
    VideoSenderLock sender_lock(*viewer);
    {
        std::lock_guard video_lock(viewer->video_mutex);
        if (viewer->video_sender_started) {
            return;
        }
        viewer->video_sender_started = true;
        viewer->video_sender_stopping = false;
        viewer->video_sender_exited.store(false);
    }
    relay.video_tables->running_video_senders.fetch_add(1);
    relay.video_tables->running_video_senders.notify_all();
    try {
        auto record = std::make_unique<BackgroundThread>();
        record->thread = std::thread([&relay, viewer] {
            set_current_thread_name("relay-video");
            video_sender(relay, viewer);
        });
        viewer->video_sender_thread = std::move(record);
    } catch (...) {
        relay.video_tables->running_video_senders.fetch_sub(1);
        relay.video_tables->running_video_senders.notify_all();
        viewer->video_sender_thread.reset();
        {
            std::lock_guard video_lock(viewer->video_mutex);
            viewer->video_sender_started = false;
            viewer->video_sender_stopping = true;
        }
        viewer->video_sender_exited.store(true);
        viewer->video_sender_exited.notify_all();
        throw;
    }
}

ReleaseResult stop_video_sender(RelayServer::Impl& relay, const SessionPtr& viewer) {
    VideoSenderLock sender_lock(*viewer);
    bool was_started = false;
    bool state_failed = false;
    try {
        {
            std::lock_guard video_lock(viewer->video_mutex);
            was_started = viewer->video_sender_started;
            viewer->video_sender_stopping = true;
            flush_video_queue(*viewer);
            viewer->video_queue_epoch = 0;
            viewer->video_waiting_for_keyframe = true;
            viewer->video_gop_drop_reported = false;
            viewer->video_transition_pending = false;
            viewer->video_source_session_id.clear();
            viewer->direct_video_offer_session_id.clear();
            viewer->direct_video_offer_signal_id.clear();
            viewer->direct_video_session_id.clear();
            viewer->direct_video_signal_id.clear();
        }
        viewer->video_ready.notify_all();
    } catch (...) {
        state_failed = true;
        // The sender must still learn that it has to stop.
        viewer->video_sender_stopping = true;
        viewer->video_ready.notify_all();
        relay.stop_after_background_failure("video_sender_state_cleanup", viewer,
                                            std::current_exception());
    }

    auto abandon = [&](const char* component) {
        viewer->video_sender_thread->keep_alive = viewer;
        abandon_thread_record(std::move(viewer->video_sender_thread));
        relay.stop_relay(component);
        return ReleaseResult::detach_failed;
    };

    ReleaseResult result = ReleaseResult::nothing;
    std::unique_ptr<BackgroundThread>& record = viewer->video_sender_thread;
    if (record && record->thread.joinable()) {
        if (record->thread.get_id() == std::this_thread::get_id()) {
            relay.release_thread(record, "video_sender_self_join", viewer);
            return abandon("video_sender_self_join");
        }
        sender_lock.unlock();
        while (!viewer->video_sender_exited.load()) {
            viewer->video_sender_exited.wait(false);
        }
        sender_lock.lock();
        if (record && record->thread.joinable()) {
            result = relay.release_thread(record, "video_sender_join", viewer);
            if (result == ReleaseResult::detached) {
                relay.stop_relay("video_sender_join");
            } else if (result == ReleaseResult::detach_failed) {
                return abandon("video_sender_join");
            }
        }
    }
    if (!was_started && result == ReleaseResult::nothing && !state_failed) {
        return ReleaseResult::nothing;
    }
    try {
        std::lock_guard video_lock(viewer->video_mutex);
        viewer->video_sender_started = false;
    } catch (...) {
        relay.stop_after_background_failure("video_sender_stopped_state_cleanup", viewer,
                                            std::current_exception());
    }
    return result;
}

}  // namespace brenmarlow::server
