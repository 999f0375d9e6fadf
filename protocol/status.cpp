/*
 * Builds signed status requests and reads the relay's status answer. The one-argument
 * encode_status_request draws a random nonce and reads the clock, then hands both to the explicit
 * overload, which signs status_v2_signing_text with HMAC-SHA256 keyed by the token. With an empty
 * token, both overloads return the bare "token=" line and sign nothing. decode_status_response
 * looks up every key with find_field: required counters must parse, and optional ones fall back to
 * 0.
 */
#include "protocol/status.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/crypto/crypto.h"
#include "protocol/frame.h"
#include "protocol/support.h"

namespace brenmarlow::protocol {
namespace {

// Keys carry their '='; the field name in a refusal is the key without it.
std::uint64_t read_required(std::string_view payload, std::string_view key) {
    // The field name is the key with its trailing '=' cut off, so "hosts=" is reported as "hosts";
    // every key passed here must end in '='.
    return parse_status_uint(find_field(payload, key), key.substr(0, key.size() - 1));
}

// An empty view from find_field, which includes a key written with no value, gives 0 without
// parsing; only a non-empty value can be refused.
std::uint64_t read_optional(std::string_view payload, std::string_view key) {
    const std::string_view value = find_field(payload, key);
    return value.empty() ? 0 : parse_status_uint(value, key.substr(0, key.size() - 1));
}

}  // namespace

// The relay rebuilds these bytes from the received values, so the layout must match exactly: every
// line ends in '\n', including the last, and the timestamp is plain decimal, so 5 is written as
// "auth_timestamp_ms=5\n".
std::string status_v2_signing_text(std::string_view auth_nonce, std::uint64_t auth_timestamp_ms) {
    std::string text = "brenmarlow.status.v2\nauth_nonce=";
    text += auth_nonce;
    text += "\nauth_timestamp_ms=";
    text += std::to_string(auth_timestamp_ms);
    text += '\n';
    return text;
}

std::string encode_status_request(std::string_view token) {
    if (token.empty()) {
        return "token=\n";
    }
    const std::string nonce = random_hex_nonce();
    // unix_time_ms is signed; a clock set before 1970 gives 0 here instead of wrapping to a huge
    // unsigned value.
    const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_time_ms(), 0));
    return encode_status_request(token, nonce, now_ms);
}

std::string encode_status_request(std::string_view token, std::string_view auth_nonce,
                                  std::uint64_t auth_timestamp_ms) {
    // This overload is public, so the empty-token case is checked again here.
    if (token.empty()) {
        return "token=\n";
    }
    if (auth_nonce.empty()) {
        throw std::invalid_argument("Status request auth nonce cannot be empty.");
    }
    // The token itself never goes on the wire; the nonce and timestamp are written below so that
    // the relay can rebuild the same text and compare proofs.
    const std::string proof = hmac_sha256_hex(
        as_bytes(token), as_bytes(status_v2_signing_text(auth_nonce, auth_timestamp_ms)));
    std::string payload = "auth_nonce=";
    payload += auth_nonce;
    payload += "\nauth_timestamp_ms=";
    payload += std::to_string(auth_timestamp_ms);
    payload += "\ntoken_proof=";
    payload += proof;
    payload += '\n';
    return payload;
}

ServerStatus decode_status_response(std::string_view payload) {
    ServerStatus result;
    // The status text is copied as found and not validated.
    result.status = std::string(find_field(payload, "status="));
    result.uptime_ms = read_required(payload, "uptime_ms=");
    result.hosts = read_required(payload, "hosts=");
    result.viewers = read_required(payload, "viewers=");
    result.active_connections = read_required(payload, "active_connections=");
    result.relayed_frames = read_required(payload, "relayed_frames=");
    result.relayed_inputs = read_required(payload, "relayed_inputs=");
    result.relayed_clipboards = read_required(payload, "relayed_clipboards=");
    result.relayed_file_messages = read_required(payload, "relayed_file_messages=");
    result.relayed_frame_bytes = read_required(payload, "relayed_frame_bytes=");
    result.relayed_input_bytes = read_required(payload, "relayed_input_bytes=");
    result.relayed_clipboard_bytes = read_required(payload, "relayed_clipboard_bytes=");
    result.relayed_file_bytes = read_required(payload, "relayed_file_bytes=");
    result.rejected_registrations = read_required(payload, "rejected_registrations=");
    // These five counters may be absent and then stay 0.
    result.latest_frame_width = read_optional(payload, "latest_frame_width=");
    result.latest_frame_height = read_optional(payload, "latest_frame_height=");
    result.latest_frame_latency_ms = read_optional(payload, "latest_frame_latency_ms=");
    result.dropped_frames = read_optional(payload, "dropped_frames=");
    result.reconnected_sessions = read_optional(payload, "reconnected_sessions=");
    // Device lines may repeat, one per device, so all occurrences are collected in order.
    result.host_devices = find_all_fields(payload, "host_device=");
    result.viewer_devices = find_all_fields(payload, "viewer_device=");
    return result;
}

}  // namespace brenmarlow::protocol
