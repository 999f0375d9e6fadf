/*
 * Checks the wall's input helpers: hit tests over slot and group-row rectangles, the raising of
 * system click limits to minimums, pairing presses into clicks and double clicks, and the home
 * card's step texts. Rectangles are given as x, y, width and height, and their right and bottom
 * edges are exclusive. Where rectangles overlap, the lower slot index or the earlier row wins.
 */
#include "launcher/ui/hit_test.h"

#include <gtest/gtest.h>

#include "launcher/ui/home_texts.h"

namespace brenmarlow::launcher {
namespace {

TEST(HitTest, LowestSlotWinsAndEdgesAreExclusive) {
    LauncherWindow window;
    window.wall.slot_records[4].rect = {0, 0, 100, 100};
    window.wall.slot_records[5].rect = {100, 0, 100, 100};
    window.wall.slot_records[9].rect = {50, 50, 100, 100};  // overlaps 4 and 5
    // x 100 is one past slot 4's last column, 99, and is the first column of slot 5.
    EXPECT_EQ(hit_test_slot_cell(window, 100, 10), 5);
    EXPECT_EQ(hit_test_slot_cell(window, 99, 10), 4);
    // (60, 60) lies in both slot 4 and slot 9, so the lower index wins. (149, 149) lies only in
    // slot 9, whose last row and column are 149.
    EXPECT_EQ(hit_test_slot_cell(window, 60, 60), 4);
    EXPECT_EQ(hit_test_slot_cell(window, 120, 60), 5);
    EXPECT_EQ(hit_test_slot_cell(window, 149, 149), 9);
    EXPECT_EQ(hit_test_slot_cell(window, 150, 150), -1);

    // Empty rectangles (free slots, hidden menus) never hit.
    window.wall.slot_records[2].checkbox_rect = {0, 0, 0, 30};
    window.wall.slot_records[2].menu_rect = {0, 0, 30, 0};
    EXPECT_EQ(hit_test_slot_checkbox(window, 0, 0), -1);
    EXPECT_EQ(hit_test_slot_menu_button(window, 0, 0), -1);
    window.wall.slot_records[7].title_rect = {5, 5, 10, 10};
    EXPECT_EQ(hit_test_slot_title(window, 5, 5), 7);
}

TEST(HitTest, GroupRowsInDrawingOrder) {
    LauncherWindow window;
    // The second row overlaps the first from y 0 to 33, so y 10 finds "all". y 40 falls only in
    // the second row. The third row spans y 68 to 101, so y 102 finds nothing.
    window.group_row_hits = {
        {{0, 0, 100, 34}, "all", -1}, {{0, 0, 100, 68}, "k", 0}, {{0, 68, 100, 34}, "j", 1}};
    EXPECT_EQ(hit_test_group_row(window, 10, 10)->group_key, "all");
    EXPECT_EQ(hit_test_group_row(window, 10, 40)->group_index, 0);
    EXPECT_EQ(hit_test_group_row(window, 10, 101)->group_key, "j");
    EXPECT_FALSE(hit_test_group_row(window, 10, 102).has_value());
}

TEST(HitTest, SystemValuesAreRaisedToTheMinimums) {
    // The arguments are the system double-click time, the double-click x and y distances, and the
    // drag x and y distances. Here 500 ms rises to 650 ms, 4 rises to 12 for a double click and to
    // 6 for a drag, while larger values are kept.
    const auto raised = click_limits(500, 4, 4, 4, 4);
    EXPECT_EQ(raised.double_click_time_ms, 650u);
    EXPECT_EQ(raised.double_click_dx, 12);
    EXPECT_EQ(raised.drag_dx, 6);
    const auto kept = click_limits(900, 20, 30, 8, 9);
    EXPECT_EQ(kept.double_click_time_ms, 900u);
    EXPECT_EQ(kept.double_click_dy, 30);
    EXPECT_EQ(kept.drag_dy, 9);
}

struct ClickFixture : ::testing::Test {
    LauncherWindow window;
    ClickLimits limits = click_limits(500, 4, 4, 4, 4);

    ClickFixture() {
        window.wall.slot_records[0].device_id = "dev-a";
        window.wall.slot_records[1].device_id = "dev-b";
        window.wall.slot_records[0].body_rect = {0, 0, 200, 150};
        window.wall.slot_records[1].body_rect = {208, 0, 200, 150};
        // Having no device id is what makes this slot free.
        window.wall.slot_records[2].body_rect = {416, 0, 200, 150};  // a free slot
    }

