/*
 * Runs the host side of the relay's main connection. host_receive_loop reads secured frames until
 * the session stops, and dispatch_host_frame routes each by type: lease authorization, remote
 * input, clipboard, relay errors, file transfer, input control, stream control, signals and agent
 * actions. The handlers share a HostReceiveContext. Its grant table decides which viewer sessions
 * may inject input or run agent actions, and its stream state and keyframe latch carry codec and
 * rate changes to the video side. Any exception that escapes a handler ends the loop with a stop
 * request; run_host_clipboard_loop separately polls the local clipboard and sends its changes.
 */
#include "client/host/host_receive_loop.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "client/host/agent_actions.h"
#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "protocol/media.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;

// Why a received file could not be shown, in words (the codes of reveal_received_file).
std::string reveal_failure_words(std::uint32_t code) {
    // Codes 1312 and 574 get fixed words; any other code is read as an errno value and described
    // by the generic error category.
    switch (code) {
        case 1312:
            return "no desktop user is logged in to show it to";
        case 574:
            return "the file manager could not be asked";
        default:
            return "no file manager could be started: " +
                   std::generic_category().message(static_cast<int>(code));
    }
}

// A shared log throttle: true on the 1st, 100th, 200th and later hundredth occurrence, so a flood
// of skipped input logs about once per hundred events.
bool log_due(std::uint64_t count) { return count == 1 || count % 100 == 0; }

void handle_remote_input(HostReceiveContext& context, const protocol::Frame& frame) {
    auto& counters = context.counters;
    try {
        const auto input = protocol::decode_relayed_input(frame.payload);
        // Input counts only in host mode, with remote input enabled, for a viewer session present
        // in the grant table. The size check comes after this, so an unauthorized oversized event
        // counts as unauthorized, not invalid.
        const bool authorized = context.options.mode == ClientMode::host &&
                                context.options.remote_input_enabled &&
                                context.grants.is_granted(input.viewer, input.viewer_session_id);
        if (!authorized) {
            ++counters.unauthorized;
            if (log_due(counters.unauthorized)) {
                context.log.info(
                    "skipped unauthorized input viewer=" + escape_control_characters(input.viewer) +
                    " bytes=" + std::to_string(input.event.size()) +
                    " total_skipped=" + std::to_string(counters.unauthorized));
            }
            return;
        }
        // Oversize is thrown as invalid_argument so it lands in the same invalid counter as a
        // payload that does not decode.
        if (input.event.size() > protocol::max_relayed_input_event_bytes) {
            throw std::invalid_argument("Remote input payload exceeds maximum size.");
        }
        // Without an input sink the result stays unapplied with ENOSYS, and the event counts as
        // rejected.
        InputInjectionResult result{false, "inject", ENOSYS};
        if (context.input != nullptr) {
            // The identity is the length-prefixed viewer plus the session id. Bounds are read
            // afresh for each event, so a change of capture area applies from the next event on.
            result =
                context.input->inject(make_viewer_identity(input.viewer, input.viewer_session_id),
                                      input.event, context.capture_bounds.get());
        }
        if (result.applied) {
            ++counters.applied;
            if (log_due(counters.applied)) {
                context.log.info("applied input bytes=" + std::to_string(input.event.size()) +
                                 " viewer=" + escape_control_characters(input.viewer) +
                                 " total_applied=" + std::to_string(counters.applied));
            }
        } else {
            ++counters.rejected;
            if (log_due(counters.rejected)) {
                context.log.error(
                    "skipped rejected input bytes=" + std::to_string(frame.payload.size()) +
                    " total_skipped=" + std::to_string(counters.rejected) + " input_operation=" +
                    result.operation + " input_error=" + std::to_string(result.error));
            }
        }
    } catch (const std::invalid_argument& error) {
        // Only invalid_argument is caught here; any other exception from decoding or injection
        // escapes to host_receive_loop and stops the session.
        ++counters.invalid;
        if (log_due(counters.invalid)) {
            context.log.error(
                "skipped invalid input bytes=" + std::to_string(frame.payload.size()) +
                " total_skipped=" + std::to_string(counters.invalid) + ": " + error.what());
        }
    }
}

