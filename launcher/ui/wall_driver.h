#pragma once
// The screen wall driver's hooks into the launcher core and its own state (route secrets, the
// refused ids already logged). The driver's operations are `ScreenWall` members (screen_wall.h).
//
// Threading: the launcher window's thread only; the hooks are called there.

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
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

// Starts a tile's connection; the real one is start_screen_wall_session, tests give fakes.
using TileStarter = std::function<void(ScreenWallSession&, ScreenWallViewerConfig)>;

// What the driver needs of the launcher core's children and of other window operations; the
// window program wires them. An empty hook falls back to the launcher core's children when they
// are set (`ScreenWall::reconcile_wall_monitors`, `open_slot_fullscreen_monitor`,
// `ensure_lan_server`, `release_input`); without either it does nothing (reconcile, end input)
// or refuses.
struct WallDriverHooks {
    TileStarter start_tile = start_screen_wall_session;
    std::function<void(const std::vector<std::string>& device_ids)> reconcile_fullscreen_monitors;
    std::function<void(std::int32_t slot, std::string_view agent_id, std::u16string_view title)>
        open_fullscreen_monitor;
    // True when the LAN relay is ready; false with the reason when the public relay takes over.
    std::function<bool(const LauncherConnectionSettings&, LanOperation, std::string* failure)>
        ensure_lan_server_for_operation;
    std::function<void(const LauncherConnectionSettings&)> apply_relay_connection_change;
    // Releases the held keys and buttons of the focused tile; empty: end_tile_input.
    std::function<void()> end_tile_input;
    // Where the LAN address of the connection settings comes from; empty: this machine.
    std::optional<LanAddressSource> lan_address_source;
    // The runtime log line sink; empty: the data folder's launcher log.
    LauncherLog log;
};

struct LauncherChildren;

// The driver's own state beside the wall's slots and probes.
struct WallDriverState {
    WallDriverHooks hooks;
    // The launcher core's children (LAN relay, fullscreen monitors); the window program sets it.
    // Used where the matching hook is empty.
    LauncherChildren* children = nullptr;
    // One holder per relay route shared by every tile config of that route.
    std::shared_ptr<const RouteSecrets> lan_secrets;
    std::shared_ptr<const RouteSecrets> public_secrets;
    // Refused ids already logged, so a relay repeating one does not fill the log.
    std::unordered_set<std::string> refused_ids_logged;
};

}  // namespace brenmarlow::launcher
