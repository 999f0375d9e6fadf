/*
 * Handles stream control messages at the relay. A host may send only a report that it cannot use a
 * codec. A viewer may ask for a key frame, report a codec it cannot use, or send a stream policy
 * for the host it is paired with. Each handler decodes the message and checks its shape and device
 * ids. It then takes the host's route-state locks through HostVideoLocks and checks again that
 * viewer and host are still the published pair before it changes codec lists, transition codecs or
 * the video epoch. Policies are built at the send boundary and settled afterwards, and false is
 * returned only when the sender is no longer the published, current session.
 */
#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>

#include "protocol/control.h"
#include "server/connection/relay_log.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"

namespace brenmarlow::server {
namespace {

using protocol::StreamControl;
using protocol::VideoCodec;

// A codec report (and a key-frame request) names h264 or hevc and nothing else.
bool is_codec_report_form(const StreamControl& control) {
    // Any nonzero fps, JPEG quality or bitrate, or a policy owner, makes the message a policy
    // rather than a report, and every caller refuses it with its own error.
    return control.codec && is_inter_frame_codec(*control.codec) && control.capture_fps == 0 &&
           control.jpeg_quality == 0 && control.video_bitrate_kbps == 0 &&
           control.policy_owner.empty();
}

// Takes a codec off a session's list. A session that had no list could only ever handle JPEG,
// so its explicit list keeps JPEG: removing an inter-frame codec never leaves it without one.
// True when the list got shorter.
bool remove_session_codec(ClientSession& session, VideoCodec codec) {
    // Example: a session with no list only ever supports JPEG, so removing hevc gives it the
    // explicit list [jpeg] and returns false, because hevc was never on it.
    if (!session.has_video_codec_list) {
        session.has_video_codec_list = true;
        session.video_codecs.assign(1, VideoCodec::jpeg);
        return codec == VideoCodec::jpeg;
    }
    // std::remove moves the kept codecs forward and returns the new logical end. The list got
    // shorter exactly when that end is not the old end, and erase then trims the tail. Duplicate
    // entries of the codec are all removed.
    auto kept = std::remove(session.video_codecs.begin(), session.video_codecs.end(), codec);
    bool removed = kept != session.video_codecs.end();
    session.video_codecs.erase(kept, session.video_codecs.end());
    return removed;
}

// Tells in the log whether the report actually shortened a codec list or found the codec already
// gone.
const char* capability_word(bool removed) {
    return removed ? " capability=removed" : " capability=already-removed";
}

// The three route-state locks under which the video state of a host device changes.
// Whatever the holder changes (codec records and lists, the epoch) moves the route
// generation before the locks are let go.
struct HostVideoLocks {
    // Locks fanout, then device video, then the sessions table. The members are declared in that
    // order, so they are initialised in it, and the unique_locks release in reverse on
    // destruction.
    HostVideoLocks(SessionTables& tables_value, DeviceRouteState& state)
        : tables(tables_value),
          fanout(state.fanout_mutex),
          device_video(state.device_video_mutex),
          sessions(tables_value.sessions_mutex) {}
    // Moves the generation only if release() has not already done it. release() unlocks sessions,
    // which turns owns_lock false, so the generation moves exactly once on either path.
    ~HostVideoLocks() {
        if (sessions.owns_lock()) tables.note_route_change();
    }
    HostVideoLocks(const HostVideoLocks&) = delete;
    HostVideoLocks& operator=(const HostVideoLocks&) = delete;
    // Used to leave early and send an error with no route-state lock held. The generation moves
    // while sessions_mutex is still held, then the locks are dropped in reverse of the order they
    // were taken.
    void release() {
        tables.note_route_change();
        sessions.unlock();
        device_video.unlock();
        fanout.unlock();
    }

