#pragma once
// Every setting of BrenmarlowServer with its default, the command-line parser and the value
// parsers shared with the configuration file. Pure functions apart from what the injected
// ServerOptionSources do; safe from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/authorization/lease_checks.h"
#include "protocol/endpoint.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::server {

using protocol::default_relay_token;
inline constexpr std::size_t p256_public_key_bytes = 65;

using P256PublicKey = std::array<std::uint8_t, p256_public_key_bytes>;
using DeviceTokenMap = std::unordered_map<std::string, std::string>;  // device id -> token

// The relay authorization keys that signed leases may name: the current one and its successor.
using AuthorizationKey = authorization::AuthorizationKey;
using AuthorizationKeySet = authorization::AuthorizationKeySet;

// The fields of ServerOptions, in their documented order; ServerOptions adds the secret wiping.
struct ServerOptionFields {
    protocol::Endpoint listen{"0.0.0.0", 38580};
    protocol::Endpoint discovery_listen{"0.0.0.0", 38581};
    std::optional<protocol::Endpoint> advertise;
    bool discovery_enabled = true;
    bool allow_unsafe_public_relay = false;
    bool run_as_service = false;
    std::uint32_t first_frame_timeout_ms = 5000;
    std::uint32_t idle_timeout_ms = 15000;
    std::uint32_t heartbeat_ttl_ms = 30000;
    std::uint32_t relay_send_timeout_ms = 5000;
    std::uint64_t max_sessions = 128;
    std::uint64_t max_pending_first_frames = 64;
    std::uint64_t max_connection_workers = 256;
    std::uint64_t max_active_file_transfers_per_viewer = 32;
    std::uint32_t file_transfer_route_idle_timeout_ms = 300000;
    std::string log_file;
    std::uint64_t log_max_bytes = 10485760;
    std::uint64_t log_retained_files = 5;
    std::string token{default_relay_token};
    std::string token_file;
    std::string device_tokens_file;
    DeviceTokenMap device_tokens;
    bool lease_required = false;
    std::string relay_instance_id;
    AuthorizationKeySet authorization_keys;
    net::TransportEncryptionMode transport_encryption = net::TransportEncryptionMode::disabled;
    std::string transport_secret;
    std::string transport_secret_file;
    std::optional<protocol::Endpoint> control_bundle_endpoint;
    std::string control_bundle_download_token;
    std::string control_bundle_download_token_file;
    std::uint32_t control_bundle_download_ttl_seconds = 0;
    std::string config_path;
    std::string service_name = "BrenmarlowServer";
};

// A copyable, movable value like its fields, except that the secrets (token, device tokens,
// transport secret, control-bundle download token) are overwritten before their memory is
// released: on destruction, before assignment, and in the source of a move.
struct ServerOptions : ServerOptionFields {
    ServerOptions() = default;
    ServerOptions(const ServerOptions& other) = default;
    ServerOptions(ServerOptions&& other);
    ServerOptions& operator=(const ServerOptions& other);
    ServerOptions& operator=(ServerOptions&& other);
    ~ServerOptions();

    void wipe_secrets() noexcept;
};

// What parse_server_options reads besides the command line. Every member must be set.
struct ServerOptionSources {
    // The configuration file, applied over the defaults.
    std::function<ServerOptions(const std::string& path)> load_config;
    // A secret file's trimmed content; label is "token_file" or "transport_secret_file".
    std::function<std::string(const std::string& path, const std::string& label)> read_secret_file;
    std::function<DeviceTokenMap(const std::string& path)> read_device_tokens_file;
    // The control-bundle environment override.
    std::function<void(ServerOptions& options)> apply_environment;
    // Throws std::invalid_argument with the first rule that the options break.
    std::function<void(const ServerOptions& options)> validate;
};

// Configuration file first, then argv[1..] in order, then the environment, then validation.
// Throws std::invalid_argument for argument, value and validation errors and whatever the
// sources throw for files and the environment. A secret given directly on the command line is
// accepted, and one line per such option saying why the file form is safer is appended to
// `warnings` for the caller to print.
ServerOptions parse_server_options(int argc, const char* const* argv,
                                   const ServerOptionSources& sources,
                                   std::vector<std::string>& warnings);

// argv[index + 1], advancing index; option + " requires a value" when it is missing or empty.
std::string require_option_value(int& index, int argc, const char* const* argv,
                                 std::string_view option);

// `name` is the option ("--max-sessions") or the configuration key ("max_sessions") and is
// named in the refusal.
bool parse_bool_setting(std::string_view name, std::string_view value);
P256PublicKey parse_p256_key_setting(std::string_view name, std::string_view value);
net::TransportEncryptionMode parse_transport_encryption_setting(std::string_view name,
                                                                std::string_view value);
std::uint32_t parse_positive_u32_setting(std::string_view name, std::string_view value);
std::uint64_t parse_positive_u64_setting(std::string_view name, std::string_view value);

// Like protocol::parse_endpoint, but port 0 (an ephemeral port) is accepted.
protocol::Endpoint parse_listen_endpoint(std::string_view text);

using protocol::is_loopback_host;

// Printed by the entry after an argument error.
inline constexpr std::string_view server_usage_text =
    "Usage: BrenmarlowServer [--listen host:port] [--token token|--token-file path] "
    "[--device-tokens-file path] [--no-discovery] [--discovery-listen host:port] "
    "[--advertise host:port] [--allow-unsafe-public-relay] [--lease-required "
    "--relay-instance-id uuid --authorization-current-kid kid "
    "--authorization-current-public-key b64url --authorization-next-kid kid "
    "--authorization-next-public-key b64url] [--first-frame-timeout-ms ms] "
    "[--idle-timeout-ms ms] [--relay-send-timeout-ms ms] [--heartbeat-ttl-ms ms] "
    "[--max-sessions count] [--max-pending-first-frames count] [--max-connection-workers count] "
    "[--max-active-file-transfers-per-viewer count] [--file-transfer-route-idle-timeout-ms ms] "
    "[--transport-encryption disabled|optional|required] "
    "[--transport-secret secret|--transport-secret-file path] [--log-file path] "
    "[--log-max-bytes bytes] [--log-retained-files count] [--config path] [--service] "
    "[--service-name name]\n";

}  // namespace brenmarlow::server
