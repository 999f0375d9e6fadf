#pragma once
// What the screen wall's driver checks and reads beside the wall: the device ids a relay or the
// account may report and their escaping for the log, and the video settings the controls show.
// The driver itself (which agents are online and through which relay each is reached, the LAN
// relay winning over the public one; the rebuild of the 100 slots from the device list after
// every change; the tiles it starts, keeps, re-tunes or stops) is `ScreenWall`'s, fed by the
// relay probes (timer 41 and their results) or by the account's device list (wall_refresh.cpp).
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
#include "launcher/ui/wall_driver.h"
#include "launcher/ui/window_port.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/status.h"

namespace brenmarlow::launcher {

// Host ids a relay may report: printable ASCII without blanks, at most this long.
inline constexpr std::size_t relay_device_id_max_bytes = 128;

// Ids a relay lists as hosts: printable ASCII 0x21..0x7E, 1 to 128 bytes.
bool is_acceptable_relay_device_id(std::string_view id);
// Ids of the account's device list: canonical UUIDv4 texts.
bool is_acceptable_account_device_id(std::string_view id);
// The id with every byte outside 0x21..0x7E (and the backslash) written as \xNN.
std::string escape_device_id(std::string_view id);

// Timer 41 is ScreenWall::on_wall_refresh_timer; the probes' results, the account's device list
// and the refresh itself are `ScreenWall` members too (wall_refresh.cpp).

// The codec, FPS and quality preset the window's controls show now.
struct WallVideoSettings {
    std::string codec;
    std::int32_t fps = 0;
    VideoQualityPreset preset;
};
WallVideoSettings wall_video_settings(WindowPort* port);

}  // namespace brenmarlow::launcher
