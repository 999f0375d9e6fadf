/*
 * Paints the launcher's client area with QPainter. `paint_launcher_canvas` turns the paint event's
 * region into the window's `paint_clip` and then calls `paint_launcher_window`, which picks a page
 * by build flavor. The control build gets the wall page with the connection settings panel on top
 * of it. The sharing build gets the header band, the setup cards and the status band. Each block
 * checks its own rectangle with `needs_paint`, so a partial repaint skips blocks outside the clip.
 * The painters only read window state; the clip members are the one thing written, and they are
 * restored before returning.
 */
#include "launcher/ui/window/paint/launcher_painting.h"

#include <QPainter>
#include <algorithm>

#include "launcher/ui/home_texts.h"
#include "launcher/ui/window/paint/wall_page_painting.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {
namespace {

// The label spans the field's own top and bottom, and runs from 24 px inside the panel's left edge
// to 12 px short of the field.
void paint_settings_label(QPainter& painter, const LayoutRect& panel, const LayoutRect& field,
                          std::u16string_view label, const PaintFonts& fonts) {
    draw_text_in_rect(painter, label,
                      edges_rect(panel.x + 24, field.y, field.x - 12, field.bottom()), fonts.body,
                      palette::text_dark, text_one_line);
}

void paint_home_page(QPainter& painter, const LauncherWindow& window, const PaintFonts& fonts) {
    const RgbColor accent = product_accent_color(window.context.flavor);
    // This rectangle must match the band `paint_sharing_header` fills, or a repaint of the band's
    // edge would be skipped or only partly drawn.
    if (needs_paint(window, {0, 0, 960, 86})) {
        paint_sharing_header(painter, window, fonts);
    }

    const LayoutRect card = home_header_card_rect();
    if (needs_paint(window, card)) {
        draw_rounded_box(painter, card, palette::band, palette::border);
        draw_card_accent_bar(painter, card, accent);
        draw_text_in_rect(painter, home_card_title(),
                          edges_rect(card.x + 34, card.y + 14, card.right() - 250, card.y + 42),
                          fonts.heading, palette::text_dark, text_single_line | text_vcenter);
        draw_text_in_rect(painter, home_card_subtitle(),
                          edges_rect(card.x + 34, card.y + 44, card.right() - 250, card.y + 80),
                          fonts.small, palette::text_muted, text_word_break | text_end_ellipsis);
        // The badge's right edge sits 52 px inside the card, and the title and subtitle end 250 px
        // inside it, so the texts share the row without overlapping.
        draw_text_in_rect(
            painter, u"HOST MODE",
            edges_rect(card.right() - 280, card.y + 18, card.right() - 52, card.y + 46),
            fonts.small, accent, text_right | text_single_line);
    }

    const LayoutRect setup = home_setup_card_rect();
    if (needs_paint(window, setup)) {
        draw_rounded_box(painter, setup, palette::white, palette::border);
        draw_text_in_rect(painter, u"快速设置 / Quick setup",
                          edges_rect(setup.x + 24, setup.y + 16, setup.x + 360, setup.y + 40),
                          fonts.heading, palette::text_dark, text_single_line);
        draw_text_in_rect(
            painter, u"从上往下填 / Fill top to bottom",
            edges_rect(setup.right() - 300, setup.y + 17, setup.right() - 24, setup.y + 39),
            fonts.small, palette::text_muted, text_right | text_single_line);
        draw_text_in_rect(painter, home_setup_hint(),
                          edges_rect(setup.x + 24, setup.y + 44, setup.right() - 24, setup.y + 66),
                          fonts.small, palette::text_muted, text_single_line | text_end_ellipsis);
        // The four step cards (steps 0 to 3) are checked one by one inside the setup card's check,
        // so a repaint touching one card redraws only that card.
        for (std::int32_t step = 0; step < 4; ++step) {
            if (needs_paint(window, home_step_rect(step))) {
                paint_home_step_card(painter, window, step, fonts);
            }
        }
        // The action bar is redrawn whenever any part of the setup card needs paint, after the
        // step cards.
        draw_rounded_box(painter, home_action_bar_rect(), adjust_color(palette::band, 4),
                         palette::border);
    }
    // This fixed band runs from y 594 to 628, inside the 640 px layout height.
    const LayoutRect status_band{24, 594, 912, 34};
    if (needs_paint(window, status_band)) {
        draw_rounded_box(painter, status_band, palette::band, palette::border);
    }
}

}  // namespace

