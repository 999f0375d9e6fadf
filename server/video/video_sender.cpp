/*
 * Holds the per-viewer video queue and the pooled writer that drains it. A host's frame enters
 * through queue_viewer_video_frame under the viewer's video_mutex, which applies the queue rules
 * and schedules the viewer's PooledVideoSender on the writer pool. Intra frames replace the whole
 * queue; an inter-frame GOP that expires or overflows is dropped and a key frame is asked for. The
 * sender pops frames and passes each through through_send_boundary: a queue re-check, a route
 * re-check unless the route generation is unchanged, the hand-over ticket, a non-waiting send-gate
 * try, then a write that never blocks. A busy or late inter frame goes back to the queue front,
 * and start_video_sender and stop_video_sender, serialized by video_sender_lock, attach and detach
 * the writer and keep running_video_senders in step.
 */
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "protocol/net/send_gate.h"
#include "server/connection/frame_write.h"
#include "server/connection/relay_log.h"
#include "server/connection/writer_pool.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_failures.h"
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
    // The lock is taken at construction, and the destructor releases it only while held_ is set.
    // stop_video_sender can therefore unlock and relock around its wait without a double release.
    explicit VideoSenderLock(ClientSession& viewer) : flag_(viewer.video_sender_lock) { lock(); }
    ~VideoSenderLock() { unlock(); }
    VideoSenderLock(const VideoSenderLock&) = delete;
    VideoSenderLock& operator=(const VideoSenderLock&) = delete;

    void lock() {
        // exchange returns the old value, so 1 means someone else holds the lock. wait(1) blocks
        // until the value leaves 1, and the loop then retries the exchange because another waiter
        // may win it first.
        while (flag_.exchange(1) == 1) {
            flag_.wait(1);
        }
        held_ = true;
    }
    // noexcept because the destructor calls it. held_ is cleared before the store so a second call
    // does nothing.
    void unlock() noexcept {
        if (held_) {
            held_ = false;
            flag_.store(0);
            // Wakes one thread parked in wait(1). Only one of them can take the lock anyway.
            flag_.notify_one();
        }
    }

  private:
    // A reference into the viewer session, so the session must outlive the lock object.
    std::atomic<std::uint32_t>& flag_;
    bool held_ = false;
};

// Queue-side test: the frame still belongs to what this viewer receives. video_mutex held.
bool video_sender_accepts(const ClientSession& viewer, const std::string& source_session_id,
                          std::uint64_t publication_id, std::uint64_t queue_generation) {
    // False when the sender is stopping, the viewer's source or publication changed, or the queue
    // was flushed (a flush moves the generation). It is also false when the viewer's
    // direct_video_session_id names this same source.
    return !viewer.video_sender_stopping && viewer.video_source_session_id == source_session_id &&
           viewer.publication_id == publication_id &&
           viewer.video_queue_generation == queue_generation &&
           viewer.direct_video_session_id != source_session_id;
}

// The flush moves the queue generation, so every queued frame and every send still checking goes
// stale. waiting_for_keyframe then makes queue_viewer_video_frame refuse non-key inter frames
// until a key frame arrives.
void drop_gop(ClientSession& viewer) {
    flush_video_queue(viewer);
    viewer.video_waiting_for_keyframe = true;
    viewer.video_gop_drop_reported = true;
}

// The viewer's target_device_id is passed as the host device id, and the viewer's own device_id as
// the viewer the request is for.
void request_keyframe_for(VideoRelay& video, const ClientSession& viewer,
                          const std::string& source_session_id, VideoCodec codec) {
    // Never waits for the host's writer: a host whose socket is stuck would otherwise hold up
    // every viewer sharing this pool thread.
    video.post_host_keyframe_request(viewer.target_device_id, source_session_id, codec,
                                     viewer.device_id);
}