    void press(std::int32_t x, std::int32_t y, std::uint64_t time) {
        window.pending_press =
            make_screen_wall_click(window, hit_test_slot(window, x, y), x, y, time);
    }
};

TEST_F(ClickFixture, ReleaseWithin2000MsAndTheDragDistanceCompletesAClick) {
    struct Case {
        std::int32_t release_x;
        std::uint64_t release_time;
        bool click;
    };
    // Every press is at (50, 50) at 1000 ms. A release at 3000 ms comes 2000 ms later and still
    // clicks; 3001 ms does not. x 56 moves 6 pixels, the drag limit, and still clicks; x 57 moves
    // 7 and does not. x 258 lands inside slot 1's body, which spans 208 to 407: another tile.
    for (const Case c : {Case{50, 3000, true},
                         {50, 3001, false},
                         {56, 1000, true},
                         {57, 1000, false},
                         {258, 1000, false}}) {
        press(50, 50, 1000);
        complete_click(window, c.release_x, 50, c.release_time, limits);
        // The pending press is spent whether or not a click resulted.
        EXPECT_TRUE(window.pending_press.empty());
        EXPECT_EQ(!window.last_click.empty(), c.click) << c.release_x << " " << c.release_time;
    }
    // Releasing over a free slot's picture empties the last click.
    press(450, 50, 1000);
    complete_click(window, 450, 50, 1000, limits);
    EXPECT_TRUE(window.last_click.empty());
}

TEST_F(ClickFixture, ASecondPressMakesAPairOnceWithinTheDoubleClickLimits) {
    press(50, 50, 1000);
    complete_click(window, 50, 50, 1100, limits);
    // 10 pixels right is inside the raised 12-pixel distance; the test empties last_click.
    EXPECT_TRUE(is_double_click(window, make_screen_wall_click(window, 0, 60, 50, 1700), limits));
    // The matched pair emptied last_click, so the same second press finds nothing to pair with.
    EXPECT_FALSE(is_double_click(window, make_screen_wall_click(window, 0, 60, 50, 1700), limits));

    press(50, 50, 1000);
    complete_click(window, 50, 50, 1100, limits);
    // x 70 is 20 pixels from the first press, beyond the 12-pixel limit.
    EXPECT_FALSE(is_double_click(window, make_screen_wall_click(window, 0, 70, 50, 1200), limits));

    // The same point on another device's tile never pairs.
    press(50, 50, 1000);
    complete_click(window, 50, 50, 1100, limits);
    window.wall.slot_records[0].device_id = "dev-b";
    EXPECT_FALSE(is_double_click(window, make_screen_wall_click(window, 1, 50, 50, 1200), limits));
    // Slot indexes 100 and -1 both give an empty click, whose time is 0.
    EXPECT_TRUE(make_screen_wall_click(window, 100, 5, 5, 9).empty());
    EXPECT_EQ(make_screen_wall_click(window, -1, 5, 5, 9).time_ms, 0u);
}

TEST(HomeTexts, StepsTagsAndColours) {
    const RgbColor green{18, 165, 116};
    const RgbColor blue{54, 111, 232};
    // Steps count from 0 but their titles from 1. Indexes past either end, 7 and -1 here, read as
    // step index 3.
    EXPECT_EQ(home_step_title(0), u"Step 1  Agent ID");
    EXPECT_EQ(home_step_title(3), u"Step 4  令牌文件");
    EXPECT_EQ(home_step_title(7), home_step_title(3));
    EXPECT_EQ(home_step_hint(-1), home_step_hint(3));
    for (std::int32_t step : {0, 1}) {
        EXPECT_EQ(home_step_tag(step), u"Auto");
        // Auto steps take the build flavor's colour, green for share and blue for control;
        // optional steps take grey in the share build.
        EXPECT_EQ(home_step_tag_color(step, BuildFlavor::share), green);
        EXPECT_EQ(home_step_tag_color(step, BuildFlavor::control), blue);
    }
    for (std::int32_t step : {2, 3, 9}) {
        EXPECT_EQ(home_step_tag(step), u"Optional");
        EXPECT_EQ(home_step_tag_color(step, BuildFlavor::share), (RgbColor{104, 114, 128}));
    }
    EXPECT_EQ(home_card_title(), u"被控端入网 / Agent onboarding");
}

}  // namespace
}  // namespace brenmarlow::launcher
