/*
 * Paints the wall page from back to front: the page fill, the device sidebar, the two toolbar
 * bands with the group title, column count and transfer strip, and then the tiles of the current
 * page. Each block is drawn only when `needs_paint` reports its rectangle dirty, but the hit
 * records stay current. Tiles a paint skips are still laid out. The sidebar rebuilds
 * `group_row_hits` whenever it paints and empties them when collapsed. The sidebar derives its
 * counts from the device list, the online ids and the workspace groups, and writes the clamped
 * group scroll position back to the window.
 */
#include "launcher/ui/window/paint/wall_page_painting.h"

#include <QPainter>
#include <algorithm>
#include <unordered_set>

#include "launcher/text_utilities.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/tile_summary.h"
#include "launcher/ui/window/paint/tile_painting.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {
namespace {

// One sidebar row, used for both painting and hit-testing. The key is compared with the
// workspace's current group and stored in the hit record. online/total become the "online/total"
// text on the right. index is the group's position in workspace.groups, or -1 for the four
// built-in rows.
struct SidebarGroupRow {
    std::string key;
    std::u16string label;
    std::uint64_t online = 0;
    std::uint64_t total = 0;
    std::int32_t index = -1;
};

void paint_sidebar_group_row(QPainter& painter, LauncherWindow& window, const SidebarGroupRow& row,
                             const LayoutRect& rect, const PaintFonts& fonts) {
    // The current group's row gets a filled box and a 3-pixel accent stripe inset 5 pixels top and
    // bottom, and both of its texts turn blue.
    const bool current = row.key == window.devices.workspace.current_group;
    if (current) {
        draw_rounded_box(painter, rect, palette::current_row, palette::current_row);
        fill_layout_rect(painter, {rect.x, rect.y + 5, 3, rect.height - 10}, palette::accent_blue);
    }
    // The dot is green when at least one member is online; otherwise it is a shade of the muted
    // text colour.
    const RgbColor dot =
        row.online > 0 ? palette::success_green : adjust_color(palette::text_muted, 50);
    draw_pill(painter, {rect.x + 13, rect.y + 13, 7, 7}, dot, dot);
    // The label stops 54 pixels short of the right edge, which leaves room for the count drawn
    // from right-50 to right-8.
    draw_text_in_rect(painter, row.label,
                      edges_rect(rect.x + 29, rect.y, rect.right() - 54, rect.bottom()), fonts.body,
                      current ? palette::accent_blue : palette::text_dark, text_one_line);
    draw_text_in_rect(painter, decimal_text(row.online) + u"/" + decimal_text(row.total),
                      edges_rect(rect.right() - 50, rect.y, rect.right() - 8, rect.bottom()),
                      fonts.small, current ? palette::accent_blue : palette::text_muted,
                      text_right | text_single_line | text_vcenter);
    // Each painted row appends its record, and the caller clears the list beforehand. The records
    // therefore follow paint order: the built-in rows first, then the visible custom groups.
    window.group_row_hits.push_back({rect, row.key, row.index});
}

void paint_tiles(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts) {
    // Every page cell below is either painted or laid out, so all the slot hit rectangles cleared
    // here are rebuilt either way.
    clear_slot_hit_rects(window);
    // Frame messages of a few scattered tiles arrive as one paint whose bounding box spans most
    // of the wall: testing the region itself keeps the tiles between them from being repainted.
    const QRegion dirty = painter.hasClipping() ? painter.clipRegion() : QRegion();
    const std::vector<ScreenWallPageCell> cells = screen_wall_page_cells(window);
    for (const ScreenWallPageCell& page_cell : cells) {
        // With no clipping the region is empty and `needs_paint` alone decides. Otherwise a cell
        // must both need paint and meet the clip region.
        if (needs_paint(window, page_cell.cell) &&
            (dirty.isEmpty() || dirty.intersects(to_qrect(page_cell.cell)))) {
            paint_screen_wall_tile(painter, window, page_cell.cell, page_cell.slot,
                                   summarize_screen_wall_tile(window, page_cell.slot), fonts);
        } else {
            // Laying out a tile that is not repainted restores the hit rectangles the clear above
            // removed.
            layout_screen_wall_tile(window, page_cell.cell, page_cell.slot);
        }
    }
    // A negative visible_tile_count is clamped to 0 before the unsigned cast, so -1 gives a count
    // of 0 rather than a huge number.
    const ScreenWallLayout layout = compute_wall_layout(
        window, static_cast<std::uint64_t>(std::max(0, window.devices.visible_tile_count)));
    // The empty-wall text is drawn only when the layout fits no usable tile and the tiles area is
    // dirty.
    if (layout.usable_tiles == 0 && needs_paint(window, screen_wall_tiles_rect(window))) {
        paint_empty_screen_wall(painter, window, fonts);
    }
}

}  // namespace

