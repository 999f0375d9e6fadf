/*
 * Serves one accepted relay connection from its first bytes to its end. The connection is either a
 * control-bundle download, a status request, or a lease-checked registration that is entered in
 * the registry, published and then relayed frame by frame. serve_client drives this order, and the
 * helpers above it copy the registration onto the session, build its log line, start its role's
 * video and loop over received frames. Two cleanup guards undo the registry entry and restore
 * suspended viewers' video if the connection ends before publication. Any exception ends the
 * service and is logged either as a disconnection or as an error.
 */
#include <stdexcept>

#include "protocol/net/transport_security.h"
#include "server/connection/relay_socket.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_guards.h"
#include "server/core/relay_impl.h"
#include "server/frame_routing.h"
#include "server/lan/front_ends.h"
#include "server/leases/lease_gate.h"
#include "server/relay_registration.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "server/video/video_relay.h"

namespace brenmarlow::server {
namespace {

// Gives the first-frame slot back exactly once, whichever way the service ends.
class FirstFrameSlot {
  public:
    explicit FirstFrameSlot(std::atomic<std::uint64_t>& pending) : pending_(pending) {}
    ~FirstFrameSlot() { release(); }
    FirstFrameSlot(const FirstFrameSlot&) = delete;
    FirstFrameSlot& operator=(const FirstFrameSlot&) = delete;
    // The slot starts held because the caller counted it at admission. Calling release early and
    // then destroying the slot subtracts only 1 in total.
    void release() noexcept {
        if (held_) {
            held_ = false;
            pending_.fetch_sub(1);
        }
    }

