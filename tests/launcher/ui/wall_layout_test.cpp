/*
 * Checks the pure layout helpers of the screen wall: the named grid table and its fallback,
 * fitting a grid into a pixel area under a tile cap, paging a device list by rows, keeping devices
 * in their slots across refreshes, choosing which slots an action targets, letterboxing a remote
 * picture and mapping window points into it, and matching a second click against a first. Each
 * helper takes plain values and returns a result, so every test feeds numbers in and compares
 * fields. In the fit cases the option found by find_screen_wall_layout is passed on to
 * fit_screen_wall_layout.
 */
#include "launcher/ui/wall_layout.h"

#include <gtest/gtest.h>

namespace brenmarlow::launcher {
namespace {

// Every option holds at most 100 tiles and can be found by its own id. Lookup is case-sensitive,
// and an unknown or empty id yields the auto entry.
TEST(WallLayoutTable, LookupIsExactAndFallsBackToAuto) {
    const auto options = screen_wall_layout_options();
    ASSERT_EQ(options.size(), 21u);
    for (const auto& option : options) {
        EXPECT_LE(option.columns * option.rows, 100) << option.id;
        EXPECT_EQ(find_screen_wall_layout(option.id).id, option.id);
    }
    EXPECT_EQ(options[11].id, "11x9");
    EXPECT_EQ(find_screen_wall_layout("4X3").id, "auto");
    EXPECT_EQ(find_screen_wall_layout("").id, "auto");
    EXPECT_EQ(default_screen_wall_layout().label, u"自动适配 / Auto fit");
}

// Each case fits the option's grid into a w x h area, with a cap on usable tiles. Tiles come out
// smaller than area / columns; for example, 20 x 42 = 840 of 1000 pixels.
TEST(WallLayoutFit, GridsForOptionsAreasAndCaps) {
    struct Case {
        const char* id;
        std::int32_t w, h;
        std::uint64_t cap;
        ScreenWallLayout expected;
    };
    // A 0x0 area still yields 1x1-pixel tiles. Auto gives a single tile for a 100x50 area and the
    // full 20x5 grid for a huge one. With 6x4 under a cap of 10, the grid and tiles_per_page stay
    // at 24 while usable_tiles drops to 10.
    const Case cases[] = {
        {"auto", 1920, 1000, 100, {10, 7, 70, 70, 184, 136}},
        {"20x5", 1000, 600, 100, {20, 5, 100, 100, 42, 113}},
        {"11x9", 1000, 600, 100, {11, 9, 99, 99, 83, 59}},
        {"20x5", 0, 0, 100, {20, 5, 100, 100, 1, 1}},
        {"auto", 100, 50, 100, {1, 1, 1, 1, 100, 50}},
        {"auto", 100000, 100000, 100, {20, 5, 100, 100, 4992, 19993}},
        {"6x4", 1000, 600, 24, {6, 4, 24, 24, 160, 144}},
        {"6x4", 1000, 600, 10, {6, 4, 24, 10, 160, 144}},
    };
    for (const auto& c : cases) {
        const auto got = fit_screen_wall_layout(find_screen_wall_layout(c.id), c.w, c.h, c.cap);
        EXPECT_EQ(got.columns, c.expected.columns) << c.id << " " << c.w;
        EXPECT_EQ(got.rows, c.expected.rows) << c.id << " " << c.w;
        EXPECT_EQ(got.tiles_per_page, c.expected.tiles_per_page) << c.id;
        EXPECT_EQ(got.usable_tiles, c.expected.usable_tiles) << c.id;
        EXPECT_EQ(got.tile_width, c.expected.tile_width) << c.id << " " << c.w;
        EXPECT_EQ(got.tile_height, c.expected.tile_height) << c.id << " " << c.h;
    }
}

// An empty list has no rows and shows nothing.
TEST(WallPage, PagingClampsRowsAndTheListLimit) {
    auto empty = compute_screen_wall_page(0, 3, 4, 3);
    EXPECT_EQ(empty.total_rows, 0);
    EXPECT_EQ(empty.first_index, 0u);
    EXPECT_EQ(empty.visible_count, 0u);

    // For 25 devices, scroll row 9, 4 columns and 3 rows: 7 rows exist and at most 7 - 3 = 4 can
    // scroll off. Scroll 9 therefore clamps to 4, and the page starts at 4 * 4 = 16 with the last
    // 9 devices.
    auto last = compute_screen_wall_page(25, 9, 4, 3);
    EXPECT_EQ(last.total_rows, 7);
    EXPECT_EQ(last.max_scroll_row, 4);
    EXPECT_EQ(last.scroll_row, 4);
    EXPECT_EQ(last.first_index, 16u);
    EXPECT_EQ(last.visible_count, 9u);
    EXPECT_EQ(compute_screen_wall_page(25, -3, 4, 3).scroll_row, 0);

    // 12000 devices in 10 columns would need 1200 rows, but total_rows stops at 1000, so the last
    // page starts at (1000 - 10) * 10 = 9900.
    auto big = compute_screen_wall_page(12000, 100000, 10, 10);
    EXPECT_EQ(big.total_rows, 1000);
    EXPECT_EQ(big.first_index, 9900u);
    EXPECT_EQ(big.visible_count, 100u);
    // A grid larger than the wall still shows at most 100 devices.
    EXPECT_EQ(compute_screen_wall_page(500, 0, 20, 20).visible_count, 100u);
}

// Devices already in a slot keep it while the capacity allows. The rest fill the lowest free slots
// in list order, so A and D take 0 and 1 around B at 3 and C at 7.
TEST(WallSlots, VisibleDevicesKeepTheirSlots) {
    std::vector<std::string> slots(100);
    slots[3] = "B";
    slots[7] = "C";
    EXPECT_EQ(assign_screen_wall_slots(slots, {"A", "B", "C", "D"}, 100),
              (std::vector<std::int32_t>{0, 3, 7, 1}));
    // Only the first duplicate keeps the slot; an empty id never keeps one.
    slots[0] = "";
    // The second C and the empty id take free slots 0 and 1, while B keeps 3.
    EXPECT_EQ(assign_screen_wall_slots(slots, {"C", "C", "", "B"}, 100),
              (std::vector<std::int32_t>{7, 0, 1, 3}));
    // The capacity bounds both the page and the slots that can be kept.
    EXPECT_EQ(assign_screen_wall_slots(slots, {"C", "B", "X"}, 5),
              (std::vector<std::int32_t>{0, 3, 1}));
}

// In these cases, checked ids win when any are given; otherwise the broadcast flag targets every
// slot with a session; otherwise only the selected index is targeted. A slot without a session is
// not marked in any of them.
TEST(WallActions, TargetsFollowCheckedThenBroadcastThenSelection) {
    std::vector<ScreenWallSlotSnapshot> slots(100);
    slots[0] = {"a", true, true};
    slots[1] = {"b", false, false};  // checked but no tile session
    slots[2] = {"c", true, false};
    auto count = [](const std::vector<bool>& v) { return std::count(v.begin(), v.end(), true); };

    // b is checked but has no session, so only c is marked, even with broadcast on and slot 0
    // selected.
    auto checked = action_target_slots(slots, {"b", "c"}, true, 0);
    EXPECT_EQ(count(checked), 1);
    EXPECT_TRUE(checked[2]);

    auto broadcast = action_target_slots(slots, {}, true, -1);
    EXPECT_EQ(count(broadcast), 2);
    EXPECT_TRUE(broadcast[0] && broadcast[2]);

    // Selecting b, which has no session, a negative index or an index past the end marks nothing.
    EXPECT_EQ(count(action_target_slots(slots, {}, false, 1)), 0);
    EXPECT_TRUE(action_target_slots(slots, {}, false, 2)[2]);
    EXPECT_EQ(count(action_target_slots(slots, {}, false, -1)), 0);
    EXPECT_EQ(count(action_target_slots(slots, {}, false, 100)), 0);
}

TEST(WallPicture, FitAndPointMapping) {
    // A 1920x1080 picture in a 400x300 area scales to 400x225 and is centred with (300 - 225) / 2
    // = 37 rows above it. A zero-height area gives an empty rect, and a 1x10000 picture still gets
    // a 1-pixel column, centred at x = 199.
    EXPECT_EQ(fit_picture_rect(400, 300, 1920, 1080), (LayoutRect{0, 37, 400, 225}));
    EXPECT_EQ(fit_picture_rect(400, 0, 1920, 1080), LayoutRect{});
    EXPECT_EQ(fit_picture_rect(400, 300, 1, 10000), (LayoutRect{199, 0, 1, 300}));

    const LayoutRect fitted{0, 37, 400, 225};
    // The fitted rect's right and bottom edges are exclusive, so x = 400 and y = 36 fall outside.
    // (399, 261) is its last pixel and maps to the picture's last pixel (1919, 1079).
    EXPECT_EQ(picture_point_at(fitted, 1920, 1080, 400, 100), std::nullopt);
    EXPECT_EQ(picture_point_at(fitted, 1920, 1080, 10, 36), std::nullopt);
    EXPECT_EQ(picture_point_at(fitted, 1920, 1080, 399, 261), (PicturePoint{1919, 1079}));
    EXPECT_EQ(picture_point_at(fitted, 1920, 1080, 0, 37), (PicturePoint{0, 0}));
    EXPECT_EQ(picture_point_at(LayoutRect{0, 0, 1, 1}, 1920, 1080, 0, 0), (PicturePoint{0, 0}));

    // Coordinates beyond the area clamp to the picture's edges, and a zero-height area maps to the
    // origin.
    EXPECT_EQ(clamped_picture_point(-50, 9999, 400, 300, 1920, 1080), (PicturePoint{0, 1079}));
    EXPECT_EQ(clamped_picture_point(200, 150, 400, 0, 1920, 1080), (PicturePoint{0, 0}));
}

// A second click matches only on the same device, no earlier than the first, at most 2000 ms later
// and within the x and y tolerances, with both bounds inclusive. A negative tolerance rejects even
// an identical click, and default-constructed clicks do not match.
TEST(WallClick, MatchesWithinTimeAndDistance) {
    const ScreenWallClick first{"dev", 100, 100, 1000};
    EXPECT_TRUE(first.matches({"dev", 100, 100, 1000}, 2000, 0, 0));
    EXPECT_TRUE(first.matches({"dev", 106, 94, 3000}, 2000, 6, 6));
    EXPECT_FALSE(first.matches({"dev", 100, 100, 3001}, 2000, 6, 6));
    EXPECT_FALSE(first.matches({"dev", 100, 100, 999}, 2000, 6, 6));
    EXPECT_FALSE(first.matches({"dev", 107, 100, 1000}, 2000, 6, 6));
    EXPECT_FALSE(first.matches({"dev", 100, 100, 1000}, 2000, -1, 6));
    EXPECT_FALSE(first.matches({"other", 100, 100, 1000}, 2000, 6, 6));
    EXPECT_FALSE(ScreenWallClick{}.matches(ScreenWallClick{}, 2000, 6, 6));
}

}  // namespace
}  // namespace brenmarlow::launcher
