/*
 * Paints the launcher canvas into blank images at chosen sizes and clip regions, then checks
 * single pixels or counts of pixels near a color. PaintedWindow builds a window for a flavor and
 * an optional size. paint_canvas runs paint_launcher_canvas on a fresh blank image, so every check
 * reads pixels the painter drew or left alone.
 */
#include "launcher/ui/window/paint/launcher_painting.h"

#include <gtest/gtest.h>

#include "launcher/ui/window_geometry.h"
#include "tests/launcher/ui/window/paint/paint_test_support.h"

namespace brenmarlow::launcher::testing {
namespace {

// Wraps paint_launcher_canvas with a painter on a fresh blank_image of the given size, clipped to
// clip.
QImage paint_canvas(LauncherWindow& window, int width, int height, const QRegion& clip) {
    QImage image = blank_image(width, height);
    QPainter painter(&image);
    paint_launcher_canvas(painter, window, clip);
    return image;
}

TEST(LauncherCanvas, SettingsPanelAndItsShadow) {
    PaintedWindow painted(BuildFlavor::control);
    LauncherWindow& window = painted.window;
    const LayoutRect p = connection_settings_panel_rect(window);
    const QImage closed = paint_canvas(window, 1280, 800, QRegion(0, 0, 1280, 800));
    // Closed, the settings panel casts no shadow past its right edge.
    EXPECT_NE(pixel(closed, p.right() + 2, p.y + p.height / 2), palette::panel_shadow);

    window.settings_panel_open = true;
    const QImage open = paint_canvas(window, 1280, 800, QRegion(0, 0, 1280, 800));
    // 5 pixels right and 6 below: the shadow shows past the panel's right and bottom edges.
    EXPECT_EQ(pixel(open, p.right() + 4, p.y + p.height / 2), palette::panel_shadow);
    // The shadow ends 4 pixels past the right edge and 5 past the bottom.
    EXPECT_NE(pixel(open, p.right() + 5, p.y + p.height / 2), palette::panel_shadow);
    EXPECT_EQ(pixel(open, p.x + p.width / 2, p.bottom() + 5), palette::panel_shadow);
    EXPECT_NE(pixel(open, p.x + p.width / 2, p.bottom() + 6), palette::panel_shadow);
    // Because the shadow is offset 5 pixels right, it leaves a gap under the panel's left edge: 3
    // pixels below the panel, at x + 2, is not shadow.
    EXPECT_NE(pixel(open, p.x + 2, p.bottom() + 3), palette::panel_shadow);
    EXPECT_EQ(pixel(open, p.x + 10, p.y + 30), palette::white);
    EXPECT_EQ(pixel(open, p.x + p.width / 2, p.y + 52), palette::border);
}

TEST(LauncherCanvas, ClipOutsideTheClientPaintsEverythingAndEmptyPaintsNothing) {
    PaintedWindow painted(BuildFlavor::control, 400, 300);
    // A clip wholly outside the 400 by 300 client area still repaints all of it: no pixel keeps
    // the 255,0,255 of the blank image.
    const QImage image = paint_canvas(painted.window, 400, 300, QRegion(1000, 1000, 10, 10));
    EXPECT_EQ(count_near(image, {0, 0, 400, 300}, {255, 0, 255}, 0), 0);

    // A 0 by 0 window paints nothing, so all 2500 pixels keep the blank color.
    PaintedWindow minimised(BuildFlavor::control, 0, 0);
    const QImage untouched = paint_canvas(minimised.window, 50, 50, QRegion(0, 0, 50, 50));
    EXPECT_EQ(count_near(untouched, {0, 0, 50, 50}, {255, 0, 255}, 0), 50 * 50);
}

TEST(LauncherCanvas, SharingHomePage) {
    PaintedWindow painted(BuildFlavor::share, 960, 640);
    const QImage image = paint_canvas(painted.window, 960, 640, QRegion(0, 0, 960, 640));
    const LayoutRect card = home_header_card_rect();
    const RgbColor green = product_accent_color(BuildFlavor::share);
    // The sharing build's accent is the success green that the checks below look for.
    ASSERT_EQ(green, palette::success_green);
    // HOST MODE: green ink, right-aligned against the card's right edge less 52.
    const LayoutRect role =
        edges_rect(card.right() - 280, card.y + 18, card.right() - 52, card.y + 46);
    // The bounds start inverted so that the first green pixel found sets both; the scan covers the
    // role box.
    int rightmost = role.x;
    int leftmost = role.right();
    for (int y = role.y; y < role.bottom(); ++y) {
        for (int x = role.x; x < role.right(); ++x) {
            if (near(pixel(image, x, y), green, 30)) {
                rightmost = std::max(rightmost, x);
                leftmost = std::min(leftmost, x);
            }
        }
    }
    // Right-aligned text reaches within 4 pixels of the box's right edge and starts more than 100
    // pixels in from its left.
    EXPECT_GE(rightmost, role.right() - 4);
    EXPECT_GT(leftmost, role.x + 100);
    EXPECT_EQ(pixel(image, card.x + 19, card.y + 40), green);  // accent bar
    EXPECT_EQ(pixel(image, card.x + 10, card.y + 80), palette::band);
    // Header band, and a title that stands out from it.
    EXPECT_EQ(pixel(image, 600, 5), palette::picture_field);
    EXPECT_EQ(pixel(image, 600, 85), palette::border);
    // More than 30 pixels in the title area lie within 40 of the page color.
    EXPECT_GT(count_near(image, edges_rect(24, 16, 520, 46), palette::page, 40), 30);
    // Step cards: the number disc's outline in the accent.
    const LayoutRect step = home_step_rect(2);
    // The outline of step card 2's disc is checked 18 pixels right and 28 down from the card's
    // corner, within 40 of the accent.
    EXPECT_TRUE(near(pixel(image, step.x + 18, step.y + 14 + 14), green, 40));
    EXPECT_EQ(pixel(image, 30, 610), palette::band);  // status band
}

}  // namespace
}  // namespace brenmarlow::launcher::testing
