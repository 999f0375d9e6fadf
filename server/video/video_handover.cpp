/*
 * Moves a viewer's video between sources without letting frames of the old source leak through. A
 * suspension saves the viewer's queue and counters, starts a hand-over that empties the queue and
 * gives the viewer a new publication id, then waits until no hand-off is in flight. A restore puts
 * the saved state back, but only if the viewer still carries that hand-over's id. A rebind starts
 * a hand-over the same way and later commits a new source under the same check. The locks are
 * taken in this order: video_handoff_mutex, then sessions_mutex, then video_mutex.
 */
#include <mutex>
#include <unordered_set>

#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"

namespace brenmarlow::server {
namespace {

// Enters a hand-over: nothing of the old source is queued or sent until the viewer is bound
// again. video_mutex held. Returns the new publication id.
std::uint64_t begin_video_handover(ClientSession& viewer) {
    viewer.publication_id = next_generation(viewer.publication_id);
    viewer.video_transition_pending = true;
    flush_video_queue(viewer);
    viewer.video_queue_epoch = 0;
    viewer.video_waiting_for_keyframe = true;
    viewer.video_gop_drop_reported = false;
    return viewer.publication_id;
}

void clear_direct_video(ClientSession& viewer) {
    viewer.direct_video_offer_session_id.clear();
    viewer.direct_video_offer_signal_id.clear();
    viewer.direct_video_session_id.clear();
    viewer.direct_video_signal_id.clear();
}

}  // namespace

// The caller must not hold video_handoff_mutex, because the wait takes it. The predicate is
// checked again after every wake-up, so a spurious wake-up cannot end the wait early.
void wait_video_handoffs(ClientSession& viewer) {
    std::unique_lock handoff_lock(viewer.video_handoff_mutex);
    viewer.video_handoff_idle.wait(handoff_lock,
                                   [&] { return viewer.video_handoffs_in_flight == 0; });
}

ViewerVideoSuspension suspend_viewer_video(const SessionPtr& viewer) {
    ViewerVideoSuspension suspension;
    suspension.viewer = viewer;
    {
        std::lock_guard handoff_lock(viewer->video_handoff_mutex);
        std::lock_guard video_lock(viewer->video_mutex);
        ViewerVideoSnapshot& saved = suspension.snapshot;
        saved.publication_id = viewer->publication_id;
        saved.video_queue_generation = viewer->video_queue_generation;
        saved.video_transition_pending = viewer->video_transition_pending;
        // The queue is moved into the snapshot before begin_video_handover flushes it, so its
        // frames survive for a restore.
        saved.video_queue = std::move(viewer->video_queue);
        saved.video_queue_bytes = viewer->video_queue_bytes;
        saved.video_queue_epoch = viewer->video_queue_epoch;
        saved.video_waiting_for_keyframe = viewer->video_waiting_for_keyframe;
        saved.video_gop_drop_reported = viewer->video_gop_drop_reported;
        // The returned id is the token that restore_viewer_video compares against, to tell whether
        // anything else has changed the viewer since.
        suspension.publication_id = begin_video_handover(*viewer);
    }
    // The wait runs after both lock scopes have closed, because wait_video_handoffs takes
    // video_handoff_mutex itself.
    wait_video_handoffs(*viewer);
    return suspension;
}

void suspend_video_of_host_viewers(SessionTables& session_tables, const std::string& host_device_id,
                                   const std::vector<std::string>& allowed_viewer_ids,
                                   std::vector<ViewerVideoSuspension>& saved) {
    // Exact ids only: an instance-suffixed id is another viewer here.
    std::unordered_set<std::string> allowed(allowed_viewer_ids.begin(), allowed_viewer_ids.end());
    std::vector<SessionPtr> viewers;
    {
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        // If the host is not published, nothing is appended to `saved`.
        if (!find_published_session(session_tables.published_hosts, host_device_id)) {
            return;
        }
        viewers = published_viewers_of(session_tables, host_device_id);
    }
    for (const SessionPtr& viewer : viewers) {
        // An empty allow list suspends every published viewer of the host.
        if (!allowed.empty() && !allowed.contains(viewer->device_id)) {
            continue;
        }
        saved.push_back(suspend_viewer_video(viewer));
    }
}

void restore_viewer_video(WriterPool& video_writers, ViewerVideoSuspension& saved) {
    ViewerVideoSnapshot snapshot = std::move(saved.snapshot);
    // The moved-from queue is cleared so the suspension holds no frames after this call.
    saved.snapshot.video_queue.clear();
    if (!saved.viewer) {
        return;
    }
    ClientSession& viewer = *saved.viewer;
    {
        std::lock_guard handoff_lock(viewer.video_handoff_mutex);
        std::lock_guard video_lock(viewer.video_mutex);
        // A later change of the viewer owns its state now.
        if (viewer.publication_id == saved.publication_id && viewer.video_transition_pending) {
            viewer.publication_id = snapshot.publication_id;
            viewer.video_queue_generation = snapshot.video_queue_generation;
            viewer.video_transition_pending = snapshot.video_transition_pending;
            viewer.video_queue = std::move(snapshot.video_queue);
            viewer.video_queue_bytes = snapshot.video_queue_bytes;
            viewer.video_queue_epoch = snapshot.video_queue_epoch;
            viewer.video_waiting_for_keyframe = snapshot.video_waiting_for_keyframe;
            viewer.video_gop_drop_reported = snapshot.video_gop_drop_reported;
            // The sender is woken so that the restored queue drains.
            wake_video_sender(video_writers, viewer);
        }
    }
}

void bind_viewer_video_source(ClientSession& viewer, const std::string& host_session_id) {
    std::lock_guard video_lock(viewer.video_mutex);
    // The new id makes any pending suspension or rebind token stale, so their later restore or
    // commit leaves this binding alone.
    viewer.publication_id = next_generation(viewer.publication_id);
    flush_video_queue(viewer);
    viewer.video_waiting_for_keyframe = true;
    viewer.video_gop_drop_reported = false;
    viewer.video_queue_epoch = 0;
    viewer.video_transition_pending = false;
    viewer.video_source_session_id = host_session_id;
    clear_direct_video(viewer);
}

// Works in two phases: it starts a hand-over and waits for in-flight hand-offs with no lock held,
// then it commits the new source.
void rebind_viewer_video(SessionTables& session_tables, const SessionPtr& viewer) {
    std::uint64_t expected = 0;
    {
        std::lock_guard handoff_lock(viewer->video_handoff_mutex);
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        // A viewer that has been replaced or unpublished is left untouched.
        if (find_published_session(session_tables.published_viewers, viewer->device_id) != viewer) {
            return;
        }
        std::lock_guard video_lock(viewer->video_mutex);
        expected = begin_video_handover(*viewer);
    }
    wait_video_handoffs(*viewer);

    // Both locks are taken again and the publication is checked again, because the tables may have
    // changed during the wait.
    std::lock_guard handoff_lock(viewer->video_handoff_mutex);
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    if (find_published_session(session_tables.published_viewers, viewer->device_id) != viewer) {
        return;
    }
    SessionPtr host =
        find_published_session(session_tables.published_hosts, viewer->target_device_id);
    std::string source;
    // The source stays empty unless both the viewer and the host are current.
    if (is_viewer_session_current(session_tables, viewer) && host &&
        is_host_session_current(session_tables, host)) {
        source = host->session_id;
    }
    std::lock_guard video_lock(viewer->video_mutex);
    // The commit happens only if no later change has replaced this hand-over's id.
    if (viewer->publication_id == expected && viewer->video_transition_pending) {
        viewer->video_source_session_id = std::move(source);
        clear_direct_video(*viewer);
        viewer->video_transition_pending = false;
    }
}

void restart_host_video_epoch(SessionTables& session_tables, ClientSession& host) {
    // Noting a route change moves the route generation, so cached fan-out snapshots are rebuilt on
    // the next frame.
    session_tables.note_route_change();
    host.video_epoch = next_generation(host.video_epoch);
    host.keyframe_generation = next_generation(host.keyframe_generation);
    // Clearing the key-frame request state lets the next request go out at once.
    host.keyframe_request_pending = false;
    host.keyframe_requested_before = false;
    host.last_keyframe_request_at = {};
}

}  // namespace brenmarlow::server
