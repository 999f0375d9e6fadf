/*
 * Checks how layout_screen_wall_tile splits a wall cell into a picture, a title bar with a
 * selection box and title text, and a menu button. It also checks when the tile switches to a
 * compact title bar, and that the call writes the cell, checkbox and menu rectangles back into the
 * slot record. The last test lays out a 2x2 page through a fake window port with
 * update_slot_hit_rects. It then checks each hit-test function against the stored rectangles,
 * twice, with every rectangle cleared between the two rounds.
 */
#include "launcher/ui/tile_geometry.h"

#include <gtest/gtest.h>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/hit_test.h"
#include "launcher/ui/settings_values.h"

namespace brenmarlow::launcher {
namespace {

// Returns a zero-size rectangle at the integer midpoint, so {100, 50, 200, 150} gives {200, 125,
// 0, 0}; it gives a point that lies inside a hit rectangle.
LayoutRect centre_of(const LayoutRect& rect) {
    return {rect.x + rect.width / 2, rect.y + rect.height / 2, 0, 0};
}

TEST(TileGeometry, CellDividesIntoPictureTitleBoxAndMenu) {
    LauncherWindow window;
    window.wall.slot_records[3].device_id = "dev";
    window.wall.focused_slot = 3;
    // For the 200 x 150 cell the content is inset by 1 px: x 101, width 198. The picture's 124 px
    // plus the title bar's 24 px end at y 199. The 14 px box is centred in the bar at 175 + (24 -
    // 14) / 2 = 180. The box and the 22 px menu button both end at x 293, 6 px inside the content
    // edge of 299.
    const auto g = layout_screen_wall_tile(window, {100, 50, 200, 150}, 3);
    EXPECT_TRUE(g.valid && g.occupied && g.focused && g.menu_shown);
    EXPECT_FALSE(g.compact);
    EXPECT_EQ(g.picture, (LayoutRect{101, 51, 198, 124}));
    EXPECT_EQ(g.title_bar, (LayoutRect{101, 175, 198, 24}));
    EXPECT_EQ(g.selection_box, (LayoutRect{279, 180, 14, 14}));
    EXPECT_EQ(g.selection_hit, (LayoutRect{269, 175, 28, 24}));
    EXPECT_EQ(g.menu_button, (LayoutRect{271, 147, 22, 22}));
    EXPECT_EQ(g.title_text, (LayoutRect{108, 175, 165, 24}));
    // The layout call itself stores the cell and hit rectangles in the slot, which is what the hit
    // tests later read.
    EXPECT_EQ(window.wall.slot_records[3].rect, (LayoutRect{100, 50, 200, 150}));
    EXPECT_EQ(window.wall.slot_records[3].checkbox_rect, g.selection_hit);
    EXPECT_EQ(window.wall.slot_records[3].menu_rect, g.menu_button);
}

TEST(TileGeometry, CompactFreeAndOfflineTiles) {
    LauncherWindow window;
    // 169 wide or 111 high is compact, 170 x 112 is not, so compact starts below 170 px of width
    // or 112 px of height; the title bar shrinks from 24 to 20 px.
    for (auto [w, h, compact] : {std::tuple{169, 200, true}, {200, 111, true}, {170, 112, false}}) {
        const auto g = layout_screen_wall_tile(window, {0, 0, w, h}, 0);
        EXPECT_EQ(g.compact, compact) << w << "x" << h;
        EXPECT_EQ(g.title_bar.height, compact ? 20 : 24);
    }
    // A free slot has no selection or menu hit area.
    EXPECT_TRUE(window.wall.slot_records[0].checkbox_rect.empty());
    EXPECT_TRUE(window.wall.slot_records[0].menu_rect.empty());

    // The device is neither online nor known offline, because the online state is incomplete, so
    // the tile shows no menu and stores an empty menu rectangle.
    window.wall.slot_records[1].device_id = "gone";
    auto plain = layout_screen_wall_tile(window, {0, 0, 200, 150}, 1);
    EXPECT_FALSE(plain.menu_shown);
    EXPECT_TRUE(window.wall.slot_records[1].menu_rect.empty());
    window.devices.online_state_complete = true;  // known offline: the menu shows
    auto offline = layout_screen_wall_tile(window, {0, 0, 200, 150}, 1);
    EXPECT_TRUE(offline.kept_offline && offline.menu_shown);
    // The checked flag comes from the device id being in checked_devices, even while the online
    // state is incomplete.
    window.devices.checked_devices.insert("gone");
    window.devices.online_state_complete = false;
    EXPECT_TRUE(layout_screen_wall_tile(window, {0, 0, 200, 150}, 1).checked);

    // Slots past the end or below zero give an invalid geometry instead of touching a slot record.
    EXPECT_FALSE(layout_screen_wall_tile(window, {0, 0, 200, 150}, 100).valid);
    EXPECT_FALSE(layout_screen_wall_tile(window, {0, 0, 200, 150}, -1).valid);
}

TEST(TileGeometry, HitRectanglesAreRestoredForThePage) {
    FakeWindowPort port;
    port.client = LayoutRect{0, 0, 960, 640};
    port.add_control(ControlId::layout_combo, true);
    fill_layout_combo(port, ControlId::layout_combo);
    select_layout_option(port, ControlId::layout_combo, "2x2");
    LauncherWindow window;
    window.port = &port;
    window.context.flavor = BuildFlavor::control;
    // Three tiles are visible in the order 7, 2, 40; slot 40 has no device, so it is a free tile
    // on the page.
    window.devices.visible_tile_count = 3;
    window.wall.visible_slot_order[0] = 7;
    window.wall.visible_slot_order[1] = 2;
    window.wall.visible_slot_order[2] = 40;
    window.wall.slot_records[7].device_id = "a";
    window.wall.slot_records[2].device_id = "b";
    window.wall.focused_slot = 2;
    window.wall.slot_records[55].rect = {0, 0, 960,
                                         640};  // a stale rectangle of a slot off the page

    // After the first round every rectangle is cleared, so the second round shows that
    // update_slot_hit_rects rebuilds all of them and also clears stale slots off the page.
    for (int round = 0; round < 2; ++round) {
        update_slot_hit_rects(window);
        EXPECT_TRUE(window.wall.slot_records[55].rect.empty());
        // 2 x 2 in the 693 x 540 tiles area at (232, 92): tiles 342 x 266.
        EXPECT_EQ(window.wall.slot_records[7].rect, (LayoutRect{232, 92, 342, 266}));
        // Neighbouring tiles are 8 px apart: 582 - 232 - 342 = 8 across and 366 - 92 - 266 = 8
        // down, so 2 x 342 + 8 = 692 fits the 693 px width.
        EXPECT_EQ(window.wall.slot_records[2].rect, (LayoutRect{582, 92, 342, 266}));
        EXPECT_EQ(window.wall.slot_records[40].rect, (LayoutRect{232, 366, 342, 266}));
        // The centre of each tile's body rectangle must hit-test back to that slot number, not to
        // its position on the page.
        for (std::int32_t slot : {7, 2, 40}) {
            const auto c =
                centre_of(window.wall.slot_records[static_cast<std::size_t>(slot)].body_rect);
            EXPECT_EQ(hit_test_slot(window, c.x, c.y), slot);
        }
        const auto box = centre_of(window.wall.slot_records[7].checkbox_rect);
        EXPECT_EQ(hit_test_slot_checkbox(window, box.x, box.y), 7);
        const auto menu = centre_of(window.wall.slot_records[2].menu_rect);
        EXPECT_EQ(hit_test_slot_menu_button(window, menu.x, menu.y), 2);
        EXPECT_TRUE(window.wall.slot_records[40].checkbox_rect.empty());  // free slot
        for (Slot& slot : window.wall.slot_records) {
            slot.rect = slot.body_rect = slot.title_rect = slot.checkbox_rect = slot.menu_rect =
                LayoutRect{};
        }
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