// What one send checks against, at both steps of the send boundary.
struct VideoSendKey {
    // The viewer and source id are references into the caller's fields, so a key is valid only for
    // the duration of one send call.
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
bool video_route_current(SessionTables& session_tables, const ServerOptions& options,
                         const VideoSendKey& key, const DeviceRouteStatePtr& state) {
    // The route is derived again from scratch under the caller's locks. Nothing cached at queue
    // time is trusted here except the values in the key.
    const SessionPtr& viewer = key.viewer;
    // Pointer comparison: a newer session published for the same device id makes this viewer's
    // frames stale.
    if (find_published_session(session_tables.published_viewers, viewer->device_id) != viewer) {
        return false;
    }
    SessionPtr host =
        find_published_session(session_tables.published_hosts, viewer->target_device_id);
    // route_state is compared by pointer with the state the caller acquired and locked, so a host
    // that moved to another route state fails. Capability 1 is checked on the viewer's lease.
    if (!host || host->session_id != key.source_session_id || host->route_state != state ||
        host->video_epoch != key.video_epoch || !is_host_session_current(session_tables, host) ||
        !is_viewer_session_current(session_tables, viewer) ||
        !lease_allows_capability(options, viewer, 1)) {
        return false;
    }
    // The host's lease is checked only when the options require leases.
    if (options.lease_required && !session_lease_holds(*host)) {
        return false;
    }
    // Either call may drop a stale record and restart the host's epoch. That is why the epoch is
    // compared again at the end, after the check already made above.
    std::optional<CodecRequest> requested = current_requested_codec(session_tables, host);
    std::optional<CodecRequest> transition = current_transition_codec(session_tables, host);
    std::vector<SessionPtr> viewers = current_viewers_of_host(session_tables, *host);
    // A frame passes if its codec is either the one selected for the requested codec or the one
    // selected for a pending transition. While a transition is pending, frames of both codecs can
    // go out.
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
    // Holds a reference to the caller's SessionPtr, not a copy, so that pointer must outlive the
    // ticket. Its constructor does not count anything: the count was raised by
    // through_send_boundary just before it is built.
    VideoSendTicket(RelayFailures& failures, const SessionPtr& viewer)
        : failures_(failures), viewer_(viewer) {}
    // The decrement is guarded by the > 0 test so the count never wraps. Exceptions are reported
    // rather than leaving the destructor.
    ~VideoSendTicket() {
        try {
            {
                std::lock_guard handoff_lock(viewer_->video_handoff_mutex);
                if (viewer_->video_handoffs_in_flight > 0) {
                    --viewer_->video_handoffs_in_flight;
                }
            }
            // The notify is outside the handoff mutex, so woken waiters do not block at once on it
            // again.
            viewer_->video_handoff_idle.notify_all();
        } catch (...) {
            failures_.stop_after_background_failure("video_send_ticket_cleanup", viewer_,
                                                    std::current_exception());
        }
    }
    VideoSendTicket(const VideoSendTicket&) = delete;
    VideoSendTicket& operator=(const VideoSendTicket&) = delete;

  private:
    RelayFailures& failures_;
    const SessionPtr& viewer_;
};

// shutdown_session_both runs even when closing through the boundary throws. The socket is
// therefore always shut down after a failed video write.
void close_failed_video_destination(RelaySendBoundary& boundary, RelayFailures& failures,
                                    const SessionPtr& viewer) {
    try {
        boundary.close_session(viewer);
    } catch (...) {
        failures.stop_after_background_failure("video_sender_failed_destination_cleanup", viewer,
                                               std::current_exception());
    }
    shutdown_session_both(*viewer);
}

// noexcept so exit() can run it on every path. video_mutex is taken here because flush_video_queue
// expects it held.
void flush_video_queue_at_exit(RelayFailures& failures, const SessionPtr& viewer) noexcept {
    try {
        std::lock_guard video_lock(viewer->video_mutex);
        flush_video_queue(*viewer);
    } catch (...) {
        failures.stop_after_background_failure("video_sender_cleanup", viewer,
                                               std::current_exception());
    }
}

// The fields of one frame at the send boundary.
struct VideoSendFields {
    // Like VideoSendKey, these are references into the queued item or the caller's arguments.
    const std::string& source_session_id;
    std::uint64_t publication_id;
    std::uint64_t video_queue_generation;
    std::uint64_t video_epoch;
    const SharedFrame& frame;
    VideoCodec codec;
    VideoClock::time_point deadline;
    std::optional<RouteGeneration> checked_at;
};

// The send boundary: every check up to the write, then `write` (gate guard, send options)
// with the send gate held; the options re-check the route and let the hand-over go right
// before the first byte leaves.
template <typename Write>
VideoFrameSendResult through_send_boundary(SessionTables& session_tables,
                                           const VideoTables& video_tables,
                                           const ServerOptions& options, RelayFailures& failures,
                                           const SessionPtr& viewer, const VideoSendFields& fields,
                                           Write&& write) {
    using Result = VideoFrameSendResult;
    const std::string& source_session_id = fields.source_session_id;
    const std::uint64_t publication_id = fields.publication_id;
    const std::uint64_t video_queue_generation = fields.video_queue_generation;
    const std::uint64_t video_epoch = fields.video_epoch;
    const SharedFrame& frame = fields.frame;
    const VideoCodec codec = fields.codec;
    const std::optional<RouteGeneration>& checked_at = fields.checked_at;
    {
        // A cheap first test under video_mutex alone. It rejects flushed or stopped frames before
        // any route lock is taken.
        std::lock_guard video_lock(viewer->video_mutex);
        if (!video_sender_accepts(*viewer, source_session_id, publication_id,
                                  video_queue_generation)) {
            return Result::stale;
        }
    }
    // A viewer with no target device has no route to check, so its frames are refused as stale, as
    // is a null frame.
    if (viewer->target_device_id.empty() || !frame) {
        return Result::stale;
    }
    // Both steps of the send boundary: an unchanged route generation stands for the route
    // check the host's fan-out made; otherwise the route is derived again under the locks.
    struct RouteCheck {
        SessionTables& session_tables;
        const ServerOptions& options;
        VideoSendKey key;
        std::optional<RouteGeneration> checked_at;
        DeviceRouteStatePtr state;

        // True only when the fan-out supplied a generation and the relay is still at it. Otherwise
        // the full route check is needed.
        bool unchanged() const {
            return checked_at && *checked_at == session_tables.route_generation_now();
        }
        // Acquired lazily and at most once per send. The same state is then reused by
        // still_current at write time.
        DeviceRouteState& route_state() {
            if (!state)
                state = session_tables.device_route_states->acquire(key.viewer->target_device_id);
            return *state;
        }
    } check{session_tables,
            options,
            {viewer, source_session_id, publication_id, video_queue_generation, video_epoch, codec},
            checked_at,
            nullptr};
    // Locks are taken fanout_mutex, device_video_mutex, sessions_mutex, the same order
    // requeue_video_frame_front uses.
    if (!check.unchanged()) {
        DeviceRouteState& state = check.route_state();
        std::lock_guard fanout_lock(state.fanout_mutex);
        std::lock_guard device_video_lock(state.device_video_mutex);
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        if (!video_route_current(session_tables, options, check.key, check.state)) {
            return Result::stale;
        }
    }
    {
        // handoff mutex before video_mutex. The in-flight count is raised only after the queue
        // re-check passes and no transition is pending, so a refused send never counts.
        std::lock_guard handoff_lock(viewer->video_handoff_mutex);
        std::lock_guard video_lock(viewer->video_mutex);
        if (!video_sender_accepts(*viewer, source_session_id, publication_id,
                                  video_queue_generation) ||
            viewer->video_transition_pending) {
            return Result::stale;
        }
        ++viewer->video_handoffs_in_flight;
    }
    // Kept in an optional so before_write can end it just before the first byte. The destructor
    // still covers every earlier return: busy, expired, stale or a throw.
    std::optional<VideoSendTicket> ticket;
    ticket.emplace(failures, viewer);

    // Video never waits for the gate: control frames go first and the frame is retried.
    protocol::RelaySendGateGuard gate = protocol::RelaySendGateGuard::try_lock(viewer->send_gate);
    if (!gate.locked()) {
        return Result::busy;
    }
    // Checked only after the gate is won, so waiting for the gate cannot let a late frame out.
    // Intra frames carry time_point::max and never expire here.
    if (is_inter_frame_codec(codec) && video_tables.frame_now() >= fields.deadline) {
        return Result::expired;
    }
    SendOptions send_options;
    // Runs inside the write with the gate held. When the generation moved, it re-derives the route
    // under device_video_mutex and sessions_mutex without fanout_mutex, then repeats the queue
    // test.
    send_options.still_current = [&check] {
        if (!check.unchanged()) {
            DeviceRouteState& state = check.route_state();
            std::lock_guard device_video_lock(state.device_video_mutex);
            std::lock_guard sessions_lock(check.session_tables.sessions_mutex);
            if (!video_route_current(check.session_tables, check.options, check.key, check.state)) {
                return false;
            }
        }
        const VideoSendKey& key = check.key;
        std::lock_guard video_lock(key.viewer->video_mutex);
        return video_sender_accepts(*key.viewer, key.source_session_id, key.publication_id,
                                    key.queue_generation);
    };
    // A hand-over waits for the checks, never for the socket.
    send_options.before_write = [&ticket] { ticket.reset(); };
    // The write decides how the frame leaves; the sender's version writes without waiting.
    return write(gate, send_options);
}

// A viewer's video writer, run by the relay's writer pool: it drains the viewer's queue with
// writes that never wait. A frame that the socket does not take at once keeps the send gate
// and is finished when the socket drains, or fails at the send time-out; a held gate or a
// late frame is retried 1 ms later from the front of the queue, as the queue rules say.
//
// Threading: run() is called by one thread at a time (its pool thread, or a host's reader
// helping that thread); everything but `viewer` is touched only there. `viewer` is set before
// the writer is attached and let go after it is detached.
class PooledVideoSender final : public PooledWriter {
  public:
    // What a sender uses of the relay, handed over by its VideoRelay.
    struct Parts {
        // Only used to post key-frame requests when a GOP is dropped.
        VideoRelay& video;  // key-frame requests
        SessionTables& session_tables;
        VideoTables& video_tables;
        RelaySendBoundary& boundary;
        RelayFailures& failures;
        RelayCounters& counters;
        const ServerOptions& options;
        RelayLog& log;
    };

