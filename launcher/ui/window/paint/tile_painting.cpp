/*
 * Paints one screen-wall tile from its computed geometry, its summary and the slot's frame view.
 * paint_screen_wall_tile lays the tile out and picks one emphasis colour: red while group control
 * is live on a connected tile with a frame, blue when the tile is focused or checked, otherwise
 * the border colour. It then draws in a fixed order, each step over the last: the white box, the
 * picture area (frame or detail text, then file progress), the badge, the white title bar, the
 * check box, the menu dots, the title and finally the emphasis frame. On each paint the picture
 * area also passes its current size to the slot's session.
 */
#include "launcher/ui/window/paint/tile_painting.h"

#include <QPainter>
#include <algorithm>

#include "launcher/ui/device_list.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/window/paint/tile_blit.h"

namespace brenmarlow::launcher {
namespace {

void paint_picture_area(QPainter& painter, LauncherWindow& window, std::int32_t slot,
                        const ScreenWallTileGeometry& g, const ScreenWallTileSummary& summary,
                        const ScreenWallTileView& view, const PaintFonts& fonts) {
    const LayoutRect& picture = g.picture;
    // A picture area 12 pixels or less on a side is skipped whole, leaving only the tile's box.
    if (picture.width <= 12 || picture.height <= 12) {
        return;
    }
    fill_layout_rect(painter, picture, g.occupied ? palette::picture_field : palette::surface);
    bool drawn = false;
    ScreenWallSession* session =
        window.wall.slot_records[static_cast<std::size_t>(slot)].session.get();
    if (g.occupied && session != nullptr) {
        // The session gets the picture's size inside its 1-pixel border on every paint, so a
        // resized tile reports its new box at its next repaint.
        session->set_picture_box(static_cast<std::uint32_t>(std::max(0, picture.width - 2)),
                                 static_cast<std::uint32_t>(std::max(0, picture.height - 2)));
        // A fresh copy: the frame may have moved on since the summary was taken.
        drawn = blit_tile_frame(painter, picture, session->view());
    }
    // Without a drawn frame, the inner area is refilled and the summary's detail text is wrapped,
    // centred and elided 8 pixels in. Sizes are kept at least 1.
    if (!drawn) {
        fill_layout_rect(painter,
                         {picture.x + 1, picture.y + 1, std::max(1, picture.width - 2),
                          std::max(1, picture.height - 2)},
                         g.occupied ? adjust_color(palette::picture_field, 10) : palette::surface);
        draw_text_in_rect(
            painter, summary.detail,
            edges_rect(picture.x + 8, picture.y + 8, picture.right() - 8, picture.bottom() - 8),
            fonts.small, g.occupied ? summary.accent : palette::text_muted,
            text_center | text_vcenter | text_word_break | text_end_ellipsis);
    }
    // The progress bar reads the view taken at the start of the paint, not the fresh copy blitted
    // above. For file_state 1 or 2 it draws a white 4-pixel strip, with its top 5 above
    // picture.bottom(), and the sent share in blue.
    if (view.file_state == 1 || view.file_state == 2) {
        const LayoutRect bar{picture.x + 1, picture.bottom() - 5, std::max(1, picture.width - 2),
                             4};
        fill_layout_rect(painter, bar, palette::white);
        const std::int32_t fill =
            file_progress_fill(bar.width, view.file_bytes_sent, view.file_bytes_total);
        if (fill > 0) {
            fill_layout_rect(painter, {bar.x, bar.y, fill, bar.height}, palette::accent_blue);
        }
    }
}

void paint_badge(QPainter& painter, const LayoutRect& cell, const ScreenWallTileGeometry& g,
                 const ScreenWallTileSummary& summary, const PaintFonts& fonts) {
    if (!g.occupied) {
        return;
    }
    // The badge's width comes from its measured text and the cell width. It sits 6 pixels in from
    // the picture's top right and is 19 high: a picture right edge of 300 and a width of 50 put it
    // at x 244.
    const std::int32_t width =
        tile_badge_width(measure_text_width(painter, summary.badge, fonts.small), cell.width);
    const LayoutRect badge{g.picture.right() - width - 6, g.picture.y + 6, width, 19};
    draw_pill(painter, badge, palette::white, summary.accent);
    // The text gets 5 pixels on each side inside the pill, with its width clamped at zero.
    draw_text_in_rect(painter, summary.badge,
                      {badge.x + 5, badge.y, std::max(0, badge.width - 10), badge.height},
                      fonts.small, summary.accent, text_center | text_one_line);
}

void paint_selection_box(QPainter& painter, const ScreenWallTileGeometry& g) {
    const LayoutRect& box = g.selection_box;
    if (g.checked) {
        draw_rounded_box(painter, box, palette::accent_blue, palette::accent_blue);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(to_qcolor(palette::white), 2));
        // The tick runs from 3,8 down to 6,11 and up to 12,3, relative to the box's corner, in a
        // 2-pixel antialiased white pen.
        const QPointF mark[] = {QPointF(box.x + 3, box.y + 8), QPointF(box.x + 6, box.y + 11),
                                QPointF(box.x + 12, box.y + 3)};
        painter.drawPolyline(mark, 3);
        painter.restore();
    } else {
        draw_rounded_box(painter, box, palette::white, palette::text_muted);
    }
}

void paint_menu_button(QPainter& painter, const ScreenWallTileGeometry& g) {
    if (!g.menu_shown || g.menu_button.empty()) {
        return;
    }
    const LayoutRect& button = g.menu_button;
    draw_pill(painter, button, palette::white, palette::border);
    const std::int32_t y = button.y + button.height / 2;
    // Three 2 x 2 dots at 5, 9 and 13 pixels in, on the button's vertical middle.
    for (const std::int32_t dx : {5, 9, 13}) {
        fill_layout_rect(painter, {button.x + dx, y, 2, 2}, palette::text_muted);
    }
}

void paint_emphasis(QPainter& painter, const LayoutRect& cell, std::int32_t thickness,
                    RgbColor color) {
    if (thickness <= 0) {
        return;
    }
    // Four strips of the given thickness run along the cell's inside edges. The corners are filled
    // twice with the same colour.
    fill_layout_rect(painter, {cell.x, cell.y, cell.width, thickness}, color);
    fill_layout_rect(painter, {cell.x, cell.bottom() - thickness, cell.width, thickness}, color);
    fill_layout_rect(painter, {cell.x, cell.y, thickness, cell.height}, color);
    fill_layout_rect(painter, {cell.right() - thickness, cell.y, thickness, cell.height}, color);
}

}  // namespace

