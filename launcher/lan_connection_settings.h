#pragma once
// The launcher's LAN relay folder with its token and transport secret files, and the connection
// settings every LAN or relay operation checks before it starts anything. The LAN relay always
// runs with transport encryption required: whenever its token is in effect, the local probe
// uses its transport secret too. Also the small readiness rules of the local relay child.
// UI thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/client_launch_config.h"
#include "launcher/lan_address.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_records.h"

namespace brenmarlow::launcher {

std::filesystem::path lan_wall_directory(const LauncherContext& context);
std::filesystem::path lan_agent_directory(const LauncherContext& context);
std::filesystem::path lan_server_token_path(const LauncherContext& context);
std::filesystem::path lan_transport_secret_path(const LauncherContext& context);
std::filesystem::path server_process_log_path(const LauncherContext& context);

// "brenmarlow-lan-" + 32 hex digits; "Could not generate LAN server token." on failure.
std::string generate_lan_server_token();
// The token in effect, created when the file has none (missing, empty, the built-in default or
// more than one line); a valid token, the relay's longer ones included, is never rewritten.
std::string ensure_lan_server_token(const LauncherContext& context);
// The same for the transport secret beside it (64 hex digits when created).
std::string ensure_lan_transport_secret(const LauncherContext& context);

// The path names the LAN relay token file (compared lexically, case-sensitively).
bool is_lan_server_token_file(const LauncherContext& context, const std::filesystem::path& path);

// One line of the relay child's output for error messages: white space runs collapsed, at
// most 1024 characters; empty when missing or not UTF-8.
std::u16string read_server_process_output(const LauncherContext& context);

// "<LAN IPv4>:38580".
std::u16string lan_advertise_endpoint(const InterfaceLister& list_interfaces,
                                      const LauncherLog& log, LanAddressPurpose purpose);

// Empty and "disabled" are disabled; std::invalid_argument "Transport encryption must be
// disabled, optional, or required." otherwise.
TransportEncryptionMode parse_transport_encryption(std::string_view text);
// "disabled", "optional", "required"; std::invalid_argument "Unknown transport encryption mode."
using net::transport_encryption_name;

// A typed path relative to the configuration file's folder, lexically normal; an empty or
// absolute path unchanged.
std::filesystem::path resolve_config_relative_path(std::u16string_view config_path_field,
                                                   std::u16string_view path);

// The texts of the window's connection fields.
struct ConnectionFieldTexts {
    std::u16string config_path;
    std::u16string server;
    std::u16string token_file;
    std::u16string transport_secret_file;
};

// Where the LAN address comes from and where its choice is logged.
struct LanAddressSource {
    InterfaceLister list_interfaces;
    LauncherLog log;
};
LanAddressSource system_lan_address_source(const LauncherContext& context);

// Checks the fields and returns the settings of one operation; throws with the operator's
// sentence. Writes nothing but the LAN relay's token and secret files, and only when they hold
// no valid value. Paths in the result are absolute.
LauncherConnectionSettings validate_connection_settings(const ConnectionFieldTexts& fields,
                                                        const LauncherContext& context,
                                                        const LanAddressSource& address_source,
                                                        LanAddressPurpose purpose);

ListenerOwnership classify_listener_owners(const std::vector<std::uint32_t>& owner_pids,
                                           std::uint32_t expected_pid);
bool is_same_running_process(ProcessWaitState state, std::uint32_t expected_pid,
                             std::uint32_t current_pid);
LanServerStartupPolicy lan_server_startup_policy(LanOperation operation);
std::string lan_operation_name(std::int32_t operation);

}  // namespace brenmarlow::launcher
