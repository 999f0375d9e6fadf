/*
 * Paints the whole 1280 x 800 launcher canvas of a control-flavor window and checks the wall page:
 * the empty-wall message, the device sidebar, the scrolling custom group list, tile painting under
 * a clip region, the toolbar heading and the transfer strip. Painting also writes state back that
 * the tests then read: group_row_hits, a clamped group_scroll, tile rects and hit boxes in
 * slot_records, paint_clip_valid and each painted session's picture box. Layout functions such as
 * screen_wall_tiles_rect and layout_device_sidebar are called with the same window, so sample
 * points follow the painter's geometry.
 */
#include "launcher/ui/window/paint/wall_page_painting.h"

#include <gtest/gtest.h>

#include "launcher/wall/wall_tile_session.h"
#include "launcher/ui/window/paint/launcher_painting.h"
#include "launcher/ui/window_geometry.h"
#include "tests/launcher/ui/window/paint/paint_test_support.h"

namespace brenmarlow::launcher::testing {
namespace {

class WallPage : public ::testing::Test {
  protected:
    WallPage() : painted(BuildFlavor::control) {}

    QImage paint_all() {
        QImage image = blank_image(1280, 800);
        QPainter painter(&image);
        // A region covering the whole client area, so everything is painted.
        paint_launcher_canvas(painter, window(), QRegion(0, 0, 1280, 800));
        return image;
    }

    // Fills device_ids, screen_titles, slot_records and visible_slot_order at the same index i,
    // then sets visible_tile_count, so each of the first `count` slots shows its device.
    void show_devices(std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            const std::string id = "dev-" + std::to_string(i);
            window().devices.device_ids.push_back(id);
            window().devices.screen_titles.emplace_back();
            window().wall.slot_records[static_cast<std::size_t>(i)].device_id = id;
            window().wall.slot_records[static_cast<std::size_t>(i)].device_index =
                static_cast<std::size_t>(i);
            window().wall.visible_slot_order[static_cast<std::size_t>(i)] = i;
        }
        window().devices.visible_tile_count = count;
    }

