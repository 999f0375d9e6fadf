#pragma once
// The repaint side of the tiles' notifications: each posted frame or status token is recorded per
// slot, exactly the region that shows the change is invalidated, and the token is acknowledged
// only after a paint covered that region. A gate that changed meanwhile answers with a new token,
// which is posted again, so at most one message per gate is ever queued and the last change is
// never lost. UI thread.

#include <cstdint>

#include "launcher/layout_rect.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/wall/tile_notice.h"

namespace brenmarlow::launcher {

// A tile's notice, as the window's thread receives it.
void on_tile_notice(LauncherWindow& window, const TileNotice& notice);

// After a paint whose update region is bounded by `painted`.
void acknowledge_frame_notifications(LauncherWindow& window, const LayoutRect& painted);
void acknowledge_status_notifications(LauncherWindow& window, const LayoutRect& painted);

// False for a slot outside 0..99, without a rectangle or outside the client area.
bool invalidate_slot(LauncherWindow& window, std::int32_t slot);
LayoutRect wall_invalidation_rect(const LauncherWindow& window);
void invalidate_screen_wall(LauncherWindow& window);
void invalidate_wall_header(LauncherWindow& window);

// Puts a tile's changed Agent command state on the status line once.
void report_tile_command_status(LauncherWindow& window, std::int32_t slot);

// The overlap of two rectangles; empty when they do not meet.
LayoutRect intersect_rects(const LayoutRect& a, const LayoutRect& b);

}  // namespace brenmarlow::launcher
