#pragma once
// Changes to what the running wall is connected to or how it streams, without restarting the
// window: the live video policy sync (every live tile and fullscreen monitor gets the new codec,
// FPS and quality at once), the relay connection change (tiles torn down, new relay requests,
// a fresh probe cycle) and the automatic restore of the wall's connection at start-up. UI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/launcher_records.h"
#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Equal host, port, token, transport encryption and secret; two empty optionals are equal.
bool same_relay_request(const ScreenWallServerProbeRequest& a,
                        const ScreenWallServerProbeRequest& b);
bool same_relay_request(const std::optional<ScreenWallServerProbeRequest>& a,
                        const std::optional<ScreenWallServerProbeRequest>& b);

// Saves the settings and hands the controls' policy to every live tile and running monitor; a
// monitor policy file that cannot be written is reported in the status text, not thrown.
void sync_live_video_policy(LauncherWindow& window);

// Stops the monitors when the relays changed (a monitor that does not end stops the change with
// the tiles and requests untouched), stops every tile, installs the new requests, forgets the
// routes and starts a new probe cycle. Returns whether the public relay was probed.
bool apply_relay_connection_change(LauncherWindow& window,
                                   const LauncherConnectionSettings& settings);

// Control build, LAN mode, wall not running, no tile, server and token file filled.
bool should_restore_wall(const LauncherWindow& window);
// Reconnects the wall to the saved relays, through the public relay when the local one cannot
// start. False when no restore was due.
bool restore_wall_connection(LauncherWindow& window);

}  // namespace brenmarlow::launcher