    PooledVideoSender(const Parts& parts, SessionPtr viewer)
        : parts_(parts), viewer_(std::move(viewer)) {}

    // Once exited_ is set, later runs do nothing. Any exception is logged and counted as a
    // failure, which closes the viewer in exit().
    WriterWait run() override {
        if (exited_) return WriterWait::nothing();
        bool failed = false;
        try {
            if (std::optional<WriterWait> wait = run_frames(failed)) return *wait;
        } catch (...) {
            parts_.failures.log_background_failure("video_sender", viewer_,
                                                   std::current_exception());
            failed = true;
        }
        exit(failed);
        return WriterWait::nothing();
    }

    // Drops the writer's hold on its viewer; only once it is detached.
    void release_viewer() { viewer_.reset(); }

  private:
    // A frame part of which has left.
    struct InFlight {
        PendingFrameWrite write;
        protocol::RelaySendGateGuard gate;
        VideoClock::time_point deadline;
        std::uint64_t payload_bytes;
    };

    // Frames until the queue is empty (none) or the writer must wait (the wait). `failed`
    // with none: the viewer's connection must end; stopping without failure also gives none.
    std::optional<WriterWait> run_frames(bool& failed) {
        // A partly written frame is finished before the queue is read, so frames never interleave
        // on the socket. If it completes, the loop goes on with the queue.
        if (in_flight_) {
            if (std::optional<WriterWait> wait = continue_in_flight(failed)) return wait;
            if (failed) return std::nullopt;
        }
        for (;;) {
            QueuedVideoFrame item;
            {
                std::unique_lock video_lock(viewer_->video_mutex);
                // stopping is tested before emptiness, so a stop ends the writer even when frames
                // remain queued.
                if (viewer_->video_sender_stopping) return std::nullopt;
                if (viewer_->video_queue.empty()) return WriterWait::nothing();
                item = std::move(viewer_->video_queue.front());
                viewer_->video_queue.pop_front();
                // Clamped with min so the byte total cannot wrap if it ever falls below the frame
                // size.
                std::uint64_t size = item.frame->payload.size();
                viewer_->video_queue_bytes -= std::min(viewer_->video_queue_bytes, size);
                // A late inter frame found at the head drops the rest of its GOP. The lock is
                // released first, so the key-frame request is posted without video_mutex held.
                if (is_inter_frame_codec(item.codec) &&
                    parts_.video_tables.frame_now() >= item.deadline) {
                    drop_gop(*viewer_);
                    video_lock.unlock();
                    request_keyframe_for(parts_.video, *viewer_, item.source_session_id,
                                         item.codec);
                    continue;
                }
            }
            bool started = false;
            VideoFrameSendResult result = start_send(item, started);
            switch (result) {
                case VideoFrameSendResult::sent:
                    // Part of the frame is out: the writer waits for writability until the send
                    // deadline, and the frame is counted only when done.
                    if (started) return WriterWait::writable(socket(), in_flight_->deadline);
                    count_sent(item.frame->payload.size());
                    break;
                case VideoFrameSendResult::busy:
                case VideoFrameSendResult::expired:
                    // Only inter frames are requeued, with a 1 ms retry. A busy intra frame is
                    // dropped, since a newer one replaces it anyway. source and codec are copied
                    // before the item is moved away.
                    if (is_inter_frame_codec(item.codec)) {
                        SharedSessionId source = item.source_session_id;
                        VideoCodec codec = item.codec;
                        RequeueResult requeued = requeue_video_frame_front(
                            parts_.session_tables, parts_.video_tables, viewer_, std::move(item));
                        if (requeued == RequeueResult::requeued) {
                            return WriterWait::clock(VideoClock::now() + retry_pause);
                        }
                        if (requeued == RequeueResult::gop_dropped) {
                            request_keyframe_for(parts_.video, *viewer_, source, codec);
                        }
                    }
                    break;
                // Stale frames belong to an old route, source or queue generation and are dropped
                // without a log line.
                case VideoFrameSendResult::stale:
                    break;
                // Returning none with failed set makes run() close the viewer's connection.
                case VideoFrameSendResult::failed:
                    failed = true;
                    return std::nullopt;
            }
        }
    }

