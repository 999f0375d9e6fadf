/*
 * Answers authenticated status requests and keeps the relay's video frame statistics.
 * handle_status_request parses the key=value payload and accepts it by a plain token match or by a
 * signed proof that the replay cache has not seen. It then builds a snapshot from the registry,
 * the published session tables and the counters, and writes it as key=value lines straight on the
 * session's socket. record_video_frame_statistics keeps the latest frame size, latency and
 * dropped-frame count per host device, resetting when the host session changes.
 */
#include <chrono>
#include <mutex>
#include <string>

#include "protocol/crypto/crypto.h"
#include "protocol/net/send_gate.h"
#include "protocol/net/transport_security.h"
#include "protocol/registration.h"
#include "protocol/support.h"
#include "server/connection/relay_log.h"
#include "server/core/relay_counters.h"
#include "server/frame_routing.h"
#include "server/routing/routing_tables.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

// The key carries its own '=', so ("hosts=", "2") writes "hosts=2\n".
void append_line(std::string& text, std::string_view key, std::string_view value) {
    text.append(key);
    text.append(value);
    text.push_back('\n');
}

void append_number(std::string& text, std::string_view key, std::uint64_t value) {
    append_line(text, key, std::to_string(value));
}

}  // namespace

// Missing fields read as empty strings. The token gets no presence flag. A present but empty
// auth_timestamp_ms sets its flag without being parsed, so auth_timestamp_ms is left untouched.
StatusRequest parse_status_request(std::string_view text) {
    StatusRequest request;
    // A key's line counts as present even with an empty value.
    auto field = [&](std::string_view key, bool* present) {
        std::string_view value = protocol::find_field(text, key);
        if (present) {
            *present = value.data() != nullptr;
        }
        return value;
    };
    request.token = std::string(field("token=", nullptr));
    request.auth_nonce = std::string(field("auth_nonce=", &request.has_auth_nonce));
    request.token_proof = std::string(field("token_proof=", &request.has_token_proof));
    std::string_view timestamp = field("auth_timestamp_ms=", &request.has_auth_timestamp_ms);
    if (!timestamp.empty()) {
        request.auth_timestamp_ms = protocol::parse_status_uint(timestamp, "auth_timestamp_ms");
    }
    return request;
}

bool verify_status_token_proof(const StatusRequest& request, std::string_view token) {
    // Returns false before any hashing when the relay has no token or the nonce or timestamp is
    // missing or zero, so a relay without a token refuses every proof.
    if (token.empty() || request.auth_nonce.empty() || request.auth_timestamp_ms == 0) {
        return false;
    }
    // Checks the 64 hex digits and compares in constant time.
    return protocol::registration_proof_matches(
        token, protocol::status_v2_signing_text(request.auth_nonce, request.auth_timestamp_ms),
        request.token_proof);
}

protocol::ServerStatus FrameRouter::collect_status_snapshot() {
    const auto now = session_tables_.registry_now();
    // Expiring with the same now used for uptime keeps devices whose last heartbeat is older than
    // heartbeat_ttl_ms out of the host and viewer counts.
    session_tables_.registry.expire_stale(now, options_.heartbeat_ttl_ms);
    RegistrySnapshot registered = session_tables_.registry.snapshot();

    protocol::ServerStatus status;
    status.status = "ok";
    // Uptime truncates nanoseconds to whole milliseconds: 2,500,900 ns since started_at reads 2.
    status.uptime_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - counters_.started_at).count() /
        1000000);
    status.hosts = registered.host_count;
    status.viewers = registered.viewer_count;
    {
        // Only the four published tables are read under sessions_mutex. The counters below are
        // atomics loaded one by one, so the set is not taken at a single instant.
        std::lock_guard lock(session_tables_.sessions_mutex);
        status.active_connections = session_tables_.published_hosts.size() +
                                    session_tables_.published_viewers.size() +
                                    session_tables_.published_host_cursors.size() +
                                    session_tables_.published_viewer_cursors.size();
    }
    status.active_connections += counters_.pending_first_frames.load();
    status.relayed_frames = counters_.relayed_frames.load();
    status.relayed_inputs = counters_.relayed_inputs.load();
    status.relayed_clipboards = counters_.relayed_clipboards.load();
    status.relayed_file_messages = counters_.relayed_file_messages.load();
    status.relayed_frame_bytes = counters_.relayed_frame_bytes.load();
    status.relayed_input_bytes = counters_.relayed_input_bytes.load();
    status.relayed_clipboard_bytes = counters_.relayed_clipboard_bytes.load();
    status.relayed_file_bytes = counters_.relayed_file_bytes.load();
    status.rejected_registrations = counters_.rejected_registrations.load();
    status.latest_frame_width = counters_.latest_frame_width.load();
    status.latest_frame_height = counters_.latest_frame_height.load();
    status.latest_frame_latency_ms = counters_.latest_frame_latency_ms.load();
    status.dropped_frames = counters_.dropped_frames.load();
    status.reconnected_sessions = counters_.reconnected_sessions.load();
    status.host_devices = std::move(registered.host_device_ids);
    status.viewer_devices = std::move(registered.viewer_device_ids);
    return status;
}

