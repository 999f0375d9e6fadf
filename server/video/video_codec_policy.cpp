/*
 * Chooses the codec a host streams to its viewers, and carries the key-frame requests and codec
 * notices that follow from that choice. A preferred codec is used when the host and every current
 * viewer support it; otherwise the first of hevc, h264 and jpeg that all support is used. A
 * viewer's requested codec holds only while the host session and viewer session it records are
 * still current. Key-frame requests set a pending mark under the fanout and sessions locks, are
 * sent only if still current, and are then settled so the mark never lingers. Codec notices run on
 * the host's writer under the stream control lock: they build the frame at the send boundary and
 * commit only if a check after the send sees the same choice, retrying otherwise.
 */
#include <algorithm>
#include <array>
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

using protocol::VideoCodec;

// The fallback order when no preferred codec fits. JPEG comes last and is what any session without
// a codec list supports.
constexpr std::array<VideoCodec, 3> automatic_codec_order{VideoCodec::hevc, VideoCodec::h264,
                                                          VideoCodec::jpeg};

// With no viewers only the host decides, since all_of over an empty range is true.
bool supported_by_all(const ClientSession& host, const std::vector<SessionPtr>& viewers,
                      VideoCodec codec) {
    if (!session_supports_codec(&host, codec)) {
        return false;
    }
    return std::all_of(viewers.begin(), viewers.end(), [codec](const SessionPtr& viewer) {
        return session_supports_codec(viewer.get(), codec);
    });
}

// The published host of the device when it is this very session, still on this route state.
bool is_published_host_on(SessionTables& session_tables, const SessionPtr& host,
                          const DeviceRouteStatePtr& state) {
    SessionPtr published = find_published_session(session_tables.published_hosts, host->device_id);
    return published == host && host->route_state == state;
}

// Current only for a host-role session whose device, target and session id match the registry's
// current host entry.
bool is_host_registered(SessionTables& session_tables, const ClientSession& host) {
    return host.role == ConnectionRole::host &&
           session_tables.registry.is_current_registration("host", host.device_id,
                                                           host.target_device_id, host.session_id);
}

// What the notice builder saw at the send boundary, for the commit after the send.
struct CodecNoticeBuild {
    // True once a frame was written into out.
    bool built = false;
    // The host had lost its registration at build time. The viewer to name was saved, and the
    // retry loop stops.
    bool deferred = false;
    // The requested codec the frame was built from, compared again after the send.
    std::optional<CodecRequest> requested;
    VideoCodec selected = VideoCodec::jpeg;
    // The host's epoch right after the build; a later value means the stream changed since.
    std::uint64_t video_epoch = 0;
};

}  // namespace

bool is_inter_frame_codec(VideoCodec codec) {
    return codec == VideoCodec::h264 || codec == VideoCodec::hevc;
}

// Never returns 0: the largest uint64 wraps to 0 and is bumped to 1.
std::uint64_t next_generation(std::uint64_t value) {
    std::uint64_t next = value + 1;
    return next == 0 ? 1 : next;
}

// A null session supports nothing. A session that never sent a codec list supports only JPEG.
bool session_supports_codec(const ClientSession* session, VideoCodec codec) {
    if (session == nullptr) {
        return false;
    }
    if (!session->has_video_codec_list) {
        return codec == VideoCodec::jpeg;
    }
    return std::find(session->video_codecs.begin(), session->video_codecs.end(), codec) !=
           session->video_codecs.end();
}

std::vector<SessionPtr> current_viewers_of_host(SessionTables& session_tables,
                                                const ClientSession& host) {
    // Only the host's own viewers, with one registry lock for all of them: this runs for
    // every video send.
    std::vector<SessionPtr> viewers;
    // Keeps only the published session that is still aimed at this host and carries the registered
    // session id, so a stale or reconnected viewer is skipped. Reads published_viewers, so the
    // caller holds sessions_mutex.
    for (const auto& [device_id, session_id] :
         session_tables.registry.viewer_sessions_of_host(host.device_id)) {
        auto published = session_tables.published_viewers.find(device_id);
        if (published != session_tables.published_viewers.end() &&
            published->second->target_device_id == host.device_id &&
            published->second->session_id == session_id) {
            viewers.push_back(published->second);
        }
    }
    return viewers;
}