void cancel_and_release(HostReceiveContext& context, const protocol::InputControl& control) {
    // Any open consent question for the viewer session is cancelled, then every matching grant is
    // removed. With an empty session id, revoke removes all of the viewer's sessions.
    if (context.consent != nullptr)
        context.consent->cancel(control.viewer, control.viewer_session_id);
    for (const auto& [identity, session] :
         context.grants.revoke(control.viewer, control.viewer_session_id)) {
        if (context.input == nullptr) continue;
        const auto released = context.input->release_viewer(identity);
        // An identity with nothing held logs nothing; a release with any failure is logged as an
        // error, otherwise as info.
        if (released.held == 0) continue;
        const std::string line =
            "released Viewer remote input state reason=relay-revoke viewer_identity=" +
            escape_control_characters(identity) + " released=" + std::to_string(released.released) +
            " failed=" + std::to_string(released.failed);
        if (released.failed != 0) {
            context.log.error(line);
        } else {
            context.log.info(line);
        }
    }
}

void handle_input_control(HostReceiveContext& context, const protocol::Frame& frame) {
    const auto control = protocol::decode_input_control(frame.payload);
    if (control.action == "grant") {
        // A grant needs both a viewer and a session id; with either one empty it changes nothing
        // and only the raw frame log at the end remains.
        if (!control.viewer.empty() && !control.viewer_session_id.empty()) {
            context.grants.grant(control.viewer, control.viewer_session_id);
            // A question still open for this session is moot now; a "no" to it would take
            // back control that was given.
            if (context.consent != nullptr)
                context.consent->cancel(control.viewer, control.viewer_session_id);
        }
    } else if (control.action == "revoke" || control.action == "deny") {
        // deny is handled like revoke: open questions are cancelled and existing grants for the
        // viewer session are released.
        cancel_and_release(context, control);
    } else if (control.action == "request") {
        context.log.info(
            "input control request viewer=" + escape_control_characters(control.viewer) +
            " request_id=" + escape_control_characters(control.request_id));
        const auto policy = context.options.input_request_policy;
        // A session that holds control already (granted by the host's settings, say) is
        // answered at once instead of asking the user again.
        const bool held = context.grants.is_granted(control.viewer, control.viewer_session_id);
        // Under the prompt policy, a session without a grant is asked through the consent sink and
        // nothing is sent from here. queued is false without a sink or when submit refuses, and
        // then this handler sends the viewer no answer.
        if (policy == InputRequestPolicy::prompt && !held) {
            const InputConsentRequest request{context.options.device_id, control.viewer,
                                              control.request_id, control.viewer_session_id,
                                              context.session_generation};
            const bool queued = context.consent != nullptr && context.consent->submit(request);
            context.log.info(std::string("input consent request ") +
                             (queued ? "queued" : "discarded") +
                             " viewer=" + escape_control_characters(control.viewer) +
                             " request_id=" + escape_control_characters(control.request_id));
            return;
        }
        // Otherwise the answer goes out at once: grant when control is already held or the policy
        // grants, deny for any other policy. For example, a prompt policy with an existing grant
        // sends grant without asking.
        const std::string action = held || policy == InputRequestPolicy::grant ? "grant" : "deny";
        {
            // The connection's send gate is held for the whole write, so this frame does not mix
            // with other senders on the socket.
            auto guard = protocol::RelaySendGateGuard::lock(context.connection.gate);
            send_input_control(*context.connection.socket, context.connection.security, action,
                               context.options.device_id, control.viewer, control.request_id,
                               control.viewer_session_id);
        }
        context.log.info("input control " + action +
                         " sent viewer=" + escape_control_characters(control.viewer) +
                         " request_id=" + escape_control_characters(control.request_id));
    }
    // Every input control frame that gets this far is also logged raw, with control characters
    // escaped, whatever its action; the prompt branch returns before this point.
    context.log.raw_info("[BrenmarlowClient] input control frame: " +
                         escape_control_characters(protocol::as_text(frame.payload), true));
}

