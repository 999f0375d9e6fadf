#pragma once
// The plain records the launcher passes around: what profiles and client configuration files
// hold, the relay plans and connection settings derived from the window's controls, the child
// launch settings and the agent package's files. Every record is a value: a default-made one
// holds the documented defaults, copies are deep. Records that carry a relay token or transport
// secret overwrite it whenever they let go of it (destruction, assignment, being moved from).
// 8-bit texts are UTF-8; wide texts (what the window's controls show) are UTF-16.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/data_directories/account_data_directories.h"
#include "protocol/endpoint.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::launcher {

using TransportEncryptionMode = net::TransportEncryptionMode;
using AccountDataPaths = account::AccountDataDirectories;

inline constexpr std::uint16_t lan_relay_port = protocol::default_relay_port;

// The operator's saved launcher settings. No secret lives here: only the paths of the files that
// hold them.
struct LauncherProfile {
    std::string config_path;
    std::string server;
    std::string token_file;
    std::string transport_encryption = "disabled";
    std::string transport_secret_file;
    std::string device_id;
    std::string device_token_file;
    std::string target_id;
    std::string allowed_viewers;  // comma-separated ids
    std::string input_grantees;   // comma-separated ids
    std::string input_request_policy;
    bool remote_input_enabled = true;
    std::string capture_backend;
    std::string stream_backend;
    std::string video_codec;
    std::int32_t capture_fps = 0;
    std::string video_quality;  // a VideoQualityPreset key
    std::string screen_wall_layout;
    std::int32_t screen_wall_page = 1;  // 1-based
    std::string screen_wall_search;
    std::string receive_dir;
    std::string send_file_path;
};

struct VideoQualityPreset {
    std::string key;
    std::u16string label;
    std::int32_t jpeg_quality = 0;
    std::int32_t video_bitrate_kbps = 0;
};

// The content of a client configuration file ("client.public.conf").
struct ClientLaunchConfig {
    std::string server;  // "host:port"
    std::string token_file;
    std::string device_token_file;
    std::string transport_encryption = "disabled";
    std::string transport_secret_file;
    bool prefer_lan = false;
    std::string device_id;
    std::int32_t reconnect_attempts = 0;
    std::int32_t reconnect_delay_ms = 1000;
    std::int32_t reconnect_max_delay_ms = 5000;
    bool keep_awake = true;
    std::string receive_dir;
    std::string stream_backend;
    std::int32_t capture_fps = 0;
    std::int32_t jpeg_quality = 0;
    std::string capture_backend;
    std::string video_codec;
    std::int32_t video_bitrate_kbps = 0;
    std::int32_t video_keyframe_interval_ms = 0;
    std::string input_request_policy;
};

// The relay connection written into an agent package. The two texts are file contents (token
// and transport secret), each ending in LF when not empty.
struct AgentPackageConnectionFields {
    std::string endpoint;  // "host:port"
    std::string server_token_text;
    bool uses_lan_bearer_token = true;  // false: the agent proves itself with account host leases
    bool targets_local_relay = true;    // the package points at the launcher's own LAN relay
    std::string transport_encryption = "disabled";
    std::string transport_secret_text;
    bool prefer_lan = false;
};

struct AgentPackageConnection : AgentPackageConnectionFields {
    AgentPackageConnection() = default;
    AgentPackageConnection(const AgentPackageConnection& other) = default;
    AgentPackageConnection(AgentPackageConnection&& other) noexcept;
    AgentPackageConnection& operator=(const AgentPackageConnection& other);
    AgentPackageConnection& operator=(AgentPackageConnection&& other) noexcept;
    ~AgentPackageConnection();

    void wipe_secrets() noexcept;
};

// One relay of a plan: the four settings a client configuration needs to reach it.
struct RelayEndpointPlan {
    std::string server;
    std::string token_file;
    std::string transport_encryption;
    std::string transport_secret_file;
};

// LAN first: the local relay always, the public relay when one is configured.
struct RelayConnectionPlan {
    RelayEndpointPlan local_relay;
    std::optional<RelayEndpointPlan> public_relay;
};

enum class AgentClientRole : std::int32_t { host = 0, viewer = 1 };

// The settings of one client start, read from the launcher's controls.
struct AgentClientLaunchSettings {
    AgentClientRole role = AgentClientRole::host;
    std::u16string config_path;
    std::u16string device_id;
    std::u16string target_id;
    std::u16string device_token_file;
    std::vector<std::u16string> allowed_viewers;
    std::vector<std::u16string> input_grantees;
    std::u16string input_request_policy;
    bool remote_input_enabled = true;
    std::u16string capture_backend;
    std::u16string receive_dir;
    std::u16string send_file_path;
    std::u16string stream_policy_file;
};

// The client program to start and its arguments (argv without the program itself). Arguments
// are UTF-8, as execve hands them to the child.
struct ClientLaunchPlan {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
};

// One relay to probe or connect to.
struct ScreenWallServerProbeRequestFields {
    protocol::Endpoint endpoint{"127.0.0.1", lan_relay_port};
    std::string token;
    TransportEncryptionMode transport_encryption = TransportEncryptionMode::disabled;
    std::string transport_secret;
};

struct ScreenWallServerProbeRequest : ScreenWallServerProbeRequestFields {
    ScreenWallServerProbeRequest() = default;
    ScreenWallServerProbeRequest(const ScreenWallServerProbeRequest& other) = default;
    ScreenWallServerProbeRequest(ScreenWallServerProbeRequest&& other) noexcept;
    ScreenWallServerProbeRequest& operator=(const ScreenWallServerProbeRequest& other);
    ScreenWallServerProbeRequest& operator=(ScreenWallServerProbeRequest&& other) noexcept;
    ~ScreenWallServerProbeRequest();

    void wipe_secrets() noexcept;
};

// The checked connection settings of one LAN or relay operation; computed afresh each time.
struct LauncherConnectionSettings {
    std::u16string lan_advertise_endpoint;  // "<LAN IPv4>:38580"
    std::filesystem::path token_file;
    std::filesystem::path transport_secret_file;  // empty unless encryption is required
    ScreenWallServerProbeRequest local_probe;     // always 127.0.0.1:38580
    std::optional<ScreenWallServerProbeRequest> public_probe;
    bool uses_lan_relay_token = false;
};

// The operations that need a ready local relay.
enum class LanOperation : std::int32_t {
    manual_refresh = 0,
    automatic_restore = 1,
    fullscreen_monitor_launch = 2,
    agent_setup_generation = 3,
};

struct LanServerStartupPolicy {
    std::u16string probe_address = u"127.0.0.1";
    bool require_listener_owner_match = true;
    bool require_status_round_trip = true;
};

// A child process as a non-blocking wait sees it.
enum class ProcessWaitState : std::int32_t { none = 0, running = 1, exited = 2, wait_failed = 3 };

enum class ListenerOwnershipKind : std::int32_t { none = 0, expected = 1, foreign = 2 };

// Who listens on the relay port; foreign_pid is 0 unless kind is foreign.
struct ListenerOwnership {
    ListenerOwnershipKind kind = ListenerOwnershipKind::none;
    std::uint32_t foreign_pid = 0;
};

}  // namespace brenmarlow::launcher