    // The send boundary with a write that does not wait; `started` when part of the frame is
    // still to go (the frame then counts as sent once it is out).
    VideoFrameSendResult start_send(const QueuedVideoFrame& item, bool& started) {
        VideoSendFields fields{
            item.source_session_id, item.publication_id,  item.video_queue_generation,
            item.video_epoch,       item.frame,           item.codec,
            item.deadline,          item.route_checked_at};
        return through_send_boundary(
            parts_.session_tables, parts_.video_tables, parts_.options, parts_.failures, viewer_,
            fields, [&](protocol::RelaySendGateGuard& gate, const SendOptions& options) {
                try {
                    // A route change found here refuses the frame before any byte is written.
                    if (!options.still_current()) return VideoFrameSendResult::stale;
                    // Lets a waiting hand-over go before the socket is touched, as the boundary
                    // promises.
                    options.before_write();
                    const protocol::Frame& frame = *item.frame;
                    // The shared frame is handed to the write as well, so the payload stays alive
                    // while a partial write is pending.
                    PendingFrameWrite write(frame.type, frame.payload, item.frame,
                                            viewer_->send_security);
                    // The send time-out starts at the first write attempt, not at queue time. A
                    // stalled partial write fails once it passes.
                    const VideoClock::time_point deadline = net::deadline_after_ms(
                        static_cast<std::int64_t>(parts_.options.relay_send_timeout_ms));
                    // When blocked, the gate moves into InFlight and stays held until the frame is
                    // out, so no other frame can interleave. Otherwise the gate is released when
                    // the guard leaves scope.
                    if (write.write_some(socket()) == PendingFrameWrite::Progress::blocked) {
                        in_flight_.emplace(InFlight{std::move(write), std::move(gate), deadline,
                                                    frame.payload.size()});
                        started = true;
                    }
                    return VideoFrameSendResult::sent;
                } catch (const std::exception& error) {
                    log_send_failure(error);
                    return VideoFrameSendResult::failed;
                }
            });
    }