void paint_screen_wall_tile(QPainter& painter, LauncherWindow& window, const LayoutRect& cell,
                            std::int32_t slot, const ScreenWallTileSummary& summary,
                            const PaintFonts& fonts) {
    // An invalid geometry draws nothing, not even the box.
    const ScreenWallTileGeometry g = layout_screen_wall_tile(window, cell, slot);
    if (!g.valid) {
        return;
    }
    // A slot without a view paints with a value-initialised one.
    const ScreenWallTileView view = slot_tile_view(window, slot).value_or(ScreenWallTileView{});
    const bool group_live =
        window.wall.group_control && !window.wall.view_only && g.occupied && view.connected && view.has_frame;
    const RgbColor emphasis = group_live               ? palette::danger_red
                              : g.focused || g.checked ? palette::accent_blue
                                                       : palette::border;
    draw_rounded_box(painter, cell, palette::white, emphasis);
    const std::u16string title = g.occupied ? slot_display_title(window, slot) : summary.title;

    paint_picture_area(painter, window, slot, g, summary, view, fonts);
    paint_badge(painter, cell, g, summary, fonts);
    // The title bar is filled after the picture and badge, so anything reaching into it is covered
    // before the check box, menu dots and title go on.
    fill_layout_rect(painter, g.title_bar, palette::white);
    paint_selection_box(painter, g);
    paint_menu_button(painter, g);
    draw_text_in_rect(painter, title, g.title_text, g.compact ? fonts.small : fonts.body,
                      palette::text_dark, text_one_line);
    // The frame's thickness follows the same three states as its colour, and it is drawn last so
    // it lies over everything else in the cell.
    paint_emphasis(painter, cell, tile_emphasis_thickness(group_live, g.focused, g.checked),
                   emphasis);
}

}  // namespace brenmarlow::launcher
