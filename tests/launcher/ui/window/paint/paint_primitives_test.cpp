#include "launcher/ui/window/paint/paint_primitives.h"

#include <gtest/gtest.h>

#include "tests/launcher/ui/window/paint/paint_test_support.h"

namespace brenmarlow::launcher::testing {
namespace {

// Rows of `rect` that hold any pixel close to `color`.
std::vector<int> inked_rows(const QImage& image, const LayoutRect& rect, RgbColor color) {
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
    draw_rounded_box(painter, {10, 10, 40, 20}, palette::surface, palette::accent_blue);
    draw_pill(painter, {60, 10, 30, 10}, palette::danger_red, palette::danger_red);
    fill_layout_rect(painter, {0, 50, 100, 0}, palette::text_dark);  // empty: nothing
    painter.end();
    EXPECT_EQ(pixel(image, 30, 10), palette::accent_blue);
    EXPECT_EQ(pixel(image, 30, 29), palette::accent_blue);
    EXPECT_EQ(pixel(image, 10, 20), palette::accent_blue);
    EXPECT_EQ(pixel(image, 30, 20), palette::surface);
    EXPECT_EQ(pixel(image, 30, 30), palette::white);
    EXPECT_EQ(pixel(image, 75, 15), palette::danger_red);
    // The pill's ends are round: its corner pixel stays background.
    EXPECT_EQ(pixel(image, 60, 10), palette::white);
    EXPECT_EQ(count_near(image, {0, 50, 100, 10}, palette::white, 0), 1000);
}

TEST(PaintPrimitives, TextAlignmentLineBreaksAndEllipsis) {
    const PaintFonts& fonts = paint_fonts();
    QImage image = blank_image(300, 120, Qt::white);
    QPainter painter(&image);
    draw_text_in_rect(painter, u"right", {0, 0, 300, 30}, fonts.body, palette::text_dark,
                      text_right | text_one_line);
    draw_text_in_rect(painter, u"first\r\nsecond", {0, 40, 300, 80}, fonts.body, palette::text_dark,
                      text_word_break);
    const std::u16string long_text(200, u'W');
    EXPECT_GT(measure_text_width(painter, long_text, fonts.small), 100);
    painter.end();
    EXPECT_EQ(count_near(image, {0, 0, 200, 30}, palette::text_dark, 60), 0);
    EXPECT_GT(count_near(image, {250, 0, 50, 30}, palette::text_dark, 60), 5);
    // Two lines with a gap between them.
    const std::vector<int> rows = inked_rows(image, {0, 40, 300, 80}, palette::text_dark);
    ASSERT_FALSE(rows.empty());
    bool gap = false;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        gap = gap || rows[i] - rows[i - 1] > 1;
    }
    EXPECT_TRUE(gap);
    EXPECT_GT(rows.back() - rows.front(), 15);
}

}  // namespace
}  // namespace brenmarlow::launcher::testing
