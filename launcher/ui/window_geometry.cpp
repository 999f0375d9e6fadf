/*
 * Computes every rectangle of the launcher window from the client area that the window port
 * reports, the sidebar collapsed flag and the current group. Rectangles chain through one another:
 * the client size sets the sidebar width, the sidebar's right edge places the wall area, and the
 * wall area places the header, tiles, scroll bar, selection toolbar and transfer status. The
 * share-card and home-card rectangles are fixed constants, independent of the window size. Each
 * function recomputes from scratch, so callers may use them in any order, and `needs_paint` lets
 * painters skip rectangles outside the current paint clip.
 */
#include "launcher/ui/window_geometry.h"

#include <algorithm>

#include "launcher/ui/device_list.h"

namespace brenmarlow::launcher {
namespace {

// Used while there is no port or no usable client area, so every layout still has a positive size.
constexpr LayoutRect fallback_client{0, 0, 960, 640};
// Toolbar areas at least this wide get the wider connect button and title.
constexpr std::int32_t toolbar_breakpoint = 1080;
// Four built-in group rows of this height make the built-in list 136 high.
constexpr std::int32_t group_row_height = 34;

}  // namespace

LayoutRect launcher_client_rect(const LauncherWindow& window) {
    if (window.port == nullptr) {
        return fallback_client;
    }
    const auto client = window.port->client_rect();
    // A client area with zero or negative width or height also falls back, e.g. one reporting 0 x
    // 0.
    if (!client || client->width <= 0 || client->height <= 0) {
        return fallback_client;
    }
    return *client;
}

std::int32_t client_width(const LauncherWindow& window) {
    return std::max(1, launcher_client_rect(window).width);
}

std::int32_t client_height(const LauncherWindow& window) {
    return std::max(1, launcher_client_rect(window).height);
}

LayoutRect client_layout_rect(const LauncherWindow& window) {
    return {0, 0, client_width(window), client_height(window)};
}

// A third of the client width clamped to 196..220, or 0 when collapsed: a 960 client gives 320,
// clamped to 220; a 540 client gives 180, raised to 196.
LayoutRect device_sidebar_rect(const LauncherWindow& window) {
    const std::int32_t width =
        window.sidebar_collapsed ? 0 : std::min(220, std::max(196, client_width(window) / 3));
    return {0, 0, width, client_height(window)};
}

// Starts at the sidebar's right edge (0 when collapsed): a 960 client with a 220 sidebar gives x
// 220, width 740.
LayoutRect screen_wall_area_rect(const LauncherWindow& window) {
    const std::int32_t left = device_sidebar_rect(window).right();
    return {left, 0, std::max(1, client_width(window) - left), client_height(window)};
}

LayoutRect wall_header_rect(const LauncherWindow& window) {
    const std::int32_t sidebar = device_sidebar_rect(window).width;
    return {sidebar, 0, std::max(1, client_width(window) - sidebar), 42};
}

// Placed far outside the client area, so the control is never seen.
LayoutRect status_label_rect(const LauncherWindow&) { return {-5000, -5000, 64, 18}; }

LayoutRect share_wall_card_rect() { return {208, 98, 728, 480}; }

// With the card at 208,98 728 x 480 this is 228,180 456 x 342.
LayoutRect share_wall_box_rect() {
    const LayoutRect card = share_wall_card_rect();
    return {card.x + 20, card.y + 82, card.width - 272, 342};
}

// Share build: inset 16 at the sides and 62 at top and bottom of the box, giving 244,242 424 x
// 218. Otherwise the tiles start 92 below the wall top, and the 47 taken from the width leaves 35
// on the right for the scroll bar.
LayoutRect screen_wall_tiles_rect(const LauncherWindow& window) {
    if (is_share_build(window.context.flavor)) {
        const LayoutRect box = share_wall_box_rect();
        return {box.x + 16, box.y + 62, std::max(1, box.width - 32), std::max(1, box.height - 124)};
    }
    const LayoutRect wall = screen_wall_area_rect(window);
    return {wall.x + 12, wall.y + 92, std::max(1, wall.width - 47), std::max(1, wall.height - 100)};
}

// 6 to the right of the tiles and 17 wide, so in the normal layout it ends 12 inside the wall
// area.
LayoutRect wall_scrollbar_rect(const LauncherWindow& window) {
    const LayoutRect tiles = screen_wall_tiles_rect(window);
    return {tiles.right() + 6, tiles.y, 17, tiles.height};
}

SelectionToolbarLayout layout_selection_toolbar(const LayoutRect& area, bool sidebar_collapsed) {
    SelectionToolbarLayout t;
    const bool wide = area.width >= toolbar_breakpoint;
    const std::int32_t connect_width = wide ? 126 : 116;
    // Right-aligned with a 12 margin; refresh then sits 6 to its left (x - 100, width 94).
    t.connect = {area.right() - connect_width - 12, area.y + 7, connect_width, 28};
    t.refresh = {t.connect.x - 100, t.connect.y, 94, 28};
    t.title = {area.x + 16 + (sidebar_collapsed ? 36 : 0), area.y + 6, wide ? 220 : 180, 30};
    // The upper bound is tested first: in a narrow area the buttons cover the title rather
    // than the refresh button.
    std::int32_t mode_x = area.x + (area.width - 222) / 2;
    // 228 is the three 72-wide mode buttons with their two 3-pixel gaps, plus 6. Example, area x
    // 220 width 740: centred x 479, upper bound 732 - 228 = 504, lower bound 416 + 8 = 424, so 479
    // stays.
    if (mode_x > t.refresh.x - 228) {
        mode_x = t.refresh.x - 228;
    } else if (mode_x < t.title.right() + 8) {
        mode_x = t.title.right() + 8;
    }
    t.mode_single = {mode_x, area.y + 6, 72, 30};
    t.mode_group = {t.mode_single.right() + 3, area.y + 6, 72, 30};
    t.mode_view = {t.mode_group.right() + 3, area.y + 6, 72, 30};

    const std::int32_t row_y = area.y + 49;
    t.select_all = {area.x + 12, row_y, 86, 28};
    t.invert_selection = {t.select_all.right() + 6, row_y, 96, 28};
    t.send_files = {t.invert_selection.right() + 6, row_y, 108, 28};
    t.quick_actions = {t.send_files.right() + 6, row_y, 128, 28};
    // The room between the quick actions and the right margin, less 112 for the density controls
    // and a 6 gap, clamped to 150..240. Example, area x 220 width 740: 948 - 668 - 112 = 168.
    std::int32_t sort_width = (area.right() - 12) - t.quick_actions.right() - 112;
    if (sort_width > 240) {
        sort_width = 240;
    } else if (sort_width < 150) {
        sort_width = 150;
    }
    // 170 high: the combo box with its dropped-down list.
    t.sort = {area.right() - sort_width - 12, row_y, sort_width, 170};
    // Density controls run right to left from the sort box: with sort at 780, up 746, value 706,
    // down 674.
    t.density_up = {t.sort.x - 34, row_y, 28, 28};
    t.density_value = {t.density_up.x - 40, row_y, 36, 28};
    t.density_down = {t.density_value.x - 32, row_y, 28, 28};
    return t;
}

// Fills the second-row gap between quick actions and density down, and is never negative: with the
// 740-wide example, x 678 and 674 - 8 - 678 = -12 give width 0.
LayoutRect transfer_status_rect(const LauncherWindow& window) {
    const auto t =
        layout_selection_toolbar(screen_wall_area_rect(window), window.sidebar_collapsed);
    const std::int32_t x = t.quick_actions.right() + 10;
    return {x, t.select_all.y, std::max(0, t.density_down.x - 8 - x), t.select_all.height};
}

DeviceSidebarLayout layout_device_sidebar(const LauncherWindow& window) {
    DeviceSidebarLayout l;
    // Collapsed: only the sidebar button is placed, in the wall's top-left; every other field
    // keeps its default rectangle.
    if (window.sidebar_collapsed) {
        const LayoutRect wall = screen_wall_area_rect(window);
        l.sidebar_button = {wall.x + 12, wall.y + 7, 28, 28};
        return l;
    }
    const LayoutRect s = device_sidebar_rect(window);
    l.title = {s.x + 38, s.y + 7, s.width - 126, 28};
    l.settings_button = {s.right() - 72, s.y + 7, 28, 28};
    l.sidebar_button = {s.right() - 38, s.y + 7, 28, 28};
    l.search = {s.x + 10, s.y + 47, s.width - 20, 28};
    l.connection_summary = {s.x + 10, l.search.bottom() + 7, s.width - 20, 28};
    l.my_devices_header = {s.x + 10, l.connection_summary.bottom() + 10, s.width - 20, 22};
    l.builtin_groups = {s.x + 4, l.my_devices_header.bottom() + 2, s.width - 8,
                        4 * group_row_height};
    l.custom_groups_header = {s.x + 10, l.builtin_groups.bottom() + 12, s.width - 20, 28};
    l.new_group = {l.custom_groups_header.right() - 28, l.custom_groups_header.y, 28, 28};
    // The rename and delete row takes room only while a custom group is shown.
    const bool custom_group =
        find_group_index(window.devices, window.devices.workspace.current_group) >= 0;
    // 38 above the bottom makes room for the 28-high rename and delete row; without a custom group
    // the list runs to 6 above the bottom.
    const std::int32_t footer_y = custom_group ? s.bottom() - 38 : s.bottom() - 6;
    l.custom_groups = {s.x + 4, l.custom_groups_header.bottom() + 2, s.width - 8,
                       std::max(1, footer_y - l.custom_groups_header.bottom() - 6)};
    // Two buttons share the width after 10 margins and a 6 gap: a 220 sidebar gives 97 each.
    const std::int32_t half = (s.width - 26) / 2;
    l.rename_group = {s.x + 10, footer_y, half, 28};
    l.delete_group = {l.rename_group.right() + 6, footer_y, half, 28};
    return l;
}

LayoutRect connection_settings_panel_rect(const LauncherWindow& window) {
    // The minimums win: in a small window the panel reaches past the client area.
    return {72, 8, std::max(360, std::min(438, client_width(window) - 88)),
            std::max(420, std::min(620, client_height(window) - 16))};
}

// 46 in from the panel's right edge and 12 down; a 960 x 640 client gives a 438 x 620 panel.
LayoutRect connection_settings_close_rect(const LauncherWindow& window) {
    const LayoutRect panel = connection_settings_panel_rect(window);
    return {panel.right() - 46, panel.y + 12, 28, 28};
}

ConnectionSettingsLayout layout_connection_settings_panel(const LauncherWindow& window) {
    const LayoutRect p = connection_settings_panel_rect(window);
    // Fields start 174 right of the panel edge, leaving room for labels; with a 438 panel fx 246,
    // fw 246, narrow 206, which leaves 40 for a 6 gap and a 34 browse button.
    const std::int32_t fx = p.x + 174;
    const std::int32_t fw = std::max(160, p.right() - fx - 18);
    const std::int32_t narrow = std::max(80, fw - 40);
    ConnectionSettingsLayout l;
    l.server = {fx, p.y + 76, fw, 24};
    l.token_file = {fx, p.y + 112, narrow, 24};
    l.token_browse = {l.token_file.right() + 6, l.token_file.y, 34, 24};
    l.transport_encryption = {fx, p.y + 148, fw, 24};
    // Shares the transport encryption row.
    l.transport_secret = {fx, p.y + 148, narrow, 24};
    l.secret_browse = {l.transport_secret.right() + 6, p.y + 148, 34, 24};
    l.video_codec = {fx, p.y + 224, fw, 24};
    l.video_quality = {fx, p.y + 260, fw, 24};
    l.capture_fps = {fx, p.y + 296, fw, 24};
    // Agent setup takes half the inner width; save fills the rest up to 18 from the panel's right
    // edge.
    l.agent_setup = {p.x + 18, p.bottom() - 46, (p.width - 44) / 2, 32};
    l.save = {l.agent_setup.right() + 8, p.bottom() - 46,
              std::max(1, (p.right() - 18) - l.agent_setup.right() - 8), 32};
    return l;
}

LayoutRect home_header_card_rect() { return {24, 92, 912, 92}; }

LayoutRect home_setup_card_rect() { return {24, 202, 912, 376}; }

LayoutRect home_step_rect(std::int32_t step) {
    const LayoutRect setup = home_setup_card_rect();
    // Steps are 64 apart and 56 high: step 0 at y 280, step 2 at y 408.
    return {setup.x + 22, setup.y + 78 + 64 * step, setup.width - 44, 56};
}

LayoutRect home_action_bar_rect() {
    const LayoutRect setup = home_setup_card_rect();
    return {setup.x + 22, setup.bottom() - 52, setup.width - 44, 38};
}

bool needs_paint(const LauncherWindow& window, const LayoutRect& rect) {
    // Without a valid clip, everything paints.
    return !window.paint_clip_valid || rect.intersects(window.paint_clip);
}

}  // namespace brenmarlow::launcher
