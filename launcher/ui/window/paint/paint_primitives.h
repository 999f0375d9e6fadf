#pragma once
// The drawing operations every launcher painter shares: text in a box (one line or wrapped, with
// an end ellipsis), text width, rounded boxes, pills, fills and the window's fonts. GUI thread.

#include <QColor>
#include <QFont>
#include <QRect>
#include <string_view>

#include "launcher/build_flavor.h"
#include "launcher/layout_rect.h"
#include "launcher/ui/paint_rules.h"

class QPainter;

namespace brenmarlow::launcher {

// The window's five fonts: title 24 pt, heading 13 pt (both semibold), body 9 pt, small 8 pt and
// the icon font 11 pt; CJK-capable so the bilingual texts need no fallback.
struct PaintFonts {
    QFont title;
    QFont heading;
    QFont body;
    QFont small;
    QFont icon;
    const QFont& of(LauncherFontRole role) const;
};
// Made once on first use (UI thread, after the QApplication) and shared by the window's controls
// and every painter, so painting makes no fonts.
const PaintFonts& paint_fonts();

// How a text sits in its box; always drawn literally (no mnemonic prefixes).
enum TextFlag : unsigned {
    text_left = 0,
    text_center = 1u << 0,
    text_right = 1u << 1,
    text_vcenter = 1u << 2,
    text_single_line = 1u << 3,
    text_word_break = 1u << 4,
    text_end_ellipsis = 1u << 5,
};
inline constexpr unsigned text_one_line = text_single_line | text_vcenter | text_end_ellipsis;

QColor to_qcolor(RgbColor color);
QRect to_qrect(const LayoutRect& rect);
// From left, top, right, bottom edges.
LayoutRect edges_rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

void draw_text_in_rect(QPainter& painter, std::u16string_view text, const LayoutRect& rect,
                       const QFont& font, RgbColor color, unsigned flags);
std::int32_t measure_text_width(QPainter& painter, std::u16string_view text, const QFont& font);
// 8 x 8 corner ellipses, 1-pixel border.
void draw_rounded_box(QPainter& painter, const LayoutRect& rect, RgbColor fill, RgbColor border);
// Corners as round as the box is high.
void draw_pill(QPainter& painter, const LayoutRect& rect, RgbColor fill, RgbColor border);
void fill_layout_rect(QPainter& painter, const LayoutRect& rect, RgbColor color);
// The 4 x 44 bar at the card's left, 18 pixels in.
void draw_card_accent_bar(QPainter& painter, const LayoutRect& card, RgbColor color);

}  // namespace brenmarlow::launcher