void paint_screen_wall_page(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts) {
    // The background goes first and the tiles last, so each later block paints over what came
    // before it.
    fill_layout_rect(painter, client_layout_rect(window), palette::page);
    paint_device_sidebar(painter, window, fonts);

    const LayoutRect a = screen_wall_area_rect(window);
    // The bands are two 42-pixel strips, white above and band colour below, each closed by a
    // 1-pixel border at y+41 and y+83, for 84 pixels in all.
    const LayoutRect bands{a.x, a.y, a.width, 84};
    if (needs_paint(window, bands)) {
        fill_layout_rect(painter, {a.x, a.y, a.width, 42}, palette::white);
        fill_layout_rect(painter, {a.x, a.y + 42, a.width, 42}, palette::band);
        fill_layout_rect(painter, {a.x, a.y + 41, a.width, 1}, palette::border);
        fill_layout_rect(painter, {a.x, a.y + 83, a.width, 1}, palette::border);
        // The toolbar's boxes are placed according to whether the sidebar is collapsed.
        const SelectionToolbarLayout toolbar =
            layout_selection_toolbar(a, window.sidebar_collapsed);
        draw_rounded_box(painter, toolbar.density_value, palette::white, palette::border);
        // The number shown comes from `density_box_columns`, given the current layout option's
        // columns and the device list's grid_columns.
        draw_text_in_rect(painter,
                          decimal_text(static_cast<std::uint64_t>(density_box_columns(
                              current_layout_option(window).columns, window.devices.grid_columns))),
                          toolbar.density_value, fonts.heading, palette::text_dark,
                          text_center | text_one_line);
        draw_text_in_rect(painter, current_group_label(window.devices), toolbar.title,
                          fonts.heading, palette::text_dark, text_one_line);
        // The transfer strip is redrawn only when the band rectangle needs paint.
        paint_transfer_strip(painter, window, fonts);
    }
    // The tiles run their own dirty tests, so they are reached on every page paint.
    paint_tiles(painter, window, fonts);
}

