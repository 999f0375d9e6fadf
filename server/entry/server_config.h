#pragma once
// BrenmarlowServer's settings from outside the command line: the key=value configuration file
// named by --config, the secret files its keys name, the device-tokens file, the control-bundle
// token file and the control-bundle environment variables. Every function builds or changes
// only the options it is given, so all are safe from any thread; failures are exceptions with
// one sentence (std::invalid_argument for content, std::runtime_error for unreadable files).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/config_file.h"
#include "server/server_options.h"

namespace brenmarlow::server {

inline constexpr std::string_view control_bundle_token_file_variable =
    "BRENMARLOW_CONTROL_BUNDLE_DOWNLOAD_TOKEN_FILE";
inline constexpr std::string_view control_bundle_endpoint_variable =
    "BRENMARLOW_CONTROL_BUNDLE_ENDPOINT";
inline constexpr std::string_view control_bundle_ttl_variable =
    "BRENMARLOW_CONTROL_BUNDLE_DOWNLOAD_TTL_SECONDS";

// The defaults, then the file's keys, then the files those keys name (relative paths are
// resolved against the configuration file's folder). config_path is set to `path`.
ServerOptions load_server_config(const std::string& path);

// The defaults and the lines of `text`; names files but reads none.
ServerOptions parse_server_config_text(std::string_view text);

// One key of the configuration file; "Unknown server config key: <key>" for any other.
void apply_server_config_key(ServerOptions& options, std::string_view key, std::string_view value);

using protocol::resolve_config_relative_path;

using protocol::read_secret_file;

// "device id=token" lines with "#" comments; at least one entry, no duplicate ids. The file is
// a secret file and is refused like one (protocol::read_private_file).
DeviceTokenMap read_device_tokens_file(const std::string& path);

// The trimmed token of a regular, non-symlink file; none when the file does not exist.
std::optional<std::string> read_control_bundle_token_file(const std::string& path);

// Switches the control-bundle download off, wiping its token.
void clear_control_bundle_options(ServerOptions& options);

// The process environment's value, none when the variable is not set.
std::optional<std::string> read_environment_variable(const std::string& name);

using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// The three control-bundle variables replace every control-bundle setting when the token file
// variable is set; setting only some of them is refused.
void apply_control_bundle_environment(ServerOptions& options, const EnvironmentReader& read);
void apply_control_bundle_environment(ServerOptions& options);

// The real configuration file, secret files, environment and validation.
ServerOptionSources server_option_sources();

// parse_server_options with the real sources.
ServerOptions parse_server_options(int argc, const char* const* argv,
                                   std::vector<std::string>& warnings);

}  // namespace brenmarlow::server