void handle_stream_control(HostReceiveContext& context, const protocol::Frame& frame) {
    const auto control = protocol::decode_stream_control(frame.payload);
    auto& stream = context.stream;
    // An empty host field addresses every host.
    const bool addressed = control.host.empty() || control.host == context.options.device_id;
    const bool policy = control.action == "video_policy";
    // A keyframe request only requests the latch, and only when the selected codec is an encoder
    // codec; it changes no settings.
    if (addressed && control.action == "video_keyframe_request") {
        if (is_encoder_codec(stream.selected())) context.latch.request();
        return;
    }
    // Frames for another host, and actions other than video_policy and video_codec_selected, are
    // only logged raw.
    if (!addressed || (!policy && control.action != "video_codec_selected")) {
        context.log.raw_info("[BrenmarlowClient] stream control frame: " +
                             escape_control_characters(protocol::as_text(frame.payload), true));
        return;
    }
    bool changed = false;
    if (control.codec) {
        std::lock_guard lock(stream.mutex);
        // A plain codec selection from the viewer that owns the policy gives up that ownership, so
        // the check below then accepts its selection.
        if (!policy && stream.policy_owner_set && !stream.policy_owner.empty() &&
            stream.policy_owner == control.viewer) {
            stream.policy_owner_set = false;
            stream.policy_owner.clear();
        }
        // A selection applies only when no policy owner is set; a policy message always applies
        // its codec. For example, with owner A set, a selection from B changes nothing, while a
        // selection from A drops the ownership and A's codec is taken.
        if ((policy || !stream.policy_owner_set) && *control.codec != stream.selected_codec) {
            stream.selected_codec = *control.codec;
            changed = true;
        }
        if (policy) {
            std::string owner = control.policy_owner;
            // A policy without a named owner keeps the current owner, or else makes the sending
            // viewer the owner; an owner that is still empty clears policy_owner_set.
            if (owner.empty()) {
                owner = stream.policy_owner_set && !stream.policy_owner.empty()
                            ? stream.policy_owner
                            : control.viewer;
            }
            if (!stream.policy_owner_set || owner != stream.policy_owner) changed = true;
            stream.policy_owner_set = !owner.empty();
            stream.policy_owner = owner;
        }
    }
    // A value of zero or below means not given and leaves the setting alone. exchange stores the
    // new value and flags a change only when it differs from the old one.
    auto apply = [&changed](std::atomic<std::int32_t>& value, std::int32_t wanted) {
        if (wanted > 0 && value.exchange(wanted) != wanted) changed = true;
    };
    // The frame rate is capped at 60 and JPEG quality at 100 before storing; the bitrate is passed
    // through normalize_bitrate_kbps.
    apply(stream.capture_fps, std::min(control.capture_fps, 60));
    apply(stream.jpeg_quality, std::min(control.jpeg_quality, 100));
    if (control.video_bitrate_kbps > 0) {
        apply(stream.bitrate_kbps, normalize_bitrate_kbps(control.video_bitrate_kbps));
    }
    const auto codec = stream.selected();
    // With an encoder codec, a selection always requests a keyframe and a policy does so only when
    // something changed; other codecs advance the latch instead.
    if (is_encoder_codec(codec)) {
        if (!policy || changed) context.latch.request();
    } else {
        context.latch.advance();
    }
    if (!changed) return;
    // A real change re-arms the H.264 and HEVC fallback-reported flags, so a fallback under the
    // new settings is reported again.
    stream.h264_fallback_reported.store(false);
    stream.hevc_fallback_reported.store(false);
    std::string line = "stream policy applied viewer=" + escape_control_characters(control.viewer);
    if (control.codec) line += " codec=" + std::string(protocol::video_codec_name(*control.codec));
    if (!control.policy_owner.empty()) {
        line += " policy_owner=" + escape_control_characters(control.policy_owner);
    }
    // Only the fields the message set are reported, showing the values as stored after capping.
    if (control.capture_fps > 0)
        line += " capture_fps=" + std::to_string(stream.capture_fps.load());
    if (control.jpeg_quality > 0)
        line += " jpeg_quality=" + std::to_string(stream.jpeg_quality.load());
    if (control.video_bitrate_kbps > 0) {
        line += " video_bitrate_kbps=" + std::to_string(stream.bitrate_kbps.load());
    }
    context.log.info(line);
}