// False for a null host.
bool host_and_viewers_support_codec(SessionTables& session_tables, const SessionPtr& host,
                                    VideoCodec codec) {
    return host && supported_by_all(*host, current_viewers_of_host(session_tables, *host), codec);
}

std::optional<CodecRequest> validate_codec_request(SessionTables& session_tables,
                                                   const SessionPtr& host,
                                                   const std::optional<CodecRequest>& request) {
    // A request is valid only for the host session it was made for, so one made before the host
    // reconnected is dropped.
    if (!host || !request || request->host_session_id != host->session_id) {
        return std::nullopt;
    }
    SessionPtr viewer =
        find_published_session(session_tables.published_viewers, request->viewer_device_id);
    // The viewer must be the same session that asked, and it must still target this host.
    if (!viewer || viewer->session_id != request->viewer_session_id ||
        viewer->target_device_id != host->device_id) {
        return std::nullopt;
    }
    // A viewer whose registration lapsed without re-attaching elsewhere keeps its choice.
    if (!is_viewer_session_current(session_tables, viewer) &&
        !session_tables.registry.viewer_target(request->viewer_device_id).empty()) {
        return std::nullopt;
    }
    return request;
}

// Validates and also prunes: a stale requested codec is reset and the epoch restarts. Callers hold
// the fanout, device video and sessions locks, because this changes the host's video state.
std::optional<CodecRequest> current_requested_codec(SessionTables& session_tables,
                                                    const SessionPtr& host) {
    std::optional<CodecRequest> valid =
        validate_codec_request(session_tables, host, host->requested_codec);
    if (host->requested_codec && !valid) {
        host->requested_codec.reset();
        restart_host_video_epoch(session_tables, *host);
    }
    return valid;
}

// The same pruning as above, applied to the transition codec that a policy in flight has recorded.
std::optional<CodecRequest> current_transition_codec(SessionTables& session_tables,
                                                     const SessionPtr& host) {
    std::optional<CodecRequest> valid =
        validate_codec_request(session_tables, host, host->transition_codec);
    if (host->transition_codec && !valid) {
        host->transition_codec.reset();
        restart_host_video_epoch(session_tables, *host);
    }
    return valid;
}

// Example: hevc is preferred, but one viewer lists only h264 and jpeg. hevc is skipped, the
// automatic order tries hevc again, and then returns h264. When no codec fits every party, nullopt
// is returned.
std::optional<VideoCodec> select_codec_for(const ClientSession& host,
                                           const std::vector<SessionPtr>& viewers,
                                           std::optional<VideoCodec> preferred) {
    if (preferred && supported_by_all(host, viewers, *preferred)) {
        return preferred;
    }
    for (VideoCodec codec : automatic_codec_order) {
        if (supported_by_all(host, viewers, codec)) {
            return codec;
        }
    }
    return std::nullopt;
}

// Selects nothing for a host that is not the published, current session of its device.
std::optional<VideoCodec> select_host_video_codec(SessionTables& session_tables,
                                                  const SessionPtr& host,
                                                  std::optional<VideoCodec> preferred) {
    if (!host || find_published_session(session_tables.published_hosts, host->device_id) != host ||
        !is_host_session_current(session_tables, host)) {
        return std::nullopt;
    }
    return select_codec_for(*host, current_viewers_of_host(session_tables, *host), preferred);
}

