/*
 * Splits one wall cell into the rectangles a tile is painted with and stores the clickable parts
 * per slot, so pointer hits are tested against the same geometry that is painted.
 * screen_wall_page_cells places each page position that maps to a slot on a row-major grid taken
 * from compute_wall_layout. update_slot_hit_rects first clears the hit rectangles of all slots,
 * then lays out each of those cells, which leaves slots off the page with empty rectangles.
 */
#include "launcher/ui/tile_geometry.h"

#include <algorithm>

#include "launcher/ui/device_list.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {
namespace {

// A cell narrower than 170 or shorter than 112 is compact and gets a title strip 20 high instead
// of 24.
constexpr std::int32_t compact_width = 170;
constexpr std::int32_t compact_height = 112;

// Resets only the rectangles; the slot's device id and other fields stay as they are.
void clear_hit_rects(LauncherWindow& window, std::size_t slot) {
    window.wall.slot_records[slot].rect = {};
    window.wall.slot_records[slot].body_rect = {};
    window.wall.slot_records[slot].title_rect = {};
    window.wall.slot_records[slot].checkbox_rect = {};
    window.wall.slot_records[slot].menu_rect = {};
}

}  // namespace

ScreenWallTileGeometry layout_screen_wall_tile(LauncherWindow& window, const LayoutRect& cell,
                                               std::int32_t slot) {
    ScreenWallTileGeometry g;
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return g;
    }
    const auto s = static_cast<std::size_t>(slot);
    const std::string& device_id = window.wall.slot_records[s].device_id;
    g.valid = true;
    g.occupied = !device_id.empty();
    g.compact = cell.width < compact_width || cell.height < compact_height;
    g.focused = window.wall.focused_slot == slot;
    g.checked = g.occupied && window.devices.checked_devices.contains(device_id);
    // A tile is marked offline only once online state is complete, so no tile shows as offline
    // before that state is known.
    g.kept_offline = g.occupied && window.devices.online_state_complete &&
                     !is_agent_online(window.devices, device_id);
    g.menu_shown = g.occupied && (g.focused || g.checked || g.kept_offline);

    const std::int32_t strip = g.compact ? 20 : 24;
    // The picture is inset by 1 on each side and sits above the strip. For example, a 200 by 150
    // cell gives a 198 by 124 picture with a 198 by 24 title bar below it. The max(1, ...) keeps
    // sizes positive in very small cells.
    g.picture = {cell.x + 1, cell.y + 1, std::max(1, cell.width - 2),
                 std::max(1, cell.height - strip - 2)};
    g.title_bar = {cell.x + 1, g.picture.bottom(), std::max(1, cell.width - 2), strip};
    // The 14 by 14 box starts 20 in from the bar's right edge and is centred vertically, (24 - 14)
    // / 2 = 5 below the bar top. Its hit area starts 10 to the left of it and is 28 wide, covering
    // the box with margins.
    g.selection_box = {g.title_bar.right() - 20, g.title_bar.y + (g.title_bar.height - 14) / 2, 14,
                       14};
    g.selection_hit = {g.selection_box.x - 10, g.title_bar.y, 28, g.title_bar.height};
    if (g.menu_shown) {
        // When the menu is not shown, menu_button stays a default rectangle.
        g.menu_button = {g.picture.right() - 28, g.picture.bottom() - 28, 22, 22};
    }
    // The title text starts 7 in from the bar and ends 6 before the box, and is never narrower
    // than 20.
    g.title_text = {g.title_bar.x + 7, g.title_bar.y,
                    std::max(20, g.selection_box.x - g.title_bar.x - 13), g.title_bar.height};

    window.wall.slot_records[s].rect = cell;
    window.wall.slot_records[s].body_rect = g.picture;
    window.wall.slot_records[s].title_rect = g.title_text;
    // Empty slots store no checkbox or menu hit rectangle.
    window.wall.slot_records[s].checkbox_rect = g.occupied ? g.selection_hit : LayoutRect{};
    window.wall.slot_records[s].menu_rect = g.occupied ? g.menu_button : LayoutRect{};
    return g;
}

void update_slot_hit_rects(LauncherWindow& window) {
    // Clearing first means slots that are not on the current page keep no stale rectangles.
    clear_slot_hit_rects(window);
    for (const ScreenWallPageCell& page_cell : screen_wall_page_cells(window)) {
        layout_screen_wall_tile(window, page_cell.cell, page_cell.slot);
    }
}

void clear_slot_hit_rects(LauncherWindow& window) {
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(screen_wall_slot_count); ++slot) {
        clear_hit_rects(window, slot);
    }
}

std::vector<ScreenWallPageCell> screen_wall_page_cells(const LauncherWindow& window) {
    std::vector<ScreenWallPageCell> cells;
    const LayoutRect area = screen_wall_tiles_rect(window);
    const ScreenWallLayout layout = compute_wall_layout(
        window, static_cast<std::uint64_t>(std::max(0, window.devices.visible_tile_count)));
    for (std::int32_t p = 0; p < layout.usable_tiles; ++p) {
        // Positions with no slot are skipped and leave a gap in the grid.
        const std::int32_t slot = slot_at_position(window, p);
        if (slot == -1) {
            continue;
        }
        // Row-major placement: with 3 columns, position 4 is at column 1, row 1, offset by one
        // tile size plus screen_wall_tile_gap in each direction.
        cells.push_back(
            {slot,
             {area.x + (p % layout.columns) * (layout.tile_width + screen_wall_tile_gap),
              area.y + (p / layout.columns) * (layout.tile_height + screen_wall_tile_gap),
              layout.tile_width, layout.tile_height}});
    }
    return cells;
}

}  // namespace brenmarlow::launcher