    LauncherWindow& window() { return painted.window; }
    PaintedWindow painted;
};

TEST_F(WallPage, EmptyWallShowsThreeCentredLines) {
    const QImage idle = paint_all();
    const LayoutRect t = screen_wall_tiles_rect(window());
    const std::int32_t cy = t.y + t.height / 2;
    // The three lines' box as the painter lays it out: the tile area's width less 64, at least
    // 200, centred. A 900-wide area gives w 836 and x = t.x + 32.
    const std::int32_t w = std::max(200, t.width - 64);
    const std::int32_t x = t.x + (t.width - w) / 2;
    EXPECT_GT(count_near(idle, edges_rect(x, cy - 42, x + w, cy - 8), palette::text_dark, 10), 20);
    EXPECT_GT(count_near(idle, edges_rect(x, cy - 4, x + w, cy + 24), palette::text_muted, 10), 20);
    EXPECT_GT(count_near(idle, edges_rect(x, cy + 28, x + w, cy + 50), palette::accent_blue, 10),
              20);
    // Centred: the first line's ink keeps the same distance from both sides of its box.
    const LayoutRect first = edges_rect(x, cy - 42, x + w, cy - 8);
    int left = first.right();
    int right = first.x;
    for (int py = first.y; py < first.bottom(); ++py) {
        for (int px = first.x; px < first.right(); ++px) {
            if (near(pixel(idle, px, py), palette::text_dark, 40)) {
                left = std::min(left, px);
                right = std::max(right, px);
            }
        }
    }
    // The left margin and the right margin of the ink must agree within 3 pixels.
    EXPECT_NEAR(left - first.x, first.right() - 1 - right, 3);

    window().wall.wall_refresh_running = true;
    const QImage refreshing = paint_all();
    const LayoutRect second = edges_rect(x, cy - 4, x + w, cy + 24);
    // While a refresh runs, the second line's pixels differ from the idle image.
    EXPECT_NE(idle.copy(to_qrect(second)), refreshing.copy(to_qrect(second)));
}

TEST_F(WallPage, SidebarCountsRowsAndHits) {
    const QImage image = paint_all();
    const DeviceSidebarLayout l = layout_device_sidebar(window());
    // With no devices online, the summary is muted and holds no green.
    EXPECT_GT(count_near(image, l.connection_summary, palette::text_muted, 10), 10);
    EXPECT_EQ(count_near(image, l.connection_summary, palette::success_green, 30), 0);
    // Four built-in rows, the first ("all") the current one.
    ASSERT_EQ(window().group_row_hits.size(), 4u);
    EXPECT_EQ(window().group_row_hits[0].group_key, "all");
    EXPECT_EQ(window().group_row_hits[3].group_key, "ungrouped");
    const LayoutRect row = window().group_row_hits[0].rect;
    EXPECT_EQ(pixel(image, row.x + 1, row.y + row.height / 2), palette::accent_blue);
    EXPECT_EQ(pixel(image, row.x + row.width / 2, row.y + 2), palette::current_row);
    const LayoutRect other = window().group_row_hits[1].rect;
    EXPECT_EQ(pixel(image, other.x + other.width / 2, other.y + 2), palette::white);
    // A grey status dot: nothing online.
    EXPECT_EQ(pixel(image, row.x + 16, row.y + 16), adjust_color(palette::text_muted, 50));
    EXPECT_GT(count_near(image, l.custom_groups, palette::text_muted, 10), 10);

    // One of two devices online turns the summary green and the "all" row's dot success_green.
    window().devices.device_ids = {"a", "b"};
    window().devices.online_device_ids = {"a"};
    const QImage online = paint_all();
    EXPECT_GT(count_near(online, l.connection_summary, palette::success_green, 10), 10);
    EXPECT_EQ(pixel(online, row.x + 16, row.y + 16), palette::success_green);

    window().sidebar_collapsed = true;
    paint_all();
    // A collapsed sidebar paints no group rows, and painting clears the hits left from the last
    // paint.
    EXPECT_TRUE(window().group_row_hits.empty());
}

TEST_F(WallPage, CustomGroupListScrollsWithAThumb) {
    for (int i = 0; i < 40; ++i) {
        window().devices.workspace.groups.push_back({"g" + std::to_string(i), u"group", {}});
    }
    window().group_scroll = 1000;
    const QImage image = paint_all();
    const LayoutRect g = layout_device_sidebar(window()).custom_groups;
    // Custom group rows are 34 pixels high. A scroll of 1000 is clamped to the last full page, 40
    // less the visible rows, so the last hit row is group 39.
    const std::int32_t visible = std::max(1, g.height / 34);
    EXPECT_EQ(window().group_scroll, 40 - visible);
    EXPECT_EQ(window().group_row_hits.back().group_index, 39);
    int thumb = 0;
    for (int y = g.y; y < g.bottom(); ++y) {
        // Counts accent_blue pixels in the thumb's column, 3 pixels in from the list's right edge.
        thumb += pixel(image, g.right() - 3, y) == palette::accent_blue ? 1 : 0;
    }
    EXPECT_GE(thumb, 24);
    // At the end of the list the thumb sits at the bottom.
    EXPECT_EQ(pixel(image, g.right() - 3, g.bottom() - 1), palette::accent_blue);
}

TEST_F(WallPage, TilesOutsideTheClipKeepTheirPixelsButGetHitBoxes) {
    show_devices(4);
    const QImage full = paint_all();
    ASSERT_FALSE(window().wall.slot_records[0].rect.empty());
    const LayoutRect first = window().wall.slot_records[0].rect;
    const LayoutRect second = window().wall.slot_records[1].rect;
    QImage image = blank_image(1280, 800);
    {
        QPainter painter(&image);
        // Only the second tile's rect is in the region.
        paint_launcher_canvas(painter, window(), QRegion(to_qrect(second)));
    }
    // The first tile's pixels keep the magenta fill, and the second tile matches the full paint
    // exactly.
    EXPECT_EQ(count_near(image, first, {255, 0, 255}, 0), first.width * first.height);
    EXPECT_EQ(image.copy(to_qrect(second)), full.copy(to_qrect(second)));
    // Hit boxes are still laid out for every tile, painted or not, and the clip is left marked
    // invalid.
    EXPECT_EQ(window().wall.slot_records[0].rect, first);
    EXPECT_FALSE(window().wall.slot_records[3].body_rect.empty());
    EXPECT_FALSE(window().paint_clip_valid);

    // The first and the last tile: their bounding box holds the other two, which the region
    // does not, so only those two are painted (a painted live tile learns its box).
    const LayoutRect last = window().wall.slot_records[3].rect;
    const QRect bounds = to_qrect(first).united(to_qrect(last));
    ASSERT_TRUE(bounds.contains(to_qrect(window().wall.slot_records[1].rect)));
    ASSERT_TRUE(bounds.contains(to_qrect(window().wall.slot_records[2].rect)));
    for (std::size_t slot = 0; slot < 4; ++slot) {
        // Gives every tile a session, so a painted tile records its picture box in it.
        window().wall.slot_records[slot].session = std::make_unique<ScreenWallSession>();
    }
    QImage corners = blank_image(1280, 800);
    {
        QPainter painter(&corners);
        paint_launcher_canvas(painter, window(),
                              QRegion(to_qrect(first)).united(QRegion(to_qrect(last))));
    }
    // A box of (0, 0) means it was never set: only tiles 0 and 3, the ones inside the region,
    // record one.
    const auto unset = std::make_pair(0u, 0u);
    EXPECT_NE(window().wall.slot_records[0].session->picture_box(), unset);
    EXPECT_NE(window().wall.slot_records[3].session->picture_box(), unset);
    EXPECT_EQ(window().wall.slot_records[1].session->picture_box(), unset);
    EXPECT_EQ(window().wall.slot_records[2].session->picture_box(), unset);
    // An unpainted tile still gets its body hit box.
    EXPECT_FALSE(window().wall.slot_records[2].body_rect.empty());
}

TEST_F(WallPage, ColumnBoxAndHeading) {
    const QImage image = paint_all();
    // Built from the same area rect and sidebar state the painter uses.
    const SelectionToolbarLayout t =
        layout_selection_toolbar(screen_wall_area_rect(window()), window().sidebar_collapsed);
    EXPECT_GT(count_near(image, t.density_value, palette::text_dark, 10), 5);
    EXPECT_GT(count_near(image, t.title, palette::text_dark, 10), 20);
    // Column 2 of the wall area is the white heading background at row 20 and a border line at row
    // 41.
    EXPECT_EQ(pixel(image, screen_wall_area_rect(window()).x + 2, 20), palette::white);
    EXPECT_EQ(pixel(image, screen_wall_area_rect(window()).x + 2, 41), palette::border);
}

TEST_F(WallPage, TransferStripShowsTheBatchTrack) {
    // Replaces the batch source, so the strip shows one batch in progress at 50 percent.
    window().file_batch_figures = [](const LauncherWindow&) {
        TransferStripBatch batch;
        batch.in_progress = true;
        batch.percent = 50;
        batch.total_files = 2;
        batch.bytes_sent_label = u"1 B";
        batch.bytes_total_label = u"2 B";
        return std::optional<TransferStripBatch>(batch);
    };
    const QImage image = paint_all();
    const LayoutRect strip = transfer_status_rect(window());
    ASSERT_GE(strip.width, 80);
    // The track runs two rows above the strip's bottom. At 50 percent it is accent_blue from the
    // left edge to just before the middle and white at the right end.
    const int y = strip.bottom() - 2;
    EXPECT_EQ(pixel(image, strip.x + 1, y), palette::accent_blue);
    EXPECT_EQ(pixel(image, strip.x + strip.width / 2 - 2, y), palette::accent_blue);
    EXPECT_EQ(pixel(image, strip.right() - 2, y), palette::white);
    EXPECT_GT(count_near(image, {strip.x, strip.y, strip.width, strip.height - 5},
                         palette::accent_blue, 10),
              20);
}

}  // namespace
}  // namespace brenmarlow::launcher::testing