std::string build_status_response(const protocol::ServerStatus& status) {
    std::string text;
    // The capacity is only a hint: 512 bytes plus 48 per device line. Two hosts and three viewers
    // reserve 752, and longer text still grows the string.
    text.reserve(512 + 48 * (status.host_devices.size() + status.viewer_devices.size()));
    append_line(text, "status=", status.status);
    append_number(text, "uptime_ms=", status.uptime_ms);
    append_number(text, "hosts=", status.hosts);
    append_number(text, "viewers=", status.viewers);
    append_number(text, "active_connections=", status.active_connections);
    append_number(text, "relayed_frames=", status.relayed_frames);
    append_number(text, "relayed_inputs=", status.relayed_inputs);
    append_number(text, "relayed_clipboards=", status.relayed_clipboards);
    append_number(text, "relayed_file_messages=", status.relayed_file_messages);
    append_number(text, "relayed_frame_bytes=", status.relayed_frame_bytes);
    append_number(text, "relayed_input_bytes=", status.relayed_input_bytes);
    append_number(text, "relayed_clipboard_bytes=", status.relayed_clipboard_bytes);
    append_number(text, "relayed_file_bytes=", status.relayed_file_bytes);
    append_number(text, "rejected_registrations=", status.rejected_registrations);
    append_number(text, "latest_frame_width=", status.latest_frame_width);
    append_number(text, "latest_frame_height=", status.latest_frame_height);
    append_number(text, "latest_frame_latency_ms=", status.latest_frame_latency_ms);
    append_number(text, "dropped_frames=", status.dropped_frames);
    append_number(text, "reconnected_sessions=", status.reconnected_sessions);
    for (const std::string& device : status.host_devices) {
        append_line(text, "host_device=", device);
    }
    for (const std::string& device : status.viewer_devices) {
        append_line(text, "viewer_device=", device);
    }
    return text;
}

void FrameRouter::handle_status_request(const SessionPtr& session, const protocol::Bytes& payload) {
    ClientSession& s = *session;
    const StatusRequest request = parse_status_request(protocol::as_text(payload));
    // The plain-token form applies only when none of the three proof fields appears. Any one of
    // them, even empty, takes the proof path, where a missing part fails verification.
    const bool legacy_form = !request.has_auth_nonce && !request.has_token_proof &&
                             !request.has_auth_timestamp_ms && request.auth_timestamp_ms == 0;
    bool accepted = false;
    if (legacy_form) {
        // An empty configured token refuses every plain-token request. The comparison runs in
        // constant time.
        accepted =
            !options_.token.empty() && protocol::constant_time_equal(request.token, options_.token);
    } else if (verify_status_token_proof(request, options_.token)) {
        // A valid proof counts only if the replay cache records this nonce and timestamp under
        // "status" now. A repeated proof gets a different result and is refused.
        accepted = session_tables_.proof_replay_cache->check_and_record(
                       "status", request.auth_nonce, request.auth_timestamp_ms) ==
                   auth::ProofReplayResult::accepted;
    }
    if (!accepted) {
        // Which check failed stays the relay_'s secret.
        boundary_.reject_registration(s, "auth_failed");
        return;
    }

    // The snapshot's locks are released before the send gate is taken for the write.
    const std::string answer = build_status_response(collect_status_snapshot());
    try {
        // The answer goes out directly on the socket under the send gate rather than through the
        // connection writer. A failed send is only logged and is not rethrown.
        protocol::RelaySendGateGuard gate = protocol::RelaySendGateGuard::lock(s.send_gate);
        net::send_secured_frame(s.socket, protocol::MessageType::status_response,
                                protocol::as_bytes(answer), options_.relay_send_timeout_ms,
                                s.send_security);
    } catch (const std::exception& error) {
        log_.log_error("status response failed: " + escape_log_text(error.what()));
    }
}

void record_video_frame_statistics(RoutingTables& routing_tables, RelayCounters& counters,
                                   const ClientSession& host,
                                   const protocol::VideoFrameView& frame_view) {
    if (!frame_view.has_metadata) {
        return;
    }
    counters.latest_frame_width.store(frame_view.width);
    counters.latest_frame_height.store(frame_view.height);
    if (frame_view.capture_timestamp_ms != 0) {
        const std::int64_t now = protocol::unix_time_ms();
        // A clock at or below zero counts as 0. A capture time ahead of the clock stores 0 latency
        // instead of wrapping: now 1000 and capture 1200 store 0.
        const std::uint64_t now_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
        counters.latest_frame_latency_ms.store(now_ms >= frame_view.capture_timestamp_ms
                                                   ? now_ms - frame_view.capture_timestamp_ms
                                                   : 0);
    }
    std::lock_guard lock(routing_tables.frame_statistics_mutex);
    FrameSequence& last = routing_tables.last_frame_sequences[host.device_id];
    // A new session of the same device restarts tracking, so the jump from the old session's last
    // sequence to the new one's first is not counted as drops.
    if (last.host_session_id != host.session_id) {
        last.host_session_id = host.session_id;
        last.last_sequence = 0;
    }
    // A last_sequence of 0 means none seen yet. With last 10 and now 14, 3 drops are added. A
    // repeated or lower sequence adds nothing but still becomes the new last.
    if (last.last_sequence != 0 && frame_view.sequence > last.last_sequence &&
        frame_view.sequence - last.last_sequence > 1) {
        counters.dropped_frames.fetch_add(frame_view.sequence - last.last_sequence - 1);
    }
    last.last_sequence = frame_view.sequence;
}

void forget_frame_sequence_of(RoutingTables& routing_tables, const ClientSession& host) {
    std::lock_guard lock(routing_tables.frame_statistics_mutex);
    auto sequence = routing_tables.last_frame_sequences.find(host.device_id);
    // Only the entry owned by this host session is erased, so a newer session of the same device
    // keeps its tracking.
    if (sequence != routing_tables.last_frame_sequences.end() &&
        sequence->second.host_session_id == host.session_id) {
        routing_tables.last_frame_sequences.erase(sequence);
    }
}

}  // namespace brenmarlow::server
