#pragma once
// The window's side of remote input from the wall: focusing a tile and switching among the three
// input modes (single control, group control to every visible online tile, view only) with their
// status texts and buttons. The wall's own part (targets, the mapping of window points into a
// tile's remote pixels with proportional rescaling, the held keys and buttons, so every press
// reaches exactly the tiles that later get its release) is `ScreenWall`'s.
//
// Threading: window thread only; queuing and control requests lock each tile's session.

#include <cstdint>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_input_state.h"

namespace brenmarlow::launcher {

// Repaints the whole wall (the window's client area) when there is a window.
void repaint_screen_wall(WindowPort* port);

}  // namespace brenmarlow::launcher