namespace {

// One key-frame request from its pending mark to its settling; owns what the send needs, so
// that it can also travel to the host's writer.
struct KeyframeRequest {
    std::string host_device_id;
    std::string host_session_id;
    VideoCodec codec = VideoCodec::h264;
    std::string viewer_device_id;
    // Filled in by the claim: the device's route state, whose fanout lock guards the pending mark.
    DeviceRouteStatePtr state;
    // The claimed host session, set only when the claim succeeds.
    SessionPtr host;
    // The host's keyframe_generation at claim time. A different value at settling means a key
    // frame arrived in between.
    std::uint64_t generation = 0;
};

// Checks the host (and requester) and sets the pending mark; a result when no request goes
// out.
std::optional<H264KeyframeRequestResult> claim_keyframe_request(SessionTables& session_tables,
                                                                KeyframeRequest& request,
                                                                const SessionPtr& requester) {
    using Result = H264KeyframeRequestResult;
    // Empty ids or a codec other than h264 or hevc are refused as host_not_current, before any
    // route state is acquired.
    if (request.host_device_id.empty() || request.host_session_id.empty() ||
        !is_inter_frame_codec(request.codec)) {
        return Result::host_not_current;
    }
    // Fanout lock before sessions lock, the same order as every other locker in these files.
    request.state = session_tables.device_route_states->acquire(request.host_device_id);
    std::lock_guard fanout_lock(request.state->fanout_mutex);
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    SessionPtr host =
        find_published_session(session_tables.published_hosts, request.host_device_id);
    if (!host || host->session_id != request.host_session_id ||
        host->route_state != request.state || !is_host_session_current(session_tables, host)) {
        return Result::host_not_current;
    }
    if (!session_supports_codec(host.get(), request.codec)) {
        return Result::codec_not_supported;
    }
    // A posted request passes no requester and skips this check. A viewer requester must be
    // published, aimed at this host and currently registered.
    if (requester && (requester->role != ConnectionRole::viewer ||
                      find_published_session(session_tables.published_viewers,
                                             requester->device_id) != requester ||
                      requester->target_device_id != request.host_device_id ||
                      !is_viewer_session_current(session_tables, requester))) {
        return Result::requester_not_current;
    }
    VideoClock::time_point now = VideoClock::now();
    // While a request is pending, every other request is throttled, whatever the time.
    if (host->keyframe_request_pending) {
        return Result::throttled;
    }
    // A clock that went backwards lets the request through.
    if (host->keyframe_requested_before && now >= host->last_keyframe_request_at &&
        now - host->last_keyframe_request_at < keyframe_request_spacing) {
        return Result::throttled;
    }
    // From here on, settle_keyframe_request must clear the mark on every path.
    host->keyframe_request_pending = true;
    request.generation = host->keyframe_generation;
    request.host = std::move(host);
    return std::nullopt;
}

bool keyframe_request_still_current(SessionTables& session_tables, const KeyframeRequest& request) {
    std::lock_guard fanout_lock(request.state->fanout_mutex);
    std::lock_guard sessions_lock(session_tables.sessions_mutex);
    // The send boundary asks this right before writing. The same host session must be on the same
    // route state, still pending, with no key frame since the claim, and still current.
    return is_published_host_on(session_tables, request.host, request.state) &&
           request.host->keyframe_request_pending &&
           request.host->keyframe_generation == request.generation &&
           is_host_session_current(session_tables, request.host);
}

// Settles the pending mark on every way out, so a failed send cannot hold requests back.
H264KeyframeRequestResult settle_keyframe_request(SessionTables& session_tables,
                                                  RelaySendBoundary& boundary, RelayLog& log,
                                                  const KeyframeRequest& request,
                                                  RouteSendResult sent) {
    using Result = H264KeyframeRequestResult;
    bool registered = false;
    bool keyframe_arrived = false;
    {
        VideoClock::time_point now = VideoClock::now();
        const SessionPtr& host = request.host;
        std::lock_guard fanout_lock(request.state->fanout_mutex);
        std::lock_guard sessions_lock(session_tables.sessions_mutex);
        registered = is_published_host_on(session_tables, host, request.state) &&
                     host->session_id == request.host_session_id &&
                     is_host_registered(session_tables, *host);
        // If a key frame arrived since the claim, the pending mark and the spacing are left
        // untouched.
        keyframe_arrived = host->keyframe_generation != request.generation;
        if (!keyframe_arrived) {
            host->keyframe_request_pending = false;
            // Only a send that reached the registered host starts the spacing. A failed or dropped
            // send leaves the host free to be asked again at once.
            if (registered && sent == RouteSendResult::sent) {
                host->keyframe_requested_before = true;
                host->last_keyframe_request_at = now;
            }
        }
    }
    if (sent == RouteSendResult::sent) {
        std::string line =
            "requested fresh keyframe host=" + escape_log_text(request.host_device_id);
        if (!request.viewer_device_id.empty()) {
            line += " viewer=" + escape_log_text(request.viewer_device_id);
        }
        log.log_info(line + " codec=" + std::string(protocol::video_codec_name(request.codec)));
        return Result::requested;
    }
    // A failed write closes the host.
    if (sent == RouteSendResult::send_failed) {
        boundary.close_session(request.host);
        return Result::send_failed;
    }
    // Not sent: if the host is still registered and a key frame arrived in the meantime, the
    // request counts as throttled rather than as a lost host.
    return registered && keyframe_arrived ? Result::throttled : Result::host_not_current;
}

// Carries the codec and both device ids. The numeric policy fields are zero and no owner is named.
protocol::Frame keyframe_request_frame(const KeyframeRequest& request) {
    return protocol::make_text_frame(
        protocol::MessageType::stream_control,
        protocol::encode_stream_control("video_keyframe_request", request.host_device_id,
                                        request.viewer_device_id, request.codec, 0, 0, 0, ""));
}

}  // namespace

