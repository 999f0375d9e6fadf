#pragma once
// How one tile's cell divides into picture, title bar, selection box and menu button, and the
// per-slot hit rectangles stored from it, so pointer input is tested against exactly what is
// painted. UI thread.

#include <cstdint>
#include <vector>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

struct ScreenWallTileGeometry {
    bool valid = false;
    bool occupied = false;
    bool compact = false;
    bool focused = false;
    bool checked = false;
    bool kept_offline = false;
    bool menu_shown = false;
    LayoutRect picture;
    LayoutRect title_bar;
    LayoutRect selection_box;
    LayoutRect selection_hit;
    LayoutRect menu_button;
    LayoutRect title_text;
};

// Also stores the slot's hit rectangles; a slot outside 0..99 gives the all-false geometry.
ScreenWallTileGeometry layout_screen_wall_tile(LauncherWindow& window, const LayoutRect& cell,
                                               std::int32_t slot);
// Empties every slot's hit rectangles, then lays out each tile of the current page.
void update_slot_hit_rects(LauncherWindow& window);

struct ScreenWallPageCell {
    std::int32_t slot = -1;
    LayoutRect cell;
};
// The cells of the current page that hold a slot, in display order.
std::vector<ScreenWallPageCell> screen_wall_page_cells(const LauncherWindow& window);
void clear_slot_hit_rects(LauncherWindow& window);

}  // namespace brenmarlow::launcher