void handle_agent_control(HostReceiveContext& context, const protocol::Frame& frame) {
    const auto request = protocol::decode_agent_control(frame.payload);
    // The request must name a known action, be addressed to this device, and carry viewer, request
    // id and viewer session id; a malformed request gets no answer, only an error log.
    const bool well_formed = protocol::is_agent_control_action(request.action) &&
                             request.host == context.options.device_id && !request.viewer.empty() &&
                             !request.request_id.empty() && !request.viewer_session_id.empty();
    if (!well_formed) {
        context.log.error("rejected malformed Agent control request action=" +
                          escape_control_characters(request.action) +
                          " host=" + escape_control_characters(request.host) +
                          " viewer=" + escape_control_characters(request.viewer) +
                          " request_id=" + escape_control_characters(request.request_id));
        return;
    }
    std::string status = "accepted";
    std::string detail;
    // The grant is checked when the request arrives, so a viewer session that was revoked gets a
    // failed answer instead of the action.
    if (!context.grants.is_granted(request.viewer, request.viewer_session_id)) {
        status = "failed";
        detail = "The requesting Viewer session is no longer authorized for remote control.";
    } else if (context.agent == nullptr) {
        status = "failed";
        detail = "Agent actions are not available on this host.";
    } else {
        try {
            // Any std::exception from the action becomes a failed answer carrying
            // agent_failure_detail's text; an answer is sent in every case below.
            context.agent->run(request);
        } catch (const std::exception& error) {
            status = "failed";
            detail = agent_failure_detail(error.what());
        }
    }
    const auto answer =
        protocol::encode_agent_control(status, request.host, request.viewer, request.request_id,
                                       request.viewer_session_id, detail);
    context.connection.send_control(MessageType::agent_control, protocol::as_bytes(answer));
    std::string line = "Agent control " + status + " action=" + request.action +
                       " viewer=" + request.viewer + " request_id=" + request.request_id;
    if (!detail.empty()) line += " detail=" + detail;
    context.log.info(line);
}

// Returns false when the answer could not be sent (the session has been stopped).
bool handle_file_frame(HostReceiveContext& context, const protocol::Frame& frame) {
    // Every file frame gets a status answer. Without a receiver it is rejected with
    // receive_dir_not_configured when no folder is set, and with receiver_unavailable otherwise.
    const std::string kind = file_message_kind_name(frame.type);
    if (context.files == nullptr) {
        const std::string reason = context.options.receive_dir.empty()
                                       ? "receive_dir_not_configured"
                                       : "receiver_unavailable";
        const auto status = make_rejected_file_status(frame, reason);
        // A failed send has already requested a session stop; false makes dispatch_host_frame
        // throw and end the loop.
        if (!send_file_status(context.connection, context.stop, context.log, status)) return false;
        context.log.error("host ignored " + kind + " id=" + escape_control_characters(status.id) +
                          " status=" + status.status + " reason=" + status.reason);
        return true;
    }
    const auto outcome = context.files->handle_message(frame);
    if (!send_file_status(context.connection, context.stop, context.log, outcome.status))
        return false;
    const auto& status = outcome.status;
    if (status.status == "rejected" || status.status == "failed") {
        context.log.error("host file transfer " + status.status + " " + kind +
                          " id=" + escape_control_characters(status.id) +
                          " reason=" + escape_control_characters(status.reason));
        return true;
    }
    context.log.info("host consumed " + kind + " id=" + escape_control_characters(status.id) +
                     " status=" + status.status + " bytes=" + std::to_string(frame.payload.size()));
    // Only the frame that completed a file carries a path. Files placed at a drop point are not
    // revealed; the others are shown in the file manager.
    if (!outcome.completed_path) return true;
    const std::string path = escape_control_characters(*outcome.completed_path);
    if (outcome.placed_at_drop_point) {
        context.log.info("placed received file at remote drop target " + path);
        return true;
    }
    context.log.info("host received file " + path);
    const FileRevealOutcome reveal = context.files->reveal_received_file(*outcome.completed_path);
    if (reveal.launched) {
        context.log.info(std::string("opened receive folder and selected file interactive_user=") +
                         (reveal.as_interactive_user ? "true" : "false"));
    } else if (!reveal.failed_before) {
        context.log.error("could not open receive folder error=" + std::to_string(reveal.error) +
                          " (" + reveal_failure_words(reveal.error) + "; received files stay in " +
                          escape_control_characters(context.options.receive_dir) + ")");
    }
    return true;
}

void handle_relay_error(HostReceiveContext& context, const protocol::Frame& frame) {
    // The payload is the error code as text; describe turns it into words and is_terminal decides
    // whether the session must end.
    const auto code = protocol::as_text(frame.payload);
    const std::string explanation = context.errors.describe(code);
    context.log.error("server error: " + escape_control_characters(explanation));
    if (!context.errors.is_terminal(code)) return;
    // A refused registration must end the client, whoever stopped the session first.
    const std::string reason = "host registration rejected: " + explanation;
    {
        std::lock_guard lock(context.stop.mutex);
        // Only the first terminal refusal is kept, under the stop mutex, even when several arrive
        // or another stop came first.
        if (context.terminal_refusal.empty()) context.terminal_refusal = reason;
    }
    request_session_stop(context.stop, context.log, reason);
}

}  // namespace