H264KeyframeRequestResult VideoRelay::request_host_h264_keyframe(
    const std::string& host_device_id, const std::string& host_session_id, VideoCodec codec,
    const std::string& viewer_device_id, const SessionPtr& requester) {
    // State, host and generation start empty; the claim fills them in.
    KeyframeRequest request{host_device_id, host_session_id, codec, viewer_device_id, {}, {}, 0};
    // A refusal returns before anything is sent, and with no pending mark set.
    if (auto refused = claim_keyframe_request(session_tables_, request, requester)) {
        return *refused;
    }
    RouteSendResult sent = RouteSendResult::destination_replaced;
    try {
        sent = boundary_.send_non_video_if_current(
            request.host, keyframe_request_frame(request),
            [this, &request] { return keyframe_request_still_current(session_tables_, request); });
    } catch (...) {
        settle_keyframe_request(session_tables_, boundary_, log_, request,
                                RouteSendResult::destination_replaced);
        throw;
    }
    return settle_keyframe_request(session_tables_, boundary_, log_, request, sent);
}

void VideoRelay::post_host_keyframe_request(const std::string& host_device_id,
                                            const std::string& host_session_id, VideoCodec codec,
                                            const std::string& viewer_device_id) {
    // Shared, so that the request lives on in the lambdas after this call returns.
    auto request = std::make_shared<KeyframeRequest>(
        KeyframeRequest{host_device_id, host_session_id, codec, viewer_device_id, {}, {}, 0});
    // Any refusal ends silently, since there is no requester to tell.
    if (claim_keyframe_request(session_tables_, *request, nullptr)) {
        return;
    }
    auto frame = std::make_shared<const protocol::Frame>(keyframe_request_frame(*request));
    // The pending mark, set above, holds further requests back until the host's writer has
    // settled this one, so the spacing is kept as if the caller had waited.
    boundary_.post_non_video_if_current(
        request->host, std::move(frame),
        [this, request] { return keyframe_request_still_current(session_tables_, *request); },
        [this, request](RouteSendResult sent) {
            settle_keyframe_request(session_tables_, boundary_, log_, *request, sent);
        });
}