    // Either finishes the frame and lets the queue run, waits again for writability, or fails once
    // the deadline passes.
    std::optional<WriterWait> continue_in_flight(bool& failed) {
        try {
            if (in_flight_->write.write_some(socket()) == PendingFrameWrite::Progress::done) {
                count_sent(in_flight_->payload_bytes);
                in_flight_.reset();
                return std::nullopt;
            }
            // Each wait is bounded by the same deadline set at the first write.
            if (VideoClock::now() < in_flight_->deadline) {
                return WriterWait::writable(socket(), in_flight_->deadline);
            }
            throw std::runtime_error("send timed out while sending frame.");
        } catch (const std::exception& error) {
            // The pending write and its gate are let go before the failure is logged.
            in_flight_.reset();
            log_send_failure(error);
            failed = true;
            return std::nullopt;
        }
    }

    void log_send_failure(const std::exception& error) {
        parts_.log.log_error("relay send failed device=" + escape_log_text(viewer_->device_id) +
                             " error=" + escape_log_text(error.what()));
    }

    // Counts only frames fully written, whether in one write or after draining.
    void count_sent(std::uint64_t bytes) {
        parts_.counters.relayed_frames.fetch_add(1);
        parts_.counters.relayed_frame_bytes.fetch_add(bytes);
    }

    int socket() const { return viewer_->socket.native_handle(); }

