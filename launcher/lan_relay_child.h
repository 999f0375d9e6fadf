#pragma once
// The launcher's own LAN relay: a BrenmarlowServer child listening on all interfaces at port
// 38580 under the LAN token, proven ready before any LAN operation (still the same live child,
// the only owner of the listener, answering an authenticated status request), reused while the
// settings it was started with hold, stopped when the proof fails. A relay someone else runs on
// the port is reused only when its answer comes encrypted under the current transport secret.
//
// Threading: the launcher window's thread; the readiness proof blocks it for at most the
// readiness deadline plus the stop wait.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/owned_processes.h"
#include "protocol/status.h"

namespace brenmarlow::launcher {

inline constexpr std::string_view lan_probe_address = "127.0.0.1";
inline constexpr std::uint32_t lan_status_answer_limit_bytes = 4194304;
// A whole wall through the LAN relay: 100 hosts and 100 tiles, each with its cursor channel,
// plus fullscreen viewers, with room to spare over the relay's defaults.
inline constexpr std::uint32_t lan_relay_max_sessions = 512;
inline constexpr std::uint32_t lan_relay_max_connection_workers = 1024;
// A wall's 400 connections may all wait for their first frame at once while the console's
// machine is busy; the relay's default of 64 turned the rest away.
inline constexpr std::uint32_t lan_relay_max_pending_first_frames = 512;
// Stands for a port owner whose process we may not read (another user's).
inline constexpr std::uint32_t unknown_owner_pid = 0xFFFFFFFFU;

// The six "|"-joined parts that tell whether a running child still matches the settings;
// secrets enter only as SHA-256 digests.
std::string lan_relay_connection_key(const LauncherConnectionSettings& settings);
std::vector<std::string> lan_server_arguments(const LauncherConnectionSettings& settings);
std::filesystem::path lan_server_program(const LauncherContext& context);

// True when a ready LAN relay exists; false when the operation goes on over the public relay
// (the reason is stored in `error_text` when given); throws when neither is possible.
bool ensure_lan_server_for_operation(LauncherChildren& children,
                                     const LauncherConnectionSettings& settings,
                                     LanOperation operation, std::string* error_text = nullptr);
void ensure_lan_server_ready(LauncherChildren& children, const LauncherConnectionSettings& settings,
                             LanOperation operation);
void start_lan_server(LauncherChildren& children, const LauncherConnectionSettings& settings);
// True when no child remains; false when its exit was not confirmed (the handle is kept).
bool stop_lan_server(LauncherChildren& children, std::string_view reason);
void wait_lan_server_ready(LauncherChildren& children, std::string_view address, std::uint16_t port,
                           const ScreenWallServerProbeRequest& probe);
bool reuse_external_lan_server(LauncherChildren& children, std::string_view address,
                               std::uint16_t port, const ScreenWallServerProbeRequest& probe);

// One status round trip; each of connect, send and receive gets at most `step_timeout` and
// none runs past `deadline`. Returns the answer whose status is "ok", else throws.
protocol::ServerStatus probe_lan_server_status(
    const std::string& host, std::uint16_t port, const ScreenWallServerProbeRequest& probe,
    std::chrono::milliseconds step_timeout,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

bool recheck_lan_server_process(const platform::OwnedChild& child, std::uint32_t expected_pid,
                                std::string_view phase);

// The port's listeners, or every process holding the port; an unreadable owner is
// unknown_owner_pid.
std::vector<std::uint32_t> tcp_port_listeners(const LauncherChildren& children, std::uint16_t port,
                                              std::uint32_t likely_pid = 0);
std::vector<std::uint32_t> tcp_port_owners(const LauncherChildren& children, std::uint16_t port,
                                           std::uint32_t likely_pid = 0);
std::uint32_t first_other_pid(const std::vector<std::uint32_t>& ids, std::uint32_t key);
std::string owner_pid_text(std::uint32_t pid);  // "unknown" for unknown_owner_pid

}  // namespace brenmarlow::launcher