namespace {

// Runs on the host's writer, whose own sends to the host are written at once: the stream
// control lock is never held while another connection's writer is waited for.
void send_codec_notice_on_host_writer(SessionTables& session_tables, RelaySendBoundary& boundary,
                                      RelayLog& log, const SessionPtr& host,
                                      const DeviceRouteStatePtr& state,
                                      const std::string& host_device_id,
                                      const std::string& viewer_device_id) {
    // Held through every attempt, so a viewer's stream policy cannot change the host's codec
    // between a notice's build and its commit.
    std::unique_lock control_lock(state->stream_control_mutex);
    // Tries again while the choice keeps changing between the send and the commit check, up to
    // codec_notice_attempts times.
    for (int attempt = 0; attempt < codec_notice_attempts; ++attempt) {
        std::string named_viewer;
        {
            std::lock_guard fanout_lock(state->fanout_mutex);
            std::lock_guard video_lock(state->device_video_mutex);
            std::lock_guard sessions_lock(session_tables.sessions_mutex);
            // An empty viewer id reuses the viewer saved by an earlier deferred notice.
            named_viewer =
                viewer_device_id.empty() ? host->pending_codec_notice_viewer_id : viewer_device_id;
            if (!is_published_host_on(session_tables, host, state) || !host->has_video_codec_list) {
                return;  // hosts without a codec list get no notices
            }
            // An unregistered host gets nothing yet. The viewer to name is saved for a later
            // notice, and an empty name never erases one saved before.
            if (!is_host_registered(session_tables, *host)) {
                if (!named_viewer.empty()) {
                    host->pending_codec_notice_viewer_id = named_viewer;
                }
                return;
            }
        }

        CodecNoticeBuild build;
        SendOptions options;
        // Checks everything again under the locks at the moment of sending, since registration and
        // viewers can change after the check above.
        options.frame_builder = [&](std::optional<protocol::Frame>& out) {
            std::lock_guard fanout_lock(state->fanout_mutex);
            std::lock_guard video_lock(state->device_video_mutex);
            std::lock_guard sessions_lock(session_tables.sessions_mutex);
            if (!is_published_host_on(session_tables, host, state) || !host->has_video_codec_list) {
                return;
            }
            if (!is_host_registered(session_tables, *host)) {
                host->pending_codec_notice_viewer_id = named_viewer;
                build.deferred = true;
                return;
            }
            // May reset a stale requested codec and restart the epoch as a side effect.
            std::optional<CodecRequest> requested = current_requested_codec(session_tables, host);
            std::optional<VideoCodec> selected = select_host_video_codec(
                session_tables, host, requested ? std::optional(requested->codec) : std::nullopt);
            if (!selected) {
                return;
            }
            // An explicit request goes out as a policy carrying the requesting viewer's id.
            // Otherwise the notice is an automatic selection.
            std::string_view action = requested ? "video_policy" : "video_codec_selected";
            out = protocol::make_text_frame(
                protocol::MessageType::stream_control,
                protocol::encode_stream_control(
                    action, host_device_id, named_viewer, *selected, 0, 0, 0,
                    requested ? requested->viewer_device_id : std::string()));
            // A new codec restarts the epoch before the notice can reach the host: the key
            // frame the host answers with may arrive at once and must open the new epoch, not
            // go stale with the old one. Viewers joining or leaving must not send every other
            // viewer back to waiting for a key frame while the host keeps its codec.
            if (host->committed_video_codec != *selected) {
                restart_host_video_epoch(session_tables, *host);
                host->committed_video_codec = *selected;
            }
            build.built = true;
            build.requested = std::move(requested);
            build.selected = *selected;
            build.video_epoch = host->video_epoch;
        };
        // The currency check is always true because the builder makes every check itself under the
        // locks.
        RouteSendResult sent = boundary.send_non_video_if_current(
            host, protocol::Frame{}, [] { return true; }, options);
        // The host is closed after the control lock is let go.
        if (sent == RouteSendResult::send_failed) {
            control_lock.unlock();
            boundary.close_session(host);
            return;
        }
        // A deferred notice stops here; any other outcome that did not send makes another attempt.
        if (sent != RouteSendResult::sent) {
            if (build.deferred) {
                return;
            }
            continue;
        }

        bool committed = false;
        {
            std::lock_guard fanout_lock(state->fanout_mutex);
            std::lock_guard video_lock(state->device_video_mutex);
            std::lock_guard sessions_lock(session_tables.sessions_mutex);
            // Commits only if the epoch has not moved since the build, and the requested and
            // selected codecs worked out now still equal what was sent. Otherwise the loop sends a
            // new notice.
            if (build.built && is_published_host_on(session_tables, host, state) &&
                host->video_epoch == build.video_epoch) {
                std::optional<CodecRequest> requested =
                    current_requested_codec(session_tables, host);
                std::optional<VideoCodec> selected = select_host_video_codec(
                    session_tables, host,
                    requested ? std::optional(requested->codec) : std::nullopt);
                if (requested == build.requested && selected == build.selected) {
                    // The saved viewer is cleared only once a notice naming it is known to be
                    // current.
                    host->pending_codec_notice_viewer_id.clear();
                    committed = true;
                }
            }
        }
        if (committed) {
            std::string line =
                "stream control selected Host codec host=" + escape_log_text(host_device_id);
            if (!named_viewer.empty()) {
                line += " viewer=" + escape_log_text(named_viewer);
            }
            line += build.requested ? " policy=explicit" : " policy=automatic";
            log.log_info(line +
                         " codec=" + std::string(protocol::video_codec_name(build.selected)));
            return;
        }
        log.log_info("retrying stale Host codec policy commit host=" +
                     escape_log_text(host_device_id));
    }
    // Every attempt saw the choice change after sending. Any saved viewer stays for a later
    // notice.
    log.log_error("Host codec policy did not stabilize at send boundary host=" +
                  escape_log_text(host_device_id));
}

}  // namespace