  private:
    std::atomic<std::uint64_t>& pending_;
    bool held_ = true;
};

// Any other text maps to none, which serve_client rejects as role_invalid after the registry step.
ConnectionRole role_of(std::string_view text) {
    if (text == "host") return ConnectionRole::host;
    if (text == "viewer") return ConnectionRole::viewer;
    if (text == "host-cursor") return ConnectionRole::host_cursor;
    if (text == "viewer-cursor") return ConnectionRole::viewer_cursor;
    return ConnectionRole::none;
}

std::string codec_text(const ClientSession& session) {
    // A registration with no codec list logs as "legacy". Otherwise the codec names are joined by
    // commas, so two codecs give "a,b".
    if (!session.has_video_codec_list) return "legacy";
    std::string text;
    for (protocol::VideoCodec codec : session.video_codecs) {
        if (!text.empty()) text.push_back(',');
        text.append(protocol::video_codec_name(codec));
    }
    return text;
}

// The connection takes the identity its registration names; nothing is published yet.
void adopt_registration(SessionTables& session_tables, const ServerOptions& options,
                        ClientSession& s, const RelayRegistration& registration) {
    s.device_id = registration.device;
    s.target_device_id = registration.target;
    s.device_token = registration.device_token;
    // A device token applies only when leases are not required and the options hold a token for
    // this device.
    s.uses_device_token =
        !options.lease_required && options.device_tokens.count(registration.device) != 0;
    s.session_id = registration.session_id;
    s.allowed_viewer_ids = registration.allow_viewer;
    s.input_grant_viewer_ids = registration.grant_input;
    s.has_video_codec_list = !registration.video_codecs.empty();
    s.video_codecs = registration.video_codecs;
    s.client_build = registration.client_build;
    s.video_codec_probe = registration.video_codec_probe;
    const bool is_host = registration.role == "host";
    const bool lease_holder = options.lease_required && s.lease_accepted;
    // The agent control version is kept only for a host that holds an accepted lease under
    // required leases, or that passes the capability proof against the relay token. Otherwise it
    // stays 0.
    if (is_host &&
        (lease_holder || verify_agent_control_capability_proof(registration, options.token))) {
        s.agent_control_version = registration.agent_control_version;
    }
    // This is the route state whose route_mutex serve_client locks while registering.
    s.route_state = session_tables.device_route_states->acquire(s.device_id);
}

std::string registered_line(const ClientSession& s) {
    std::string line = "registered role=" + std::string(connection_role_name(s.role)) +
                       " device=" + escape_log_text(s.device_id);
    if (!s.target_device_id.empty()) line += " target=" + escape_log_text(s.target_device_id);
    line += " video_codecs=" + codec_text(s);
    if (!s.client_build.empty()) line += " client_build=" + escape_log_text(s.client_build);
    if (!s.video_codec_probe.empty()) {
        line += " video_codec_probe=" + escape_log_text(s.video_codec_probe);
    }
    return line;
}

// What a newly published session starts with: a viewer its codec policy, the codec notice to a
// host it left, the cached picture and its video sender; a watched host the codec notice.
// False when the viewer's connection has been closed.
bool start_role_streams(RelayServer::Impl& relay, const SessionPtr& session,
                        const std::string& previous_target,
                        const SessionPtr& previous_target_host) {
    const ClientSession& s = *session;
    if (s.role == ConnectionRole::viewer) {
        relay.video->refresh_viewer_codec_policy(session);
        // This applies only to a viewer that switched targets. The host it left is told its
        // selected codec again, using an empty session id when no host is published there.
        if (!previous_target.empty() && previous_target != s.target_device_id) {
            SessionPtr host = previous_target_host
                                  ? previous_target_host
                                  : published_host(*relay.session_tables, previous_target);
            relay.video->notify_host_selected_video_codec(
                previous_target, host ? host->session_id : std::string(), s.device_id);
        }
        // When the replay fails, the viewer's connection has been closed. serve_client then ends
        // without starting a sender or relaying.
        if (!relay.video->replay_cached_video(session)) {
            return false;
        }
        relay.video->start_video_sender(session);
    } else if (s.role == ConnectionRole::host) {
        // A host is sent the codec notice only when the registry already lists viewers of it.
        if (!relay.session_tables->registry.viewers_of_host(s.device_id).empty()) {
            relay.video->notify_host_selected_video_codec(s.device_id, s.session_id, "");
        }
    }
    return true;
}

// Relays the registered connection's frames until it ends or a frame ends it.
void relay_frames_until_end(RelayServer::Impl& relay, const SessionPtr& session) {
    ClientSession& s = *session;
    // The same idle timeout bounds both the wait for a frame and the completion of a frame once it
    // has begun.
    set_receive_timeout(s.socket, relay.options.idle_timeout_ms);
    // A frame that has begun must be whole within the idle time.
    const FrameReceiveLimits limits{&relay.partial_frame_budget, relay.options.idle_timeout_ms,
                                    s.payload_recycler.get()};
    for (;;) {
        protocol::Frame frame = net::open_received_frame(
            receive_frame_with_policy(s.socket, s.transport_mode, limits), s.receive_security);
        // Every frame must fit max_relay_payload_bytes, and video frames must also fit the tighter
        // video bound. The throw reaches serve_client's catch and is logged as an error.
        if (frame.payload.size() > max_relay_payload_bytes ||
            (frame.message_type() == protocol::MessageType::video_frame &&
             frame.payload.size() > max_video_frame_payload_bytes)) {
            throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
        }
        // A false result from the router ends the service normally.
        if (!relay.router->relay_frame(session, frame)) {
            return;
        }
    }
}

}  // namespace

void RelayServer::Impl::serve_client(const SessionPtr& session) {
    ClientSession& s = *session;
    // pending_first_frames counts this connection until its first frame is read or the service
    // ends, whichever comes first.
    FirstFrameSlot first_frame_slot(counters->pending_first_frames);
    try {
        // A connection that turned out to be a bundle download is served entirely by this call and
        // never reaches registration.
        if (serve_control_bundle_download(*front_ends, *counters, options, log, s)) {
            first_frame_slot.release();
            return;
        }
        // The slot is released right after the first frame arrives, so the admission cap counts
        // only connections still silent.
        protocol::Frame first = check_first_frame_encryption(options, s);
        first_frame_slot.release();
        if (first.message_type() == protocol::MessageType::status_request) {
            router->handle_status_request(session, first.payload);
            return;
        }
        // The lease gate may hand back a different frame than the one it received. An unauthorized
        // connection simply ends.
        auto [registration_frame, authorized] =
            leases->authorize_registration(session, std::move(first));
        if (!authorized) {
            return;
        }
        if (registration_frame.message_type() != protocol::MessageType::registration) {
            boundary.reject_registration(s, "first_frame_not_register");
            return;
        }
        RelayRegistration registration =
            parse_registration(protocol::as_text(registration_frame.payload));
        if (!registration_matches_lease(options, s, registration)) {
            counters->rejected_registrations.fetch_add(1);
            boundary.reject_registration(s, "lease_registration_mismatch");
            return;
        }
        // fetch_add returns the previous value, so a counter at 41 gives "bms-41" and the next
        // session gets "bms-42".
        registration.session_id =
            "bms-" + std::to_string(session_tables->next_session_number.fetch_add(1));

        adopt_registration(*session_tables, options, s, registration);
        const bool is_host = registration.role == "host";
        const bool lease_holder = options.lease_required && s.lease_accepted;

        // Guards run in reverse order of declaration: video restore, then registry roll-back.
        bool registered = false;
        bool published = false;
        RelayCleanupGuard registry_rollback(
            failures, "registry_registration_rollback",
            [&] {
                // The rollback does nothing unless the registry accepted the session and
                // publication never happened.
                if (!registered || published) return;
                if (registration.role == "host")
                    session_tables->registry.unregister_host(s.device_id, s.session_id);
                if (registration.role == "viewer")
                    session_tables->registry.unregister_viewer(s.device_id, s.session_id);
            },
            session);
        std::vector<ViewerVideoSuspension> suspended;
        RelayCleanupGuard video_restore(
            failures, "host_video_route_transition_cleanup",
            [&] {
                if (published) return;
                for (auto it = suspended.rbegin(); it != suspended.rend(); ++it) {
                    restore_viewer_video(video_writers, *it);
                }
            },
            session);
        // The host's current viewers are suspended before its registration replaces the route.
        // video_restore brings them back in reverse order if publication does not happen.
        if (is_host && (lease_holder || verify_registration_token(options, registration))) {
            suspend_video_of_host_viewers(*session_tables, s.device_id, registration.allow_viewer,
                                          suspended);
        }

        // Entries older than heartbeat_ttl_ms are dropped before the new registration is checked.
        session_tables->registry.expire_stale(session_tables->registry_now(),
                                              options.heartbeat_ttl_ms);
        std::string previous_target;
        {
            // One hold of route_mutex covers reading the viewer's previous target, registering,
            // and issuing the publication token, so all three see the same route state.
            std::lock_guard route_lock(s.route_state->route_mutex);
            if (registration.role == "viewer") {
                previous_target = session_tables->registry.viewer_target(s.device_id);
            }
            RelayRegistration copy = registration;
            // When leases are required, the registry's copy carries the relay token and no device
            // token, while the session keeps the registration's own values.
            if (options.lease_required) {
                copy.token = options.token;
                copy.device_token.clear();
            }
            RegistryResult result = session_tables->registry.register_session(
                copy, session_tables->registry_now(), false, false);
            if (!result.ok) {
                counters->rejected_registrations.fetch_add(1);
                boundary.reject_registration(s, result.reason);
                return;
            }
            registered = true;
            s.publication_token = issue_publication_token(*s.route_state, registration.role);
        }

        // The role is set only after the registry accepted the session. A role outside the four
        // known names is rejected here, and registry_rollback runs on return.
        s.role = role_of(registration.role);
        if (s.role == ConnectionRole::none) {
            counters->rejected_registrations.fetch_add(1);
            boundary.reject_registration(s, "role_invalid");
            return;
        }
        SessionPtr previous_target_host;
        // On success, previous_target_host is the host this viewer watched before, if publication
        // found one.
        if (!publication->publish_session(session, previous_target_host)) {
            counters->rejected_registrations.fetch_add(1);
            boundary.reject_registration(s, "server_busy");
            return;
        }
        published = true;
        // Published: nothing is restored, and the saved viewers must not live as long as
        // this connection (they hold the viewers' sessions, sockets and queued frames).
        std::vector<ViewerVideoSuspension>().swap(suspended);
        // The host found by publication overrides the previous target read from the registry.
        if (previous_target_host) {
            previous_target = previous_target_host->device_id;
        }
        if (!router->publish_initial_input_grants(session)) {
            return;
        }

        log_info(registered_line(s));

        if (!start_role_streams(*this, session, previous_target, previous_target_host)) {
            return;
        }

        relay_frames_until_end(*this, session);
    } catch (const std::exception& error) {
        std::string role(connection_role_name(s.role));
        std::string device = escape_log_text(s.device_id);
        // Receive errors caused by a closed or shut-down socket are logged as info, while anything
        // else is logged with its escaped message.
        if (is_expected_disconnect(error)) {
            log_info("connection disconnected role=" + role + " device=" + device);
        } else {
            log_error("connection error role=" + role + " device=" + device +
                      " error=" + escape_log_text(error.what()));
        }
    }
}

}  // namespace brenmarlow::server