std::string make_viewer_identity(std::string_view viewer, std::string_view viewer_session_id) {
    // The viewer's length comes first, so different splits of the same characters give different
    // identities. For example, viewer ab with session c gives 2:abc, and viewer a with session bc
    // gives 1:abc.
    return std::to_string(viewer.size()) + ":" + std::string(viewer) +
           std::string(viewer_session_id);
}

void HostInputGrantTable::grant(const std::string& viewer, const std::string& viewer_session_id) {
    std::lock_guard lock(mutex_);
    // Entries are keyed by identity and store the pair, so a second grant for the same session
    // replaces the first.
    entries_[make_viewer_identity(viewer, viewer_session_id)] = {viewer, viewer_session_id};
}

bool HostInputGrantTable::is_granted(const std::string& viewer,
                                     const std::string& viewer_session_id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(make_viewer_identity(viewer, viewer_session_id));
    // The stored pair is compared as well as the key, so a hit means this exact viewer and
    // session.
    return it != entries_.end() && it->second.first == viewer &&
           it->second.second == viewer_session_id;
}

std::vector<std::pair<std::string, std::string>> HostInputGrantTable::revoke(
    const std::string& viewer, const std::string& viewer_session_id) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> removed;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An empty session id matches every session of the viewer. Each removed entry is returned
        // as its identity and session id, so callers can release input per identity.
        if (it->second.first == viewer &&
            (viewer_session_id.empty() || it->second.second == viewer_session_id)) {
            removed.emplace_back(it->first, it->second.second);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

bool HostInputGrantTable::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

// These names appear in logs and file statuses; any other type number gives unknown-file-message.
std::string file_message_kind_name(std::uint16_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::file_start:
            return "file-start";
        case MessageType::file_chunk:
            return "file-chunk";
        case MessageType::file_complete:
            return "file-complete";
        case MessageType::file_cancel:
            return "file-cancel";
        default:
            return "unknown-file-message";
    }
}

// Builds a rejection for a frame the host will not process. The id stays unknown unless the
// payload decodes; start frames also fill the name, and complete frames fill the byte and chunk
// counts.
file_transfer::FileStatus make_rejected_file_status(const protocol::Frame& frame,
                                                    const std::string& reason) {
    file_transfer::FileStatus status;
    status.id = "unknown";
    status.message = file_message_kind_name(frame.type);
    status.status = "rejected";
    status.reason = reason;
    try {
        switch (frame.message_type()) {
            case MessageType::file_start: {
                const auto start = file_transfer::decode_file_start(frame.payload);
                status.id = start.id;
                status.name = start.name;
                break;
            }
            case MessageType::file_chunk:
                status.id = file_transfer::decode_file_chunk(frame.payload).id;
                break;
            case MessageType::file_complete: {
                const auto complete = file_transfer::decode_file_complete(frame.payload);
                status.id = complete.id;
                status.bytes_received = complete.size;
                status.chunks_received = complete.chunks;
                break;
            }
            case MessageType::file_cancel:
                status.id = file_transfer::decode_file_cancel(frame.payload).id;
                break;
            default:
                break;
        }
    } catch (const std::exception&) {
        status.id = "unknown";
        status.name.clear();
        status.bytes_received = 0;
        status.chunks_received = 0;
    }
    return status;
}

bool send_file_status(HostConnection& connection, SessionStopState& stop, StreamLog& log,
                      const file_transfer::FileStatus& status) {
    // A failure to encode or send requests a session stop with the reason and returns false, which
    // callers treat as the end of the receive loop.
    try {
        const auto payload = file_transfer::encode_file_status(status);
        connection.send_control(MessageType::file_ack, payload);
        return true;
    } catch (const std::exception& error) {
        request_session_stop(stop, log, std::string("file ack send failed: ") + error.what());
        return false;
    }
}

