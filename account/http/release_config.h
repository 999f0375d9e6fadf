#pragma once
// The constants that pin one release to its online services (account service origin, central
// relay endpoint and instance, the envelope and relay authorization public keys, minimum
// protocol versions), checked at start-up. The compiled values can be replaced by a root-owned
// settings file so that a deployment (or a test) points the programs at its own service.
//
// Built once on the start-up thread and shared read-only afterwards; every function here is
// reentrant.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/http/envelope.h"

namespace brenmarlow::account {

inline constexpr std::string_view default_release_config_path = "/etc/brenmarlow/release.conf";
inline constexpr std::string_view release_config_path_variable = "BRENMARLOW_RELEASE_CONFIG";
inline constexpr std::size_t release_config_file_limit_bytes = 65536;

// One pinned relay authorization public key.
struct AuthorizationKey {
    std::string key_id;  // key id rule
    Bytes public_key;    // 65 bytes, uncompressed P-256 SEC1

    bool operator==(const AuthorizationKey&) const = default;
};

struct ReleaseConfig {
    std::string account_api_origin;         // "https://host", canonical
    std::string central_relay_endpoint;     // "host:port"
    std::string central_relay_instance_id;  // canonical lower-case UUIDv4
    HttpEnvelopeKey current_http_envelope_key;
    HttpEnvelopeKey next_http_envelope_key;
    AuthorizationKey current_authorization_key;
    AuthorizationKey next_authorization_key;
    std::array<std::uint32_t, 3> minimum_protocol_versions{1, 1, 1};
    bool allow_loopback = false;  // loopback hosts for the account origin and the relay
    // Absolute path of a PEM file whose certificates the account transport trusts instead of
    // the system store; empty: the system store.
    std::string account_api_ca_file;

    bool operator==(const ReleaseConfig&) const = default;
};

// The compiled-in values (release_values/), not yet validated.
ReleaseConfig compiled_release_config();

// Checks every field in a fixed order and returns the validated configuration;
// std::invalid_argument with the first defect.
ReleaseConfig validate_release_config(ReleaseConfig config);
// `name` ("Current" or "Next") starts the error text.
void validate_http_envelope_key(const HttpEnvelopeKey& key, std::string_view name);
void validate_authorization_key(const AuthorizationKey& key, std::string_view name);

// The settings-file text applied over `base`: key=value lines, "#" comments. Keys:
// account_api_origin, account_api_ca_file (relative to the file's folder), central_relay_endpoint,
// central_relay_instance_id, {current,next}_http_envelope_key_id, {current,next}_http_envelope_key
// (base64url of the PEM text), {current,next}_authorization_key_id,
// {current,next}_authorization_key (base64url of the 65-byte point), allow_loopback (true or
// false). An unknown or repeated key, a line without "=" or an undecodable value throws
// std::invalid_argument naming `path`.
ReleaseConfig apply_release_settings(ReleaseConfig base, std::string_view text,
                                     std::string_view path);

// Empty when the file's metadata is acceptable for a settings file that decides which service
// and keys are trusted: a regular file, owned by root or `running_uid`, not writable by group or
// others; else the defect as a sentence.
std::string release_config_file_defect(const struct stat& status, uid_t running_uid);

// Reads and checks the settings file. A missing file gives nullopt unless `must_exist`; every
// other failure throws (std::runtime_error or std::invalid_argument) naming the path.
std::optional<std::string> read_release_config_file(const std::string& path, bool must_exist);

// The compiled values overlaid by the settings file at `path` when it exists (it must when
// `must_exist`), then validated. Errors after the file was read name its path.
ReleaseConfig load_release_config(const std::string& path, bool must_exist);

// The release's identity as text: one JSON object, members in a fixed order (origin, relay
// endpoint and instance, the four keys with their ids, PEM texts as they are and points as
// base64url, the minimum protocol versions, allow_loopback), ended by LF. The CA file is left out:
// which certificates a PC trusts is its own choice, not part of the release. Throws
// std::invalid_argument for a text that is not UTF-8 (a validated configuration has none).
std::string describe_release_config(const ReleaseConfig& config);
// The lowercase hex SHA-256 of describe_release_config: equal for two configurations exactly when
// they reach the same service with the same keys.
std::string release_config_sha256(const ReleaseConfig& config);

// load_release_config of the file BRENMARLOW_RELEASE_CONFIG names (which must exist) or, when
// that variable is unset or empty, of /etc/brenmarlow/release.conf if it exists.
ReleaseConfig build_release_config();

}  // namespace brenmarlow::account