void paint_launcher_canvas(QPainter& painter, LauncherWindow& window, const QRegion& clip) {
    // The layouts stand in 960 x 640 for a missing client area; a minimised window has none
    // and paints nothing.
    if (window.port != nullptr) {
        // A port that reports a zero-sized client rect (a minimised window) stops painting. No
        // port, or a port with no rect, falls through to the layout's own client rect.
        const std::optional<LayoutRect> real = window.port->client_rect();
        if (real && (real->width < 1 || real->height < 1)) {
            return;
        }
    }
    const LayoutRect client = client_layout_rect(window);
    // Example: a 2000 x 2000 region at the origin on a 960 x 640 client gives a 960 x 640 box. A
    // region wholly outside the client gives an empty box, and then the whole client is painted.
    const QRect bounds = clip.boundingRect().intersected(to_qrect(client));
    const LayoutRect area =
        bounds.isEmpty() ? client
                         : LayoutRect{bounds.x(), bounds.y(), bounds.width(), bounds.height()};
    // Both clip members are saved and put back afterwards, so a caller that had its own clip set
    // finds it unchanged.
    const LayoutRect saved_clip = window.paint_clip;
    const bool saved_valid = window.paint_clip_valid;
    window.paint_clip = area;
    window.paint_clip_valid = true;
    // The save here is paired with the restore below, which drops the clip region again. No clip
    // is set when `bounds` is empty.
    painter.save();
    if (!bounds.isEmpty()) {
        painter.setClipRegion(clip.intersected(to_qrect(client)));
    }
    paint_launcher_window(painter, window, paint_fonts());
    painter.restore();
    window.paint_clip = saved_clip;
    window.paint_clip_valid = saved_valid;
}

void paint_launcher_window(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts) {
    // Order matters here: the panel is painted after the wall page so that it lies on top of it.
    if (is_control_build(window.context.flavor)) {
        // The wall page fills the client area first itself.
        paint_screen_wall_page(painter, window, fonts);
        paint_connection_settings_panel(painter, window, fonts);
    } else {
        fill_layout_rect(painter, client_layout_rect(window), palette::page);
        paint_home_page(painter, window, fonts);
    }
}

void paint_connection_settings_panel(QPainter& painter, const LauncherWindow& window,
                                     const PaintFonts& fonts) {
    if (!window.settings_panel_open) {
        return;
    }
    const LayoutRect p = connection_settings_panel_rect(window);
    // The panel and its shadow: a tile's repaint beside the panel leaves it alone.
    if (!needs_paint(window, {p.x, p.y, p.width + 5, p.height + 6})) {
        return;
    }
    const ConnectionSettingsLayout f = layout_connection_settings_panel(window);
    // The shadow is drawn first so that the panel covers all of it except a 5 px right edge and a
    // 6 px bottom edge.
    draw_rounded_box(painter, {p.x + 5, p.y + 6, p.width, p.height}, palette::panel_shadow,
                     palette::panel_shadow);
    draw_rounded_box(painter, p, palette::white, palette::border);
    // The title stops 10 px before the close button and ends in an ellipsis rather than running
    // under the button.
    draw_text_in_rect(
        painter, u"自动连接设置 / Automatic connection",
        edges_rect(p.x + 24, p.y + 16, connection_settings_close_rect(window).x - 10, p.y + 44),
        fonts.heading, palette::text_dark, text_single_line | text_end_ellipsis);
    fill_layout_rect(painter, {p.x + 18, p.y + 52, p.width - 36, 1}, palette::border);
    draw_text_in_rect(painter, u"连接 / Connection",
                      edges_rect(p.x + 24, p.y + 54, p.right() - 24, p.y + 72), fonts.small,
                      palette::text_muted, text_single_line);
    // Label rows follow the field rectangles from `layout_connection_settings_panel`, so moving a
    // field moves its label.
    paint_settings_label(painter, p, f.server, u"服务器 / Server", fonts);
    paint_settings_label(painter, p, f.token_file, u"令牌文件 / Token file", fonts);
    paint_settings_label(painter, p, f.transport_secret, u"连接密钥 / Connection key", fonts);
    fill_layout_rect(painter, {p.x + 18, p.y + 184, p.width - 36, 1}, palette::border);
    draw_text_in_rect(painter, u"自动优化 / Automatic optimization",
                      edges_rect(p.x + 24, p.y + 196, p.right() - 24, p.y + 220), fonts.small,
                      palette::text_muted, text_single_line);

    const std::int32_t y = p.y + 226;
    draw_text_in_rect(painter, u"远程操作 / Remote control",
                      edges_rect(p.x + 24, y, p.x + 238, y + 30), fonts.body, palette::text_dark,
                      text_single_line | text_vcenter);
    // The pill is at most 132 px wide and at most a third of the panel. A 300 px panel gives 100
    // px, placed 24 px from the right edge.
    const std::int32_t pill_width = std::min(132, p.width / 3);
    const LayoutRect pill{p.right() - pill_width - 24, y + 4, pill_width, 22};
    draw_pill(painter, pill, palette::surface, palette::success_green);
    draw_text_in_rect(painter, u"自动优化 / Auto optimized", pill, fonts.small,
                      palette::success_green, text_center | text_one_line);

    paint_settings_label(painter, p, f.video_quality, u"画质 / Quality", fonts);
    paint_settings_label(painter, p, f.capture_fps, u"帧率 / FPS", fonts);
    // The note fills the gap between the FPS field and whichever button is higher, with 8 px on
    // each side. Word break and ellipsis trim it when the gap is small.
    const std::int32_t buttons_top = std::min(f.agent_setup.y, f.save.y);
    draw_text_in_rect(
        painter,
        u"局域网优先，公网 Relay 备用；编码自动优先硬件并兼容回退。\r\n"
        u"帧率和画质由你设置，保存后实时下发。 / LAN first; hardware codec auto; FPS "
        u"and quality adjustable.",
        edges_rect(p.x + 24, f.capture_fps.bottom() + 8, p.right() - 24, buttons_top - 8),
        fonts.small, palette::text_muted, text_word_break | text_end_ellipsis);
}

