#pragma once
// The window's common error box. Connecting or refreshing the screen wall as a whole, the connect
// button's toggle and the fullscreen control monitors (opened by a double click on a tile once the
// button is released) are `ScreenWall` members defined in wall_connection.cpp; disconnecting is
// in screen_wall_driver.cpp. The launcher core's children (the LAN relay and the monitors) are
// reached through the wall driver's hooks or, when those are empty, its `children`.
//
// Threading: the launcher window's thread.

#include <exception>

#include "launcher/launcher_files.h"
#include "launcher/ui/window_port.h"

namespace brenmarlow::launcher {

// The status line and an error box with "操作失败 / Operation failed:\r\n" and the text.
void show_operation_error(WindowPort* port, const LauncherContext& context,
                          const std::exception& error);

}  // namespace brenmarlow::launcher