void VideoRelay::notify_host_selected_video_codec(const std::string& host_device_id,
                                                  const std::string& host_session_id,
                                                  const std::string& viewer_device_id, bool wait) {
    // Empty ids name no host session, so nothing is sent.
    if (host_device_id.empty() || host_session_id.empty()) {
        return;
    }
    DeviceRouteStatePtr state = session_tables_.device_route_states->acquire(host_device_id);
    SessionPtr host;
    {
        std::lock_guard fanout_lock(state->fanout_mutex);
        std::lock_guard sessions_lock(session_tables_.sessions_mutex);
        host = find_published_session(session_tables_.published_hosts, host_device_id);
        // The host must still be this session on this route state; otherwise the notice is
        // dropped.
        if (!host || host->session_id != host_session_id || host->route_state != state) {
            return;
        }
    }
    // With wait, the notice runs through run_send_on_writer. Otherwise it is posted to the host's
    // writer, and a cancelled post sends nothing.
    if (wait) {
        boundary_.run_send_on_writer(
            host,
            [&] {
                send_codec_notice_on_host_writer(session_tables_, boundary_, log_, host, state,
                                                 host_device_id, viewer_device_id);
                return RouteSendResult::sent;
            },
            0);
        return;
    }
    boundary_.post_to_writer(
        host,
        [this, host, state, host_device_id, viewer_device_id](bool cancelled) {
            if (!cancelled) {
                send_codec_notice_on_host_writer(session_tables_, boundary_, log_, host, state,
                                                 host_device_id, viewer_device_id);
            }
        },
        0, false);
}

// The viewer's current video source serves as the host session id, so a viewer with no source yet
// gives an empty id and no notice.
void VideoRelay::refresh_viewer_codec_policy(const SessionPtr& viewer) {
    std::string source;
    {
        std::lock_guard video_lock(viewer->video_mutex);
        source = viewer->video_source_session_id;
    }
    notify_host_selected_video_codec(viewer->target_device_id, source, viewer->device_id, true);
}

// A frame that is not stream control, does not decode, or names another action is not a key-frame
// request.
bool is_keyframe_request_frame(const protocol::Frame& frame) {
    if (frame.message_type() != protocol::MessageType::stream_control) {
        return false;
    }
    try {
        return protocol::decode_stream_control(protocol::ByteView(frame.payload)).action ==
               "video_keyframe_request";
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace brenmarlow::server
