/*
 * Checks the basic drawing helpers by painting onto white images: rounded boxes, pills, rect
 * fills, text with alignment, line breaks and elision, and text measurement. Two local scanners
 * reduce a region to the rows, or the first and last columns, that hold a pixel within 60 of a
 * colour. With them the tests check where ink landed, its span and its centring without depending
 * on glyph shapes.
 */
#include "launcher/ui/window/paint/paint_primitives.h"

#include <gtest/gtest.h>

#include "tests/launcher/ui/window/paint/paint_test_support.h"

namespace brenmarlow::launcher::testing {
namespace {

// Rows of `rect` that hold any pixel close to `color`.
std::vector<int> inked_rows(const QImage& image, const LayoutRect& rect, RgbColor color) {
    // Scans one-pixel-high strips from top to bottom, so the rows come out in increasing order. A
    // rect with no matching pixel gives an empty vector.
    std::vector<int> rows;
    for (int y = rect.y; y < rect.bottom(); ++y) {
        if (count_near(image, {rect.x, y, rect.width, 1}, color, 60) > 0) {
            rows.push_back(y);
        }
    }
    return rows;
}

TEST(PaintPrimitives, BoxesAndPills) {
    QImage image = blank_image(100, 60, Qt::white);
    QPainter painter(&image);
    // Box at 10,10, 40 x 20: its outline covers columns 10..49 and rows 10..29. So (30,10),
    // (30,29) and (10,20) lie on the outline, (30,20) is inside and (30,30) is one row below it.
    draw_rounded_box(painter, {10, 10, 40, 20}, palette::surface, palette::accent_blue);
    draw_pill(painter, {60, 10, 30, 10}, palette::danger_red, palette::danger_red);
    // A zero-height rect must paint nothing. The last check confirms that all 1000 pixels of the
    // 100 x 10 strip at the bottom stay white.
    fill_layout_rect(painter, {0, 50, 100, 0}, palette::text_dark);  // empty: nothing
    painter.end();
    EXPECT_EQ(pixel(image, 30, 10), palette::accent_blue);
    EXPECT_EQ(pixel(image, 30, 29), palette::accent_blue);
    EXPECT_EQ(pixel(image, 10, 20), palette::accent_blue);
    EXPECT_EQ(pixel(image, 30, 20), palette::surface);
    EXPECT_EQ(pixel(image, 30, 30), palette::white);
    // (75,15) is the middle of the 30 x 10 pill.
    EXPECT_EQ(pixel(image, 75, 15), palette::danger_red);
    // The pill's ends are round: its corner pixel stays background.
    EXPECT_EQ(pixel(image, 60, 10), palette::white);
    EXPECT_EQ(count_near(image, {0, 50, 100, 10}, palette::white, 0), 1000);
}

TEST(PaintPrimitives, TextAlignmentLineBreaksAndEllipsis) {
    const PaintFonts& fonts = paint_fonts();
    QImage image = blank_image(300, 120, Qt::white);
    QPainter painter(&image);
    // A short word aligned right in a 300-wide box leaves the left 200 columns clean and puts its
    // ink in the last 50.
    draw_text_in_rect(painter, u"right", {0, 0, 300, 30}, fonts.body, palette::text_dark,
                      text_right | text_one_line);
    // The "\r\n" pair must act as one line break, giving two lines.
    draw_text_in_rect(painter, u"first\r\nsecond", {0, 40, 300, 80}, fonts.body, palette::text_dark,
                      text_word_break);
    const std::u16string long_text(200, u'W');
    // Measuring goes through the painter; 200 'W's in the small font are wider than 100 pixels.
    EXPECT_GT(measure_text_width(painter, long_text, fonts.small), 100);
    painter.end();
    EXPECT_EQ(count_near(image, {0, 0, 200, 30}, palette::text_dark, 60), 0);
    EXPECT_GT(count_near(image, {250, 0, 50, 30}, palette::text_dark, 60), 5);
    // Two lines with a gap between them.
    const std::vector<int> rows = inked_rows(image, {0, 40, 300, 80}, palette::text_dark);
    ASSERT_FALSE(rows.empty());
    // Any jump of more than one row between inked rows marks a blank gap between two lines, and a
    // span of more than 15 rows rules out a single line.
    bool gap = false;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        gap = gap || rows[i] - rows[i - 1] > 1;
    }
    EXPECT_TRUE(gap);
    EXPECT_GT(rows.back() - rows.front(), 15);
}

// Columns of `rect` that hold any pixel close to `color`: first and last, or -1, -1.
std::pair<int, int> inked_columns(const QImage& image, const LayoutRect& rect, RgbColor color) {
    // Both start at -1 and `first` is set only on the first hit, so an empty region gives (-1, -1)
    // and a single inked column x gives (x, x).
    int first = -1;
    int last = -1;
    for (int x = rect.x; x < rect.right(); ++x) {
        if (count_near(image, {x, rect.y, 1, rect.height}, color, 60) > 0) {
            first = first < 0 ? x : first;
            last = x;
        }
    }
    return {first, last};
}

TEST(PaintPrimitives, RepeatedTextsFollowTheirBoxFontAndColour) {
    // One-line texts are kept laid out between paints: each draw must still honour its own
    // box, font and colour.
    const PaintFonts& fonts = paint_fonts();
    const std::u16string text(30, u'W');
    QImage image = blank_image(400, 130, Qt::white);
    QPainter painter(&image);
    // The narrow box is drawn first, then the same text in the same font in a wide box, then again
    // in red. If laid-out text were reused without its box or colour, the wide line would come out
    // elided or the red line in text_dark.
    draw_text_in_rect(painter, text, {0, 30, 80, 24}, fonts.body, palette::text_dark,
                      text_one_line);
    draw_text_in_rect(painter, text, {0, 0, 400, 24}, fonts.body, palette::text_dark,
                      text_one_line);
    draw_text_in_rect(painter, text, {0, 60, 400, 24}, fonts.body, palette::danger_red,
                      text_one_line);
    draw_text_in_rect(painter, u"W", {0, 90, 400, 40}, fonts.body, palette::text_dark,
                      text_center | text_one_line);
    EXPECT_GT(measure_text_width(painter, text, fonts.body),
              measure_text_width(painter, text, fonts.small));
    painter.end();

    const auto wide = inked_columns(image, {0, 0, 400, 24}, palette::text_dark);
    const auto narrow = inked_columns(image, {0, 30, 400, 24}, palette::text_dark);
    const auto again = inked_columns(image, {0, 60, 400, 24}, palette::danger_red);
    // Thirty 'W's in the body font reach past column 150 when the box allows it.
    EXPECT_GT(wide.second, 150);
    // The 80-wide box still shows ink, but it ends before column 80.
    EXPECT_GE(narrow.first, 0);
    EXPECT_LT(narrow.second, 80);  // elided inside its box
    // The wide form again, in the new colour (its faint edges may differ by a pixel).
    EXPECT_NEAR(again.first, wide.first, 1);
    EXPECT_NEAR(again.second, wide.second, 1);
    EXPECT_EQ(count_near(image, {0, 60, 400, 24}, palette::text_dark, 30), 0);
    const auto centred = inked_columns(image, {0, 90, 400, 40}, palette::text_dark);
    // The single 'W' in a centred 400 x 40 box must have its ink centred within 3 pixels of column
    // 200, and its rows within 3 pixels of row 110 = 90 + 40 / 2.
    EXPECT_NEAR((centred.first + centred.second) / 2, 200, 3);
    const std::vector<int> rows = inked_rows(image, {0, 90, 400, 40}, palette::text_dark);
    ASSERT_FALSE(rows.empty());
    EXPECT_NEAR((rows.front() + rows.back()) / 2, 110, 3);
}

}  // namespace
}  // namespace brenmarlow::launcher::testing