    // Order matters: close on failure, flush, then mark exited and notify, since stop_video_sender
    // waits on video_sender_exited. The decrement matches the increment in start_video_sender.
    void exit(bool failed) {
        in_flight_.reset();
        if (failed) {
            close_failed_video_destination(parts_.boundary, parts_.failures, viewer_);
        }
        flush_video_queue_at_exit(parts_.failures, viewer_);
        exited_ = true;
        viewer_->video_sender_exited.store(true);
        viewer_->video_sender_exited.notify_all();
        parts_.video_tables.running_video_senders.fetch_sub(1);
        parts_.video_tables.running_video_senders.notify_all();
    }

    // The pause before a requeued frame is tried again.
    static constexpr auto retry_pause = std::chrono::milliseconds(1);

    // A copy of the Parts struct; its members are references, so the relay's parts must outlive
    // the writer.
    const Parts parts_;
    SessionPtr viewer_;
    std::optional<InFlight> in_flight_;
    bool exited_ = false;
};

}  // namespace

// next_generation skips 0. Every frame queued or still in a send check under the old generation
// then fails video_sender_accepts.
void flush_video_queue(ClientSession& viewer) {
    viewer.video_queue_generation = next_generation(viewer.video_queue_generation);
    viewer.video_queue.clear();
    viewer.video_queue_bytes = 0;
}