void dispatch_host_frame(HostReceiveContext& context, const protocol::Frame& frame) {
    const auto type = frame.message_type();
    // Lease messages need a lease authorizer; a session without one treats them as a protocol
    // fault, and the throw ends the loop.
    if (type == MessageType::agent_challenge_request) {
        if (context.authorizer == nullptr) {
            throw std::runtime_error("Relay sent AgentChallengeRequest to a legacy Host session.");
        }
        const auto request = lease_protocol::decode_agent_challenge_request(frame.payload);
        const auto envelope = context.authorizer->answer_agent_challenge(request);
        context.connection.send_control(MessageType::agent_challenge,
                                        lease_protocol::encode_agent_challenge(envelope));
        return;
    }
    if (type == MessageType::control_proof) {
        if (context.authorizer == nullptr) {
            throw std::runtime_error("Relay sent ControlProof to a legacy Host session.");
        }
        const auto members = lease_protocol::decode_payload(frame.payload, "control proof");
        const auto proof = lease_protocol::read_control_proof(members);
        const auto accepted = context.authorizer->verify_control_proof(proof);
        context.connection.send_control(MessageType::lease_accepted,
                                        lease_protocol::encode_lease_accepted(accepted));
        return;
    }
    // Message types below 32 whose bit is set in the mask, other than the two handled above, are
    // authorization messages arriving out of order. With an authorizer they end the session;
    // without one they are dropped.
    if (frame.type < 32 && ((0xAF00000U >> frame.type) & 1U) != 0) {
        if (context.authorizer != nullptr) {
            throw std::runtime_error(
                "Relay sent an authorization message out of order to the Host.");
        }
        return;
    }
    switch (type) {
        case MessageType::input:
            handle_remote_input(context, frame);
            break;
        case MessageType::clipboard:
            // apply_remote_clipboard is given the shared clipboard mutex, the same one the polling
            // loop locks.
            apply_remote_clipboard("host", context.clipboard, context.clipboard_mutex, context.log,
                                   frame.payload);
            break;
        case MessageType::error:
            handle_relay_error(context, frame);
            break;
        case MessageType::file_start:
        case MessageType::file_chunk:
        case MessageType::file_complete:
        case MessageType::file_cancel:
            // An acknowledgement that could not be sent ends the loop; send_file_status has
            // already requested the stop.
            if (!handle_file_frame(context, frame)) {
                throw std::runtime_error("file acknowledgement could not be sent");
            }
            break;
        case MessageType::input_control:
            handle_input_control(context, frame);
            break;
        case MessageType::stream_control:
            handle_stream_control(context, frame);
            break;
        case MessageType::stream_signal:
            // A signal is only decoded as a check; a bad one is logged and dropped, and a good one
            // is not acted on here.
            try {
                (void)protocol::decode_stream_signal(frame.payload);
            } catch (const std::exception& error) {
                context.log.error("dropped invalid Host WebRTC signal bytes=" +
                                  std::to_string(frame.payload.size()) + ": " + error.what());
            }
            break;
        case MessageType::agent_control:
            handle_agent_control(context, frame);
            break;
        // Other message types are ignored.
        default:
            break;
    }
}

void host_receive_loop(HostReceiveContext& context) {
    try {
        // running is checked only between frames, so a stop requested elsewhere ends the loop once
        // the current read returns or throws.
        while (context.stop.running.load()) {
            const auto frame = net::receive_secured_frame(*context.connection.socket,
                                                          context.connection.security.receive);
            dispatch_host_frame(context, frame);
        }
    } catch (const std::exception& error) {
        // Any exception, from the socket or from a handler, ends the loop and becomes a stop
        // request carrying its message.
        request_session_stop(context.stop, context.log,
                             std::string("receive stopped: ") + error.what());
    }
}

void run_host_clipboard_loop(SessionStopState& stop, StreamLog& log, std::mutex& clipboard_mutex,
                             ClipboardSink& clipboard, HostConnection& connection) {
    while (stop.running.load()) {
        std::optional<protocol::Bytes> payload;
        try {
            // The poll holds the clipboard mutex, so it does not overlap a remote clipboard write
            // from the receive thread; a failed poll is logged and tried again on the next cycle.
            std::lock_guard lock(clipboard_mutex);
            payload = clipboard.poll_local_change();
        } catch (const std::exception& error) {
            log.error(std::string("host clipboard poll skipped: ") + error.what());
        }
        // running is checked again after polling, so a change found during shutdown is not sent.
        if (payload && stop.running.load()) {
            try {
                connection.send_control(MessageType::clipboard, *payload);
            } catch (const std::exception& error) {
                request_session_stop(stop, log,
                                     std::string("host clipboard send failed: ") + error.what());
                return;
            }
        }
        // Waits 500000 µs between polls, about two polls a second.
        interruptible_sleep_us(stop.running, 500000);
    }
}

}  // namespace brenmarlow::client
