/*
 * Checks a ServerOptions before a relay starts and throws std::invalid_argument, through `refuse`,
 * for the first rule it finds broken. validate_server_options checks tokens, transport encryption,
 * exposure of the listener, discovery and the positive limits, in that order. It then checks the
 * control-bundle settings as a group, and checks the lease keys only when leases are required. The
 * helpers in the anonymous namespace are pure character checks on strings and change no state.
 */
#include "server/option_validation.h"

#include <stdexcept>
#include <string>

namespace brenmarlow::server {
namespace {

// [[noreturn]] lets callers treat a call as the end of the path, with no return statement after
// it.
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Exactly 64 characters from 0-9 and a-f. Uppercase hex such as "AB" fails.
bool is_control_bundle_token(std::string_view token) {
    if (token.size() != 64) {
        return false;
    }
    for (const char c : token) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

// Expects the 8-4-4-4-12 layout in lowercase hex, with dashes at positions 8, 13, 18 and 23.
bool is_canonical_uuid_v4(std::string_view id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!is_lower_hex(c)) {
            return false;
        }
    }
    // Position 14 is the version character and must be '4'. Position 19 must be 8, 9, a or b, so
    // "…-4abc-9def-…" passes and "…-4abc-cdef-…" does not.
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

bool is_key_id(std::string_view kid) {
    // Key ids are 1 to 128 characters long, drawn from letters, digits and "-._~".
    if (kid.empty() || kid.size() > 128) {
        return false;
    }
    for (const char c : kid) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && c != '-' && c != '.' && c != '_' && c != '~') {
            return false;
        }
    }
    return true;
}

// The control-bundle settings are all or nothing. Setting any one of them, including a nonzero TTL
// alone, makes the endpoint, token and token file all mandatory.
void validate_control_bundle(const ServerOptions& options) {
    const bool has_endpoint = options.control_bundle_endpoint.has_value();
    const bool has_token = !options.control_bundle_download_token.empty();
    const bool has_token_file = !options.control_bundle_download_token_file.empty();
    if (!has_endpoint && !has_token && !has_token_file &&
        options.control_bundle_download_ttl_seconds == 0) {
        return;
    }
    if (!has_endpoint || !has_token || !has_token_file) {
        refuse("Control bundle download endpoint and token file must be configured together.");
    }
    // The token's value is checked, not just its presence, so a token loaded with the wrong form
    // is refused here.
    if (!is_control_bundle_token(options.control_bundle_download_token)) {
        refuse("Control bundle download token must contain exactly 64 lowercase hex characters.");
    }
    const protocol::Endpoint& endpoint = *options.control_bundle_endpoint;
    if (is_unspecified_host(endpoint.host)) {
        refuse("control_bundle_endpoint must be a reachable, non-wildcard endpoint.");
    }
    // A listen port of 0 skips the comparison. Otherwise the endpoint's port must equal the listen
    // port.
    if (options.listen.port != 0 && endpoint.port != options.listen.port) {
        refuse("control_bundle_endpoint must use the same TCP port as listen.");
    }
    // Both halves are needed: encryption switched on and a non-empty secret.
    if (options.transport_encryption == net::TransportEncryptionMode::disabled ||
        options.transport_secret.empty()) {
        refuse("Control bundle download requires transport encryption and a transport secret.");
    }
}

void validate_leases(const ServerOptions& options) {
    if (!is_canonical_uuid_v4(options.relay_instance_id)) {
        refuse("relay_instance_id must be a canonical lowercase UUIDv4 when leases are required.");
    }
    const AuthorizationKeySet& keys = options.authorization_keys;
    // Both key ids must be well formed and different from each other. Each key's first byte must
    // be 0x04, the prefix of an uncompressed elliptic-curve point.
    if (!is_key_id(keys.current.kid) || !is_key_id(keys.next.kid) ||
        keys.current.kid == keys.next.kid || keys.current.public_key[0] != 0x04 ||
        keys.next.public_key[0] != 0x04) {
        refuse(
            "current and next authorization keys must be distinct complete P-256 keys when "
            "leases are required.");
    }
}

}  // namespace

bool is_unspecified_host(std::string_view host) {
    // The empty string counts as unspecified, just like the wildcard forms.
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

// The rules run in a fixed order and the first failure throws, so an options set that breaks
// several rules reports only the earliest of them.
void validate_server_options(const ServerOptions& options) {
    if (options.token.empty()) {
        refuse("token cannot be empty.");
    }
    // A tokens file was named but produced no device tokens.
    if (!options.device_tokens_file.empty() && options.device_tokens.empty()) {
        refuse("device_tokens_file cannot be empty.");
    }
    for (const auto& [device_id, token] : options.device_tokens) {
        if (device_id.empty()) {
            refuse("device_tokens cannot contain an empty device id.");
        }
        if (token.empty()) {
            refuse("device_tokens cannot contain an empty token.");
        }
    }
    if (options.transport_encryption != net::TransportEncryptionMode::disabled &&
        options.transport_secret.empty()) {
        refuse("transport_secret cannot be empty when transport_encryption is enabled.");
    }
    // Loopback listeners are exempt from both the default-token rule and the public-relay
    // acknowledgement.
    const bool loopback_listener = is_loopback_host(options.listen.host);
    if (options.token == default_relay_token && !loopback_listener) {
        refuse(
            "The default qx-pebble is only allowed for loopback listeners. Set a non-default "
            "--token before using a non-loopback listen address.");
    }
    if (!loopback_listener && !options.allow_unsafe_public_relay) {
        refuse(
            "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
            "acknowledgement. Use a trusted network, VPN, or TLS tunnel before exposing "
            "Brenmarlow publicly.");
    }
    // With no advertise endpoint, the listen endpoint is the one discovery would announce.
    const protocol::Endpoint& advertised = options.advertise ? *options.advertise : options.listen;
    if (options.discovery_enabled && is_unspecified_host(advertised.host)) {
        refuse(
            "LAN discovery requires a non-wildcard advertise endpoint. Pass --advertise "
            "<reachable-host:port> or disable discovery with --no-discovery.");
    }
    // Zero is the only value rejected here. Each of these time-outs must be nonzero.
    if (options.first_frame_timeout_ms == 0 || options.idle_timeout_ms == 0 ||
        options.heartbeat_ttl_ms == 0 || options.relay_send_timeout_ms == 0) {
        refuse("Server timeout values must be positive.");
    }
    if (options.max_sessions == 0) {
        refuse("max_sessions must be positive.");
    }
    if (options.max_pending_first_frames == 0) {
        refuse("max_pending_first_frames must be positive.");
    }
    if (options.max_connection_workers == 0) {
        refuse("max_connection_workers must be positive.");
    }
    if (options.max_active_file_transfers_per_viewer == 0) {
        refuse("max_active_file_transfers_per_viewer must be positive.");
    }
    if (options.file_transfer_route_idle_timeout_ms == 0) {
        refuse("file_transfer_route_idle_timeout_ms must be positive.");
    }
    // The byte cap is checked only when a log file is configured.
    if (!options.log_file.empty() && options.log_max_bytes == 0) {
        refuse("log_max_bytes must be positive when log_file is configured.");
    }
    // The control-bundle group is checked whether or not leases are required.
    validate_control_bundle(options);
    if (options.lease_required) {
        // The instance id and key rules apply only in lease mode.
        validate_leases(options);
    }
}

}  // namespace brenmarlow::server