void paint_sharing_header(QPainter& painter, const LauncherWindow& window,
                          const PaintFonts& fonts) {
    const BuildFlavor flavor = window.context.flavor;
    fill_layout_rect(painter, {0, 0, 960, 86}, palette::picture_field);
    // A 1 px border along the band's last row, y 85.
    fill_layout_rect(painter, {0, 85, 960, 1}, palette::border);
    // Light on the dark band: the dark text colour would vanish into it.
    draw_text_in_rect(painter, launcher_header_title(flavor), edges_rect(24, 16, 520, 46),
                      fonts.title, palette::page, text_one_line);
    draw_text_in_rect(painter, product_tagline(flavor), edges_rect(25, 48, 640, 70), fonts.small,
                      palette::text_muted, text_one_line);
    // The role badge pill spans x 712 to 936. The status dot sits inside it at x 726, and the
    // badge text starts at 746, right of the 9 px dot.
    draw_pill(painter, {712, 22, 224, 32}, palette::white, palette::border);
    // Saving here keeps antialiasing, the empty pen and the green brush from leaking into later
    // drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(palette::success_green));
    painter.drawEllipse(QRectF(726, 34, 9, 9));
    painter.restore();
    draw_text_in_rect(painter, product_role_badge(flavor), edges_rect(746, 25, 922, 51),
                      fonts.small, palette::text_dark, text_one_line);
}

void paint_home_step_card(QPainter& painter, const LauncherWindow& window, std::int32_t step,
                          const PaintFonts& fonts) {
    const BuildFlavor flavor = window.context.flavor;
    const RgbColor accent = product_accent_color(flavor);
    const LayoutRect card = home_step_rect(step);
    draw_rounded_box(painter, card, palette::band, palette::border);
    const LayoutRect disc{card.x + 18, card.y + 14, 28, 28};
    draw_pill(painter, disc, palette::white, accent);
    // The step number is made of ASCII digits only, so widening each char to char16_t gives the
    // same text.
    const std::string number = std::to_string(step + 1);
    draw_text_in_rect(painter, std::u16string(number.begin(), number.end()), disc, fonts.small,
                      accent, text_center | text_vcenter | text_single_line);
    draw_text_in_rect(painter, home_step_title(step),
                      edges_rect(card.x + 58, card.y + 7, card.x + 332, card.y + 27), fonts.heading,
                      palette::text_dark, text_one_line);
    draw_text_in_rect(painter, home_step_hint(step),
                      edges_rect(card.x + 58, card.y + 30, card.x + 432, card.y + 49), fonts.small,
                      palette::text_muted, text_one_line);
    const RgbColor tag_color = home_step_tag_color(step, flavor);
    // The tag spans card.x + 346 to 422. The title ends at 332 so it stays clear of the tag.
    const LayoutRect tag{card.x + 346, card.y + 11, 76, 22};
    draw_pill(painter, tag, palette::white, tag_color);
    draw_text_in_rect(painter, home_step_tag(step), tag, fonts.small, tag_color,
                      text_center | text_vcenter | text_single_line);
}

}  // namespace brenmarlow::launcher
