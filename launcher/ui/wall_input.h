#pragma once
// The wall's repaint through the port. Remote input itself (focusing a tile, the three input
// modes with their status texts and buttons, targets, the mapping of window points into a tile's
// remote pixels with proportional rescaling, the held keys and buttons, so every press reaches
// exactly the tiles that later get its release) is `ScreenWall`'s (screen_wall_input.cpp).
//
// Threading: window thread only.

#include "launcher/ui/window_port.h"

namespace brenmarlow::launcher {

// Repaints the whole wall (the window's client area) when there is a window.
void repaint_screen_wall(WindowPort* port);

}  // namespace brenmarlow::launcher