void paint_device_sidebar(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts) {
    // With the sidebar collapsed, no rows are shown, so its hit records are emptied so that no
    // click can land on a row that is not on screen.
    if (window.sidebar_collapsed) {
        window.group_row_hits.clear();
        return;
    }
    const LayoutRect s = device_sidebar_rect(window);
    // The rows' hit records are rebuilt by every paint of the sidebar; a paint that skips it
    // keeps the records of the last one, which still match what is on screen.
    if (!needs_paint(window, s)) {
        return;
    }
    const DeviceSidebarLayout l = layout_device_sidebar(window);
    fill_layout_rect(painter, s, palette::white);
    fill_layout_rect(painter, {s.right() - 1, s.y, 1, s.height}, palette::border);
    const RgbColor light_blue = adjust_color(palette::accent_blue, 28);
    // Four 8×8 squares at 10-pixel pitch form a 2×2 checker of the accent colour and a lighter
    // shade of it.
    fill_layout_rect(painter, {s.x + 14, s.y + 12, 8, 8}, palette::accent_blue);
    fill_layout_rect(painter, {s.x + 24, s.y + 12, 8, 8}, light_blue);
    fill_layout_rect(painter, {s.x + 14, s.y + 22, 8, 8}, light_blue);
    fill_layout_rect(painter, {s.x + 24, s.y + 22, 8, 8}, palette::accent_blue);

    draw_rounded_box(painter, l.search, palette::surface, palette::border);
    // The placeholder text is drawn only while search_placeholder is set.
    if (window.devices.search_placeholder) {
        draw_text_in_rect(painter, u"搜索设备 / Search devices",
                          {l.search.x + 9, l.search.y, l.search.width - 18, l.search.height},
                          fonts.small, palette::text_muted, text_one_line);
    }

    // The online ids are put in a hash set so that each membership test below is a lookup rather
    // than a scan of the list.
    const std::unordered_set<std::string> online(window.devices.online_device_ids.begin(),
                                                 window.devices.online_device_ids.end());
    // The union of every custom group's members, which `count_sidebar_devices` uses for the
    // ungrouped row.
    std::unordered_set<std::string> grouped;
    for (const ScreenWallGroup& group : window.devices.workspace.groups) {
        grouped.insert(group.device_ids.begin(), group.device_ids.end());
    }
    const SidebarCounts counts = count_sidebar_devices(window.devices.device_ids, online, grouped);

    draw_text_in_rect(painter, u"画面墙", l.title, fonts.heading, palette::text_dark,
                      text_one_line);
    const LayoutRect& chip = l.connection_summary;
    draw_rounded_box(painter, chip, palette::surface, palette::border);
    draw_text_in_rect(painter, online_chip_text(counts.online, counts.total),
                      {chip.x + 10, chip.y, chip.width - 20, chip.height}, fonts.small,
                      counts.online > 0 ? palette::success_green : palette::text_muted,
                      text_one_line);
    draw_text_in_rect(painter, u"我的设备 / My devices", l.my_devices_header, fonts.body,
                      palette::text_dark, text_one_line);
    // The selection count shares the header rectangle, right-aligned, and appears only when at
    // least one device is checked.
    if (!window.devices.checked_devices.empty()) {
        draw_text_in_rect(painter, u"已选 " + decimal_text(window.devices.checked_devices.size()),
                          l.my_devices_header, fonts.small, palette::accent_blue,
                          text_right | text_one_line);
    }

    // The records are cleared only here, after the early returns, so they are rebuilt exactly when
    // rows are painted.
    window.group_row_hits.clear();
    // The Online row shows online/online, and the Offline row shows 0/offline, so its dot is never
    // green.
    const SidebarGroupRow builtin[] = {
        {"all", u"默认分组 / Default", counts.online, counts.total, -1},
        {"online", u"在线设备 / Online", counts.online, counts.online, -1},
        {"offline", u"离线设备 / Offline", 0, counts.offline, -1},
        {"ungrouped", u"未分组 / Ungrouped", counts.ungrouped_online, counts.ungrouped_total, -1},
    };
    const LayoutRect& b = l.builtin_groups;
    // Rows are 32 pixels tall at a 34-pixel pitch and inset 2 pixels on each side; row 3 starts at
    // b.y+102.
    for (std::int32_t i = 0; i < 4; ++i) {
        paint_sidebar_group_row(painter, window, builtin[i],
                                {b.x + 2, b.y + 34 * i, b.width - 4, 32}, fonts);
    }
    const LayoutRect& header = l.custom_groups_header;
    draw_text_in_rect(painter, u"自定义屏幕墙 / Custom walls",
                      {header.x, header.y, header.width - 34, header.height}, fonts.body,
                      palette::text_dark, text_one_line);

    const LayoutRect& g = l.custom_groups;
    const auto& groups = window.devices.workspace.groups;
    // The size is clamped to INT32_MAX so that the narrowing cast cannot overflow.
    const auto group_count = static_cast<std::int32_t>(
        std::min<std::size_t>(groups.size(), static_cast<std::size_t>(INT32_MAX)));
    // `group_list_scroll` fits the stored first row to the list height and group count. Writing it
    // back means the next scroll starts from the row that was actually shown.
    const GroupListScroll scroll = group_list_scroll(g.height, group_count, window.group_scroll);
    window.group_scroll = scroll.first_row;
    // Painting stops at whichever comes first: the visible rows or the end of the list. For
    // example, first_row 8, visible_rows 5 and 10 groups paint indexes 8 and 9 only.
    for (std::int32_t i = 0; i < scroll.visible_rows && scroll.first_row + i < group_count; ++i) {
        const std::int32_t index = scroll.first_row + i;
        const ScreenWallGroup& group = groups[static_cast<std::size_t>(index)];
        const auto members_online = static_cast<std::uint64_t>(
            std::count_if(group.device_ids.begin(), group.device_ids.end(),
                          [&online](const std::string& id) { return online.contains(id); }));
        paint_sidebar_group_row(
            painter, window,
            {group.key, group.name, members_online, group.device_ids.size(), index},
            {g.x + 2, g.y + 34 * i, g.width - 4, 32}, fonts);
    }
    // With no custom groups, a one-line hint takes the list's place.
    if (group_count == 0) {
        draw_text_in_rect(painter, u"点击 + 创建分组 / Select + to create",
                          edges_rect(g.x + 12, g.y + 4, g.right(), g.bottom()), fonts.small,
                          palette::text_muted, text_single_line | text_end_ellipsis);
    }
    // The scroll thumb appears only when `group_list_scroll` gives it a height. It is a 2-pixel
    // bar 3 pixels in from the right edge, at thumb_offset.
    if (scroll.thumb_height > 0) {
        fill_layout_rect(painter,
                         {g.right() - 3, g.y + scroll.thumb_offset, 2, scroll.thumb_height},
                         palette::accent_blue);
    }
}