    SessionTables& tables;
    std::unique_lock<RankedMutex> fanout;
    std::unique_lock<RankedMutex> device_video;
    std::unique_lock<RankedMutex> sessions;
};

// The viewer and host are still the published pair (locked).
bool is_published_pair(SessionTables& session_tables, const SessionPtr& viewer,
                       const SessionPtr& host) {
    // All three must hold. A reconnected session under the same device id fails the pointer
    // comparison, and a viewer that has switched targets fails the last test.
    return find_published_session(session_tables.published_hosts, host->device_id) == host &&
           find_published_session(session_tables.published_viewers, viewer->device_id) == viewer &&
           viewer->target_device_id == host->device_id;
}

// The `host` and `viewer` fields of a viewer's key-frame request or codec report; false after
// the refusal was sent.
bool viewer_fields_match(RelaySendBoundary& boundary, ClientSession& viewer,
                         const StreamControl& control) {
    // An empty field fails too. Key-frame requests and codec reports must name both ends, whereas
    // a stream policy accepts an empty host or viewer.
    if (control.host.empty() || control.host != viewer.target_device_id) {
        boundary.send_error_to_session(viewer, "stream_control_host_mismatch");
        return false;
    }
    if (control.viewer.empty() || control.viewer != viewer.device_id) {
        boundary.send_error_to_session(viewer, "stream_control_viewer_mismatch");
        return false;
    }
    return true;
}

// Only a requester that the video relay finds not current returns false. Every other refusal is
// sent to the viewer and returns true.
bool handle_viewer_keyframe_request(VideoRelay& video, RelaySendBoundary& boundary,
                                    const SessionPtr& viewer, const StreamControl& control) {
    if (!is_codec_report_form(control)) {
        boundary.send_error_to_session(*viewer, "video_keyframe_request_invalid");
        return true;
    }
    if (!viewer_fields_match(boundary, *viewer, control)) {
        return true;
    }
    std::string source;
    bool transition_pending = false;
    {
        // Copies the source session id and transition flag under both viewer video locks, handoff
        // lock first, so the locks are dropped before the request travels to the host.
        std::lock_guard handoff_lock(viewer->video_handoff_mutex);
        std::lock_guard video_lock(viewer->video_mutex);
        source = viewer->video_source_session_id;
        transition_pending = viewer->video_transition_pending;
    }
    // A viewer with no target, no source host session, or a source change still pending has no
    // host stream whose key frame it could use.
    if (viewer->target_device_id.empty() || source.empty() || transition_pending) {
        boundary.send_error_to_session(*viewer, "video_keyframe_request_host_not_attached");
        return true;
    }
    using Result = H264KeyframeRequestResult;
    // The host session id passed is the viewer's recorded source. A request against a host session
    // that has since been replaced therefore fails the claim's session id check and comes back as
    // host_not_current.
    switch (video.request_host_h264_keyframe(viewer->target_device_id, source, *control.codec,
                                             viewer->device_id, viewer)) {
        // A throttled request is dropped silently: a request is already pending, or one was sent
        // within the spacing.
        case Result::requested:
        case Result::throttled:
            return true;
        case Result::requester_not_current:
            boundary.send_error_to_session(*viewer,
                                           "video_keyframe_request_viewer_session_not_current");
            return false;
        case Result::host_not_current:
            boundary.send_error_to_session(*viewer,
                                           "video_keyframe_request_host_session_not_current");
            return true;
        case Result::codec_not_supported:
            boundary.send_error_to_session(*viewer, "video_codec_not_supported");
            return true;
        case Result::send_failed:
            boundary.send_error_to_session(*viewer, "video_keyframe_request_forward_failed");
            return true;
    }
    return true;
}

// The viewer says it cannot decode a codec. The codec is taken off the viewer's list, the host
// epoch restarts if the list changed, and the host is sent a fresh codec notice naming this
// viewer.
bool handle_viewer_codec_unavailable(VideoRelay& video, SessionTables& session_tables,
                                     RelaySendBoundary& boundary, RelayLog& log,
                                     const SessionPtr& viewer, const StreamControl& control) {
    if (!is_codec_report_form(control)) {
        boundary.send_error_to_session(*viewer, "video_codec_unavailable_invalid");
        return true;
    }
    if (!viewer_fields_match(boundary, *viewer, control)) {
        return true;
    }
    // The pair is found first without the route-state locks, then checked again with
    // is_published_pair once they are held, since either session can be replaced in between.
    SessionPtr host = paired_host_of_viewer(session_tables, *viewer);
    if (!host || !host->route_state) {
        boundary.send_error_to_session(*viewer, "video_codec_unavailable_host_not_attached");
        return true;
    }
    VideoCodec codec = *control.codec;
    bool removed = false;
    {
        HostVideoLocks locks(session_tables, *host->route_state);
        if (!is_published_pair(session_tables, viewer, host)) {
            // Leaves with false and sends nothing. The locks' destructor still moves the route
            // generation.
            return false;
        }
        // If the viewer cannot take JPEG, the last entry in the automatic order, the report is
        // refused and the list is left as it was.
        if (!session_supports_codec(viewer.get(), VideoCodec::jpeg)) {
            // Drops the locks before the error is sent, so no route-state lock is held across a
            // send.
            locks.release();
            boundary.send_error_to_session(*viewer, "video_codec_fallback_not_supported");
            return true;
        }
        removed = remove_session_codec(*viewer, codec);
        // The epoch restarts only when the list really shrank, so a repeated report does not
        // disturb the stream.
        if (removed) {
            restart_host_video_epoch(session_tables, *host);
        }
    }
    // Runs after the locks are dropped, because building the notice takes the same locks again. It
    // is called even when nothing was removed.
    video.notify_host_selected_video_codec(host->device_id, host->session_id, viewer->device_id);
    log.log_info("Viewer video codec unavailable host=" + escape_log_text(host->device_id) +
                 " viewer=" + escape_log_text(viewer->device_id) +
                 " codec=" + std::string(protocol::video_codec_name(codec)) +
                 " fallback=renegotiate" + capability_word(removed));
    return true;
}

// What the policy builder did at the send boundary, for the commit or roll-back after it.
struct PolicyBuild {
    // Set only when the builder wrote a codec choice and recorded it as the host's transition
    // codec. It stays empty for a policy without a codec or a build that bailed out.
    std::optional<CodecRequest> record;
    // The codec actually written to the host. It can differ from the viewer's requested codec when
    // some party cannot handle that one.
    VideoCodec selected = VideoCodec::jpeg;
    // The host's epoch right after the build restarted it. Any later value means something else
    // restarted the stream since.
    std::uint64_t video_epoch = 0;
};

// After the send: a codec choice the host received for the pair as it still stands becomes the
// requested codec; one that never reached the host, or was overtaken, must not linger.
void settle_policy_codec(SessionTables& session_tables, DeviceRouteState& state,
                         const SessionPtr& viewer, const SessionPtr& host,
                         const StreamControl& control, const PolicyBuild& build,
                         RouteSendResult sent) {
    // To commit, all of these must hold: the send succeeded, the pair still stands, the epoch has
    // not moved since the build, the transition codec is still this build's record, and a fresh
    // selection still yields the codec that was written.
    HostVideoLocks locks(session_tables, state);
    bool committed = false;
    if (sent == RouteSendResult::sent && is_published_pair(session_tables, viewer, host) &&
        host->video_epoch == build.video_epoch && host->transition_codec == build.record &&
        select_host_video_codec(session_tables, host, control.codec) == build.selected) {
        // A moved-from std::optional is still engaged, so transition_codec has to be reset
        // explicitly after the move.
        host->requested_codec = std::move(host->transition_codec);
        host->transition_codec.reset();
        committed = true;
    }
    // An uncommitted record is cleared only while it is still this build's. A newer policy's
    // record is left in place. Clearing it restarts the epoch.
    if (!committed && host->transition_codec == build.record) {
        host->transition_codec.reset();
        restart_host_video_epoch(session_tables, *host);
    }
}

// Names the written codec when a record was built, and otherwise the codec chosen before the send.
// The viewer's requested codec is added only when it differs from the one written.
std::string policy_forwarded_line(const std::string& host_id, const std::string& viewer_id,
                                  const StreamControl& control, const PolicyBuild& build,
                                  const std::optional<VideoCodec>& selected) {
    std::string line = "stream policy forwarded host=" + host_id + " viewer=" + viewer_id;
    if (control.codec) {
        line += " codec=" +
                std::string(protocol::video_codec_name(build.record ? build.selected : *selected));
        if (build.record && build.selected != *control.codec) {
            line += " requested_codec=" + std::string(protocol::video_codec_name(*control.codec));
        }
    }
    // A zero field was not part of the policy and is left out of the line.
    if (control.capture_fps > 0) {
        line += " capture_fps=" + std::to_string(control.capture_fps);
    }
    if (control.jpeg_quality > 0) {
        line += " jpeg_quality=" + std::to_string(control.jpeg_quality);
    }
    if (control.video_bitrate_kbps > 0) {
        line += " video_bitrate_kbps=" + std::to_string(control.video_bitrate_kbps);
    }
    return line;
}

// Called on the host's writer when a host is paired, and directly otherwise; see
// handle_viewer_stream_policy.
bool apply_viewer_stream_policy(SessionTables& session_tables, RelaySendBoundary& boundary,
                                RelayLog& log, const SessionPtr& viewer,
                                const StreamControl& control) {
    SessionPtr host = paired_host_of_viewer(session_tables, *viewer);
    if (!host || !host->route_state) {
        // With no connected host, the policy is only logged as pending: no error goes to the
        // viewer and nothing is kept.
        log.log_info("stream policy pending viewer=" + escape_log_text(viewer->device_id) +
                     " target=" + escape_log_text(viewer->target_device_id) +
                     " reason=host_not_connected");
        return true;
    }
    // A policy may leave host and viewer empty. Only a named id that differs from the pair is
    // refused.
    if (!control.host.empty() && control.host != host->device_id) {
        boundary.send_error_to_session(*viewer, "stream_control_host_mismatch");
        return true;
    }
    if (!control.viewer.empty() && control.viewer != viewer->device_id) {
        boundary.send_error_to_session(*viewer, "stream_control_viewer_mismatch");
        return true;
    }
    // A policy that sets nothing is refused: no codec, and all three numeric fields at zero.
    if (!control.codec && control.capture_fps == 0 && control.jpeg_quality == 0 &&
        control.video_bitrate_kbps == 0) {
        boundary.send_error_to_session(*viewer, "stream_control_policy_empty");
        return true;
    }

    DeviceRouteStatePtr state = host->route_state;
    // Held through the build, the send and the settling. Codec notices take this lock too, so a
    // notice cannot interleave with a policy's transition codec record.
    std::unique_lock control_lock(state->stream_control_mutex);
    std::optional<VideoCodec> selected;
    {
        // A first check before sending. An unsupported codec is refused early, and the codec
        // picked here is kept for the log line.
        HostVideoLocks locks(session_tables, *state);
        if (!is_published_pair(session_tables, viewer, host)) {
            return false;
        }
        if (control.codec) {
            selected = select_host_video_codec(session_tables, host, control.codec);
            if (!selected) {
                locks.release();
                boundary.send_error_to_session(*viewer, "video_codec_not_supported");
                return true;
            }
        }
    }

    PolicyBuild build;
    SendOptions options;
    // The send boundary calls this builder, so pair and codec are checked again at the moment of
    // sending. Returning with out unset builds no frame.
    options.frame_builder = [&](std::optional<protocol::Frame>& out) {
        HostVideoLocks locks(session_tables, *state);
        if (!is_published_pair(session_tables, viewer, host)) {
            return;
        }
        // Without a codec the policy fields are forwarded as they are, and no transition codec is
        // recorded.
        if (!control.codec) {
            out = protocol::make_text_frame(
                protocol::MessageType::stream_control,
                protocol::encode_stream_policy("video_policy", host->device_id, viewer->device_id,
                                               control.capture_fps, control.jpeg_quality,
                                               control.video_bitrate_kbps, ""));
            return;
        }
        // Selected again, because viewers may have joined or left since the first check. Example:
        // hevc is asked for, but a new viewer lists only h264 and jpeg, so h264 is written.
        std::optional<VideoCodec> now_selected =
            select_host_video_codec(session_tables, host, control.codec);
        if (!now_selected) {
            return;
        }
        out =
            protocol::make_text_frame(protocol::MessageType::stream_control,
                                      protocol::encode_stream_control(
                                          "video_policy", host->device_id, viewer->device_id,
                                          *now_selected, control.capture_fps, control.jpeg_quality,
                                          control.video_bitrate_kbps, viewer->device_id));
        // The record ties the requested codec to this host session and this viewer session, so
        // validate_codec_request drops it once either is replaced.
        CodecRequest record{*control.codec, host->session_id, viewer->device_id,
                            viewer->session_id};
        // The epoch restarts before the frame leaves, and the new value is captured so that
        // settle_policy_codec can tell whether anything restarted it again.
        restart_host_video_epoch(session_tables, *host);
        host->transition_codec = record;
        build.record = std::move(record);
        build.selected = *now_selected;
        build.video_epoch = host->video_epoch;
    };
    RouteSendResult sent = RouteSendResult::destination_replaced;
    try {
        sent = boundary.send_non_video_on_route(viewer, host, protocol::Frame{}, options);
    } catch (...) {
        if (build.record) {
            HostVideoLocks locks(session_tables, *state);
            if (host->transition_codec == build.record) {
                host->transition_codec.reset();
                restart_host_video_epoch(session_tables, *host);
            }
        }
        throw;
    }

    // Only a build that recorded a transition codec has anything to commit or roll back.
    if (build.record) {
        settle_policy_codec(session_tables, *state, viewer, host, control, build, sent);
    }

    const std::string viewer_id = escape_log_text(viewer->device_id);
    const std::string host_id = escape_log_text(host->device_id);
    switch (sent) {
        case RouteSendResult::sent:
            log.log_info(policy_forwarded_line(host_id, viewer_id, control, build, selected));
            return true;
        case RouteSendResult::send_failed:
            // The control lock is let go first, so the host is closed without it held.
            control_lock.unlock();
            boundary.close_session(host);
            return true;
        case RouteSendResult::source_replaced:
            // A replaced viewer gets false. A replaced host, handled below, leaves the viewer
            // connected.
            log.log_error("relay rejected stream policy viewer=" + viewer_id + " host=" + host_id +
                          " reason=source_session_replaced_at_send_boundary");
            return false;
        case RouteSendResult::destination_replaced:
            break;
    }
    log.log_error("relay rejected stream policy viewer=" + viewer_id + " host=" + host_id +
                  " reason=destination_session_replaced_at_send_boundary");
    return true;
}

// The host's stream control lock is taken on the host's writer, which writes the policy itself:
// no thread holds that lock while it waits for a writer (the codec notices take it there too).
bool handle_viewer_stream_policy(SessionTables& session_tables, RelaySendBoundary& boundary,
                                 RelayLog& log, const SessionPtr& viewer,
                                 const StreamControl& control) {
    // With no host there is no writer to run on, and the apply call only logs the policy as
    // pending.
    SessionPtr host = paired_host_of_viewer(session_tables, *viewer);
    if (!host || !host->route_state) {
        return apply_viewer_stream_policy(session_tables, boundary, log, viewer, control);
    }
    bool keep_connection = true;
    // The lambda always reports sent to the writer. The policy's own verdict comes back through
    // keep_connection.
    boundary.run_send_on_writer(
        host,
        [&] {
            keep_connection =
                apply_viewer_stream_policy(session_tables, boundary, log, viewer, control);
            return RouteSendResult::sent;
        },
        0);
    return keep_connection;
}

}  // namespace

// The only stream control a host may send is a codec-unavailable report that names no viewer. The
// codec is removed from the host's own list, and a notice naming no viewer asks the host to settle
// on a new codec.
bool VideoRelay::handle_host_codec_report(const SessionPtr& host, const protocol::Frame& frame) {
    StreamControl control;
    try {
        // A payload that fails to decode is refused, and the connection is kept.
        control = protocol::decode_stream_control(protocol::ByteView(frame.payload));
    } catch (const std::exception& error) {
        boundary_.send_error_to_session(*host, "stream_control_invalid");
        log_.log_error(
            "relay rejected Host stream control host=" + escape_log_text(host->device_id) +
            " reason=invalid_payload: " + escape_log_text(error.what()));
        return true;
    }
    // Key-frame requests go to hosts, never come from them, so this case gets an error of its own.
    if (control.action == "video_keyframe_request") {
        boundary_.send_error_to_session(*host, "video_keyframe_request_role_invalid");
        return true;
    }
    if (control.action != "video_codec_unavailable" || !is_codec_report_form(control) ||
        !control.viewer.empty()) {
        boundary_.send_error_to_session(*host, "host_stream_control_invalid");
        return true;
    }
    if (!control.host.empty() && control.host != host->device_id) {
        boundary_.send_error_to_session(*host, "stream_control_host_mismatch");
        return true;
    }
    DeviceRouteStatePtr state = host->route_state;
    // Without a route state there are no route-state locks to take, and false is returned.
    if (!state) {
        return false;
    }
    VideoCodec codec = *control.codec;
    bool removed = false;
    {
        HostVideoLocks locks(session_tables_, *state);
        // The host must still be published, still be on the route state that was locked, and still
        // be current.
        if (find_published_session(session_tables_.published_hosts, host->device_id) != host ||
            host->route_state != state || !is_host_session_current(session_tables_, host)) {
            return false;
        }
        // A host with no list only ever offers JPEG and passes. An explicit list without JPEG is
        // refused and left unchanged.
        if (host->has_video_codec_list && !session_supports_codec(host.get(), VideoCodec::jpeg)) {
            locks.release();
            boundary_.send_error_to_session(*host, "video_codec_fallback_not_supported");
            return true;
        }
        removed = remove_session_codec(*host, codec);
        if (removed) {
            // Dropping the pending transition codec makes any policy still in flight fail its
            // commit check in settle_policy_codec.
            host->transition_codec.reset();
            restart_host_video_epoch(session_tables_, *host);
        }
    }
    // Sent after the locks are released, and with no viewer named.
    notify_host_selected_video_codec(host->device_id, host->session_id, "");
    log_.log_info("Host video codec unavailable host=" + escape_log_text(host->device_id) +
                  " codec=" + std::string(protocol::video_codec_name(codec)) +
                  " fallback=renegotiate" + capability_word(removed));
    return true;
}

// Dispatches on the action string. Any other action is refused, and the connection is kept.
bool VideoRelay::handle_viewer_stream_control(const SessionPtr& viewer,
                                              const protocol::Frame& frame) {
    StreamControl control;
    try {
        control = protocol::decode_stream_control(protocol::ByteView(frame.payload));
    } catch (const std::exception& error) {
        boundary_.send_error_to_session(*viewer, "stream_control_invalid");
        log_.log_error(
            "relay rejected stream control viewer=" + escape_log_text(viewer->device_id) +
            " reason=invalid_payload: " + escape_log_text(error.what()));
        return true;
    }
    if (control.action == "video_keyframe_request") {
        return handle_viewer_keyframe_request(*this, boundary_, viewer, control);
    }
    if (control.action == "video_codec_unavailable") {
        return handle_viewer_codec_unavailable(*this, session_tables_, boundary_, log_, viewer,
                                               control);
    }
    if (control.action == "video_policy") {
        return handle_viewer_stream_policy(session_tables_, boundary_, log_, viewer, control);
    }
    boundary_.send_error_to_session(*viewer, "stream_control_action_invalid");
    return true;
}

}  // namespace brenmarlow::server
