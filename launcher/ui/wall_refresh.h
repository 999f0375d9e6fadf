#pragma once
// The screen wall's driver: which agents are online and through which relay each is reached
// (the LAN relay winning over the public one), the rebuild of the 100 slots from the device list
// after every change, and the tiles it starts, keeps, re-tunes or stops. Fed by the relay probes
// (timer 41 and their results) or by the account's device list.
//
// Threading: the launcher window's thread only. The probes' workers and the tiles reach it only
// through posted messages; stopping a tile joins its thread here, so many tiles are stopped in two
// passes (signal all, then join each) to let their waits overlap.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/lan_address.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/launcher_records.h"
#include "launcher/ui/agent_route_merge.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_driver.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/status.h"

namespace brenmarlow::account {
struct AccountDeviceList;
}

namespace brenmarlow::launcher {

// Host ids a relay may report: printable ASCII without blanks, at most this long.
inline constexpr std::size_t relay_device_id_max_bytes = 128;

// Ids a relay lists as hosts: printable ASCII 0x21..0x7E, 1 to 128 bytes.
bool is_acceptable_relay_device_id(std::string_view id);
// Ids of the account's device list: canonical UUIDv4 texts.
bool is_acceptable_account_device_id(std::string_view id);
// The id with every byte outside 0x21..0x7E (and the backslash) written as \xNN.
std::string escape_device_id(std::string_view id);

// Timer 41 is ScreenWall::on_wall_refresh_timer. A failure of the periodic work goes to the
// status line after "画面墙刷新失败 / Screen wall refresh failed: ".

// The probes' message, while the wall runs and is not paused: takes the LAN result, then the
// public one, and applies each; true when either changed something (the wall was repainted).
// Failures as for the timer.
bool on_probe_results(LauncherWindow& window);

bool apply_probe_results(LauncherWindow& window, bool public_relay,
                         const std::optional<protocol::ServerStatus>& status,
                         const std::string& codec, std::int32_t fps,
                         const VideoQualityPreset& preset);
bool apply_account_device_list(LauncherWindow& window, const account::AccountDeviceList& list,
                               const std::string& codec, std::int32_t fps,
                               const VideoQualityPreset& preset);
void refresh_screen_wall(LauncherWindow& window, const std::string& codec, std::int32_t fps,
                         const VideoQualityPreset& preset);
void refresh_wall_now(LauncherWindow& window, bool reprobe);

// The codec, FPS and quality preset the window's controls show now.
struct WallVideoSettings {
    std::string codec;
    std::int32_t fps = 0;
    VideoQualityPreset preset;
};
WallVideoSettings wall_video_settings(WindowPort* port);

}  // namespace brenmarlow::launcher
