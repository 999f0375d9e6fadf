#pragma once
// Small steps that the wall's view, group and policy commands share: the hooks they reach other
// concerns through and the repaint after a command. UI thread.

#include <cstdint>
#include <string>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Releases the held keys and buttons of the focused tile and forgets the focus.
void end_focused_tile_input(LauncherWindow& window);
bool file_batch_running(const LauncherWindow& window);
// The wall and its header (with the status line) are painted again; nothing is erased.
void repaint_wall_view(LauncherWindow& window);

}  // namespace brenmarlow::launcher
