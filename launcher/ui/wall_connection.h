#pragma once
// Connecting or refreshing the screen wall as a whole and the connect button's toggle, and the
// window's common error box. Disconnecting and the fullscreen control monitors (opened by a
// double click on a tile once the button is released) are `ScreenWall` members defined in
// wall_connection.cpp. The launcher core's children (the LAN relay and the monitors) are reached
// through the wall driver's hooks or, when those are empty, its `children`.
//
// Threading: the launcher window's thread. Connecting may block it while the LAN relay starts.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Connects or refreshes the wall; exceptions reach the caller with `wall_paused` cleared.
void connect_screen_wall(LauncherWindow& window);
// Connect when paused, else disconnect; button 1036 then names what a click does next, also when
// the connect failed.
void toggle_screen_wall_connection(LauncherWindow& window);

// The status line and an error box with "操作失败 / Operation failed:\r\n" and the text.
void show_operation_error(WindowPort* port, const LauncherContext& context,
                          const std::exception& error);

}  // namespace brenmarlow::launcher
