#pragma once
// What the launcher hands to BrenmarlowClient: the client configuration file it writes (for the
// operator's own agent client and inside every agent package), the connection an agent package
// carries and the LAN-first relay plan behind it, the video quality presets, the client's
// argument vector, Windows-style quoting for command lines shown in logs, and the restart rules
// of the supervised agent client. Pure functions unless noted; refusals are
// std::invalid_argument with the sentence the operator sees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_package/generated_config_value.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_records.h"

namespace brenmarlow::launcher {

const std::vector<VideoQualityPreset>& video_quality_presets();
const VideoQualityPreset& default_video_quality_preset();                   // "balanced"
const VideoQualityPreset& find_video_quality_preset(std::string_view key);  // exact, else balanced

// "disabled" for a secret of only blanks, tabs, CR and LF (or none), else "required".
std::string transport_encryption_for_secret(std::string_view secret_text);

using agent_package::check_generated_config_value;
void check_transport_encryption_setting(std::string_view mode, std::string_view secret,
                                        std::string_view secret_name);

std::string format_client_launch_config(const ClientLaunchConfig& config);

// The agent package's "client.public.conf".
std::string build_agent_client_config(const AgentPackageConnection& connection,
                                      std::string_view video_codec, std::int32_t capture_fps,
                                      std::string_view quality_preset_key);

// Account mode: the central relay with account host leases. Legacy LAN mode: the launcher's own
// LAN relay with its bearer token and, since that relay always requires transport encryption,
// its transport secret.
AgentPackageConnection make_agent_package_connection(bool account_mode,
                                                     std::string_view account_relay_endpoint,
                                                     std::string_view legacy_lan_endpoint,
                                                     std::string_view legacy_lan_token,
                                                     std::string_view legacy_lan_transport_secret);
AgentPackageConnection agent_package_connection_from_settings(const RelayConnectionPlan& plan,
                                                              std::string_view server_token_text,
                                                              std::string_view secret_text);

// LAN first. A LAN-only plan reaches the launcher's LAN relay with its token and, encryption
// being required there, the LAN relay's transport secret file.
RelayConnectionPlan plan_relay_connection(std::string_view server, std::string_view token_file,
                                          std::string_view transport_encryption,
                                          std::string_view transport_secret_file,
                                          std::string_view local_relay_server,
                                          std::string_view local_relay_token_file,
                                          std::string_view local_relay_transport_secret_file);

bool is_legacy_lan_mode(bool account_mode);
bool is_lan_only_connection(std::string_view server, std::string_view token_file);

// The client's arguments (without the program). Paths are made absolute against the current
// folder, since the child runs in its own program folder.
std::vector<std::string> build_client_arguments(const AgentClientLaunchSettings& settings);
ClientLaunchPlan client_launch_plan(const std::filesystem::path& launcher_path,
                                    const AgentClientLaunchSettings& settings);

// Quoting that CommandLineToArgvW undoes; used where a command line is shown as text.
std::string quote_command_line_argument(std::string_view argument);
std::string join_quoted_arguments(const std::vector<std::string>& arguments);
std::string build_command_line(std::string_view executable,
                               const std::vector<std::string>& arguments);

std::int32_t agent_client_restart_delay_ms(std::int32_t consecutive_failures);
// 1 start the client, 2 collect its exit, 0 nothing to do.
std::int32_t agent_client_watchdog_action(ProcessWaitState state, bool restart_due);

// The first value of `key` in a client configuration text ("#" comments, trimmed).
std::optional<std::string> config_value(std::string_view text, std::string_view key);

// The sharing launcher started from an agent package: the profile its "client.public.conf"
// beside the executable implies; nothing in other flavors or without a readable file.
std::optional<LauncherProfile> packaged_agent_profile(const LauncherContext& context);

// Writes the client configuration file; "--config path is required." for an empty path and
// "Could not write client config." when it cannot be written.
void write_client_config(const std::filesystem::path& config_path,
                         const ClientLaunchConfig& config);

}  // namespace brenmarlow::launcher