bool VideoRelay::queue_viewer_video_frame(
    const SessionPtr& viewer, const SharedSessionId& source_session_id, std::uint64_t video_epoch,
    SharedFrame frame, VideoCodec codec, bool keyframe, VideoClock::time_point deadline,
    std::optional<RouteGeneration> checked_at, WriterPool::Batch* wake) {
    // Notes are only recorded under the lock and logged after it is released.
    enum class Note { none, oversized_intra, expired_gop, overloaded_gop };
    // Read once before locking. Every expiry test below compares against this one instant.
    VideoClock::time_point now = video_tables_.frame_now();
    std::uint64_t size = frame->payload.size();
    Note note = Note::none;
    bool request_keyframe = false;
    bool queued = false;
    {
        std::lock_guard video_lock(viewer->video_mutex);
        // Refused frames return false without any log line or key-frame request.
        if (viewer->video_sender_stopping || viewer->video_source_session_id != source_session_id ||
            viewer->video_transition_pending ||
            viewer->direct_video_session_id == source_session_id) {
            return false;
        }
        // A new epoch discards the old queue and waits for a key frame. gop_drop_reported is reset
        // so a drop in the new epoch counts afresh.
        if (viewer->video_queue_epoch != video_epoch) {
            flush_video_queue(*viewer);
            viewer->video_waiting_for_keyframe = true;
            viewer->video_gop_drop_reported = false;
            viewer->video_queue_epoch = video_epoch;
        }
        bool enqueue = false;
        // Intra frames never wait for a key frame of their own. waiting_for_keyframe is set so a
        // later inter frame needs its key frame first.
        if (!is_inter_frame_codec(codec)) {
            // An intra frame stands alone, so only the newest one is worth sending.
            flush_video_queue(*viewer);
            viewer->video_waiting_for_keyframe = true;
            viewer->video_gop_drop_reported = false;
            // The payload limit is inclusive: a payload of exactly 16777216 bytes passes.
            if (size > max_video_payload_bytes) {
                note = Note::oversized_intra;
            } else {
                // Intra frames get no deadline, so they are never dropped as late.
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
            // An oversized key frame cannot start a GOP. The viewer keeps waiting and asks for
            // another key frame.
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
            // The last test is written as size > max - queued to avoid overflow, and the
            // subtraction only runs when queued ≤ max. Example: queued 16000000 and size 800000
            // gives 800000 > 777216, so overload.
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
            // The frame records the viewer's publication and queue generation at enqueue time. The
            // sender compares them again before writing.
            viewer->video_queue.push_back(QueuedVideoFrame{
                source_session_id, viewer->publication_id, viewer->video_queue_generation,
                video_epoch, std::move(frame), codec, deadline, checked_at});
            viewer->video_queue_bytes += size;
            queued = true;
            // Under video_mutex: the writer cannot be detached and freed meanwhile.
            if (viewer->video_writer) {
                // With a batch, the wake is deferred to the caller's batch instead of scheduling
                // the pool once per viewer.
                if (wake) {
                    wake->schedule(*viewer->video_writer);
                } else {
                    video_writers_.schedule(*viewer->video_writer);
                }
            }
        }
    }

    // Built only for a line that is written: most frames write none.
    const std::string viewer_id =
        note == Note::none ? std::string() : escape_log_text(viewer->device_id);
    switch (note) {
        case Note::none:
            break;
        case Note::oversized_intra:
            log_.log_error("relay discarded oversized intra frame viewer=" + viewer_id +
                           " bytes=" + std::to_string(size));
            break;
        case Note::expired_gop:
            log_.log_error("relay discarded expired inter-frame GOP viewer=" + viewer_id +
                           " codec=" + std::string(protocol::video_codec_name(codec)) +
                           " and is waiting for the next keyframe");
            break;
        case Note::overloaded_gop:
            log_.log_error("relay discarded overloaded inter-frame GOP viewer=" + viewer_id +
                           " codec=" + std::string(protocol::video_codec_name(codec)) +
                           " and is waiting for the next keyframe");
            break;
    }
    // Posted after video_mutex is released, so no viewer lock is held while the request is posted.
    if (request_keyframe) {
        request_keyframe_for(*this, *viewer, source_session_id, codec);
    }
    return queued;
}

// The waiting variant: the boundary sends with a ticket and the relay's send time-out, and a send
// it skipped reports stale.
VideoFrameSendResult VideoRelay::send_video_frame_if_current(
    const SessionPtr& viewer, const std::string& source_session_id, std::uint64_t publication_id,
    std::uint64_t video_queue_generation, std::uint64_t video_epoch, const SharedFrame& frame,
    VideoCodec codec, VideoClock::time_point deadline, std::optional<RouteGeneration> checked_at) {
    VideoSendFields fields{source_session_id, publication_id, video_queue_generation,
                           video_epoch,       frame,          codec,
                           deadline,          checked_at};
    return through_send_boundary(
        session_tables_, video_tables_, options_, failures_, viewer, fields,
        [&](protocol::RelaySendGateGuard&, const SendOptions& options) {
            switch (boundary_.send_frame_with_ticket(
                viewer, *frame, options,
                static_cast<std::int64_t>(options_.relay_send_timeout_ms))) {
                case TicketSendResult::sent:
                    return VideoFrameSendResult::sent;
                case TicketSendResult::skipped:
                    return VideoFrameSendResult::stale;
                case TicketSendResult::failed:
                    break;
            }
            return VideoFrameSendResult::failed;
        });
}

// Route locks are taken in the same order as the send boundary. The route and the queue fields are
// both re-checked before the frame may go back.
RequeueResult requeue_video_frame_front(SessionTables& session_tables, VideoTables& video_tables,
                                        const SessionPtr& viewer, QueuedVideoFrame frame) {
    if (viewer->target_device_id.empty() || !frame.frame) {
        return RequeueResult::stale;
    }
    DeviceRouteStatePtr state =
        session_tables.device_route_states->acquire(viewer->target_device_id);
    std::lock_guard fanout_lock(state->fanout_mutex);
    std::lock_guard device_video_lock(state->device_video_mutex);
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    if (find_published_session(session_tables.published_viewers, viewer->device_id) != viewer) {
        return RequeueResult::stale;
    }
    SessionPtr host =
        find_published_session(session_tables.published_hosts, viewer->target_device_id);
    if (!host || host->session_id != frame.source_session_id || host->route_state != state ||
        host->video_epoch != frame.video_epoch || !is_host_session_current(session_tables, host) ||
        !is_viewer_session_current(session_tables, viewer)) {
        return RequeueResult::stale;
    }
    std::lock_guard video_lock(viewer->video_mutex);
    // Also checks video_queue_epoch. A frame from before a newer epoch or a flush is dropped
    // rather than requeued.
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
    // Both values are already ≤ max here, so the sum cannot overflow. Example: with 16 frames
    // already queued, the GOP is dropped instead.
    bool fits = viewer->video_queue.size() < max_queued_video_frames &&
                video_tables.frame_now() < frame.deadline &&
                queued_bytes <= max_queued_video_bytes && size <= max_queued_video_bytes &&
                queued_bytes + size <= max_queued_video_bytes;
    if (!fits) {
        drop_gop(*viewer);
        return RequeueResult::gop_dropped;
    }
    // Front of the queue, so the frame keeps its place ahead of later frames of its GOP.
    viewer->video_queue.push_front(std::move(frame));
    viewer->video_queue_bytes += size;
    return RequeueResult::requeued;
}

// Does nothing when no writer is attached; start_video_sender wakes it once attached.
void wake_video_sender(WriterPool& video_writers, ClientSession& viewer) {
    if (viewer.video_writer) video_writers.schedule(*viewer.video_writer);
}

// Idempotent: a second start on a started viewer returns at once. The sender lock serializes it
// with stop_video_sender.
void VideoRelay::start_video_sender(const SessionPtr& viewer) {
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
    // Raised before the writer exists. exit() or the catch below lowers it again.
    video_tables_.running_video_senders.fetch_add(1);
    video_tables_.running_video_senders.notify_all();
    try {
        auto writer = std::make_unique<PooledVideoSender>(
            PooledVideoSender::Parts{*this, session_tables_, video_tables_, boundary_, failures_,
                                     counters_, options_, log_},
            viewer);
        // Attached before it is published on the viewer. The pointer is stored under video_mutex
        // so the queue path sees either no writer or an attached one.
        video_writers_.attach(*writer);
        std::lock_guard video_lock(viewer->video_mutex);
        viewer->video_writer = std::move(writer);
        // Frames queued before the start are sent now.
        wake_video_sender(video_writers_, *viewer);
    } catch (...) {
        // Undoes the start. stopping and exited are set so the queue refuses frames and waiters on
        // video_sender_exited do not block.
        video_tables_.running_video_senders.fetch_sub(1);
        video_tables_.running_video_senders.notify_all();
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

ReleaseResult VideoRelay::stop_video_sender(const SessionPtr& viewer) {
    VideoSenderLock sender_lock(*viewer);
    bool was_started = false;
    bool state_failed = false;
    try {
        std::lock_guard video_lock(viewer->video_mutex);
        was_started = viewer->video_sender_started;
        // stopping and the cleared source id make queue_viewer_video_frame refuse new frames. The
        // wake then lets the writer run and exit.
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
        wake_video_sender(video_writers_, *viewer);
    } catch (...) {
        state_failed = true;
        // The sender must still learn that it has to stop.
        viewer->video_sender_stopping = true;
        failures_.stop_after_background_failure("video_sender_state_cleanup", viewer,
                                                std::current_exception());
    }

    ReleaseResult result = ReleaseResult::nothing;
    PooledWriter* writer = nullptr;
    {
        std::lock_guard video_lock(viewer->video_mutex);
        // Read under video_mutex. A state failure also wakes the writer here so it sees stopping.
        writer = viewer->video_writer.get();
        if (state_failed) wake_video_sender(video_writers_, *viewer);
    }
    if (writer) {
        // A writer stopping itself from its own pool thread would wait forever for its own exit.
        if (video_writers_.on_own_thread(*writer)) {
            // The sender's own thread cannot wait for itself: the relay stops, and the writer
            // keeps its viewer.
            try {
                throw std::logic_error("Background thread cannot release itself.");
            } catch (...) {
                failures_.log_background_failure("video_sender_self_join", viewer,
                                                 std::current_exception());
            }
            failures_.stop_relay("video_sender_self_join");
            return ReleaseResult::detach_failed;
        }
        // The sender lock is not held during the wait and is taken again before the writer is
        // detached.
        sender_lock.unlock();
        // The loop absorbs spurious wakeups. exit() stores true before notifying.
        while (!viewer->video_sender_exited.load()) {
            viewer->video_sender_exited.wait(false);
        }
        sender_lock.lock();
        std::unique_ptr<PooledWriter> detached;
        {
            std::lock_guard video_lock(viewer->video_mutex);
            // Moved out under video_mutex, so the queue path cannot schedule the writer after this
            // point.
            detached = std::move(viewer->video_writer);
        }
        if (detached) {
            // Detached first, then the viewer is let go, as PooledVideoSender requires.
            video_writers_.detach(*detached);
            static_cast<PooledVideoSender&>(*detached).release_viewer();
            result = ReleaseResult::joined;
        }
    }
    // A viewer that never started and had no writer needs no state change.
    if (!was_started && result == ReleaseResult::nothing && !state_failed) {
        return ReleaseResult::nothing;
    }
    try {
        std::lock_guard video_lock(viewer->video_mutex);
        // Cleared last, so a later start_video_sender can attach a new writer.
        viewer->video_sender_started = false;
    } catch (...) {
        failures_.stop_after_background_failure("video_sender_stopped_state_cleanup", viewer,
                                                std::current_exception());
    }
    return result;
}

}  // namespace brenmarlow::server