void paint_empty_screen_wall(QPainter& painter, const LauncherWindow& window,
                             const PaintFonts& fonts) {
    // Three centred lines sit around the tiles area's vertical middle. The heading spans 42 to 8
    // pixels above it, the hint 4 above to 24 below, and the note 28 to 50 below.
    const LayoutRect t = screen_wall_tiles_rect(window);
    const std::int32_t cy = t.y + t.height / 2;
    // The text block is the area width less 64, but never under 200. For example, a 1000-pixel
    // area gives a 936-pixel block starting 32 pixels in.
    const std::int32_t w = std::max(200, t.width - 64);
    const std::int32_t x = t.x + (t.width - w) / 2;
    const unsigned flags = text_center | text_one_line;
    draw_text_in_rect(painter, u"暂无可显示的设备 / No devices to display",
                      edges_rect(x, cy - 42, x + w, cy - 8), fonts.heading, palette::text_dark,
                      flags);
    // The hint text depends on whether a wall refresh is running.
    draw_text_in_rect(painter, empty_wall_hint(window.wall.wall_refresh_running),
                      edges_rect(x, cy - 4, x + w, cy + 24), fonts.body, palette::text_muted,
                      flags);
    draw_text_in_rect(painter,
                      u"支持 10000 台设备，按当前窗口可读尺寸虚拟滚动 / Supports 10000 devices "
                      u"with readable virtual scrolling",
                      edges_rect(x, cy + 28, x + w, cy + 50), fonts.small, palette::accent_blue,
                      flags);
}

void paint_transfer_strip(QPainter& painter, const LauncherWindow& window,
                          const PaintFonts& fonts) {
    const LayoutRect strip = transfer_status_rect(window);
    // Batch figures exist only when the window has a file_batch_figures callback; otherwise the
    // strip is built without them.
    std::optional<TransferStripBatch> batch;
    if (window.file_batch_figures) {
        batch = window.file_batch_figures(window);
    }
    const std::optional<TransferStripContent> content = transfer_strip_content(
        strip.width, batch, window.devices.checked_devices.size(), window.wall.focused_slot,
        window.wall.view_only, window.wall.group_control);
    // `transfer_strip_content` may yield nothing to show, text alone (no track fill), or text
    // above a progress track.
    if (!content) {
        return;
    }
    if (!content->track_fill) {
        draw_text_in_rect(painter, content->text, strip, fonts.small, content->color,
                          text_one_line);
        return;
    }
    // The track is a white 4-pixel line along the strip's bottom. Its coloured fill, track_fill
    // pixels wide, is drawn only when that width is positive.
    fill_layout_rect(painter, {strip.x, strip.bottom() - 4, strip.width, 4}, palette::white);
    if (*content->track_fill > 0) {
        fill_layout_rect(painter, {strip.x, strip.bottom() - 4, *content->track_fill, 4},
                         content->color);
    }
    // The text ends 5 pixels above the bottom so that it clears the track.
    draw_text_in_rect(painter, content->text,
                      edges_rect(strip.x, strip.y, strip.right(), strip.bottom() - 5), fonts.small,
                      content->color, text_one_line);
}

}  // namespace brenmarlow::launcher
