/*
 * Checks the launcher window's layout rectangles against fixed numbers. The fixture pairs a
 * LauncherWindow with a FakeWindowPort, and set_client installs a client size and attaches the
 * port. With no port, or an empty client area, every layout works from a 960x640 client. The tests
 * cover the sidebar, wall, tiles, scrollbar, toolbar and panel, the share flavor's fixed
 * rectangles, LayoutRect's half-open edges and paint clipping.
 */
#include "launcher/ui/window_geometry.h"

#include <gtest/gtest.h>

#include "launcher/ui/fake_window_port.h"

namespace brenmarlow::launcher {
namespace {

struct GeometryFixture : ::testing::Test {
    LauncherWindow window;
    FakeWindowPort port;

    // Layout reads the size through window.port, so a test that skips this call gets the 960x640
    // fallback.
    void set_client(std::int32_t width, std::int32_t height) {
        port.client = LayoutRect{0, 0, width, height};
        window.port = &port;
    }
};

TEST_F(GeometryFixture, WithoutAWindowEveryLayoutSees960x640) {
    window.context.flavor = BuildFlavor::control;
    EXPECT_EQ(launcher_client_rect(window), (LayoutRect{0, 0, 960, 640}));
    port.client = LayoutRect{0, 0, 0, 400};  // an empty client area counts as none
    window.port = &port;
    EXPECT_EQ(launcher_client_rect(window), (LayoutRect{0, 0, 960, 640}));

    EXPECT_EQ(device_sidebar_rect(window), (LayoutRect{0, 0, 220, 640}));
    EXPECT_EQ(screen_wall_area_rect(window), (LayoutRect{220, 0, 740, 640}));
    // The tiles sit 12 inside the wall area (220+12=232) and end at 925. The scrollbar starts 6
    // later at 931 and is 17 wide, ending at 948, 12 short of 960. The height is 640-92-8=540.
    EXPECT_EQ(screen_wall_tiles_rect(window), (LayoutRect{232, 92, 693, 540}));
    EXPECT_EQ(wall_scrollbar_rect(window), (LayoutRect{931, 92, 17, 540}));
    const auto toolbar = layout_selection_toolbar(screen_wall_area_rect(window), false);
    EXPECT_EQ(toolbar.sort.width, 168);
    // The sort control ends at 780+168=948, which keeps the wall's 12-pixel right margin.
    EXPECT_EQ(toolbar.sort.x, 780);
    EXPECT_EQ(toolbar.quick_actions.right(), 668);
    EXPECT_EQ(toolbar.density_down.x, 674);
    // With the sidebar shown, the transfer status rectangle here has no width.
    EXPECT_EQ(transfer_status_rect(window).width, 0);
}

TEST_F(GeometryFixture, CollapsedSidebarGivesTheWallTheWholeWidth) {
    window.context.flavor = BuildFlavor::control;
    window.sidebar_collapsed = true;
    EXPECT_EQ(device_sidebar_rect(window).width, 0);
    EXPECT_EQ(screen_wall_area_rect(window), (LayoutRect{0, 0, 960, 640}));
    // The tiles keep the same right edge, 925, and only gain the 220 pixels of sidebar on the left
    // (913 = 693+220).
    EXPECT_EQ(screen_wall_tiles_rect(window), (LayoutRect{12, 92, 913, 540}));
    const auto sidebar = layout_device_sidebar(window);
    EXPECT_EQ(sidebar.sidebar_button, (LayoutRect{12, 7, 28, 28}));
    EXPECT_TRUE(sidebar.search.empty());
    EXPECT_TRUE(sidebar.new_group.empty());
    const auto toolbar = layout_selection_toolbar(screen_wall_area_rect(window), true);
    // With the second argument true, the title clears the 28-wide sidebar button at x 12 with a 12
    // gap (12+28+12=52), and sort widens from 168 to 240.
    EXPECT_EQ(toolbar.title.x, 52);
    EXPECT_EQ(toolbar.sort.width, 240);
    EXPECT_EQ(transfer_status_rect(window), (LayoutRect{458, 49, 136, 28}));
}

TEST_F(GeometryFixture, ToolbarBreakpointAndSidebarWidths) {
    // The breakpoint is an area width of 1080. At 1079 connect and title get the narrow widths 116
    // and 180; at 1080 they get 126 and 220.
    const auto narrow = layout_selection_toolbar({0, 0, 1079, 600}, false);
    EXPECT_EQ(narrow.connect.width, 116);
    EXPECT_EQ(narrow.title.width, 180);
    const auto wide = layout_selection_toolbar({0, 0, 1080, 600}, false);
    EXPECT_EQ(wide.connect.width, 126);
    EXPECT_EQ(wide.title.width, 220);
    // Connect keeps a 12 right margin (1080-12), and refresh sits 100 to its left.
    EXPECT_EQ(wide.connect.right(), 1068);
    EXPECT_EQ(wide.refresh.x, wide.connect.x - 100);
    // In a narrow area the mode buttons give way to the refresh button, not the title.
    const auto cramped = layout_selection_toolbar({0, 0, 500, 600}, false);
    EXPECT_EQ(cramped.mode_single.x, cramped.refresh.x - 228);
    EXPECT_EQ(cramped.mode_view.right(), cramped.refresh.x - 6);

    // The pairs fit a third of the client width, rounded down, held between 196 and 220: 659/3
    // gives 219 and 660/3 gives 220.
    for (auto [width, sidebar] :
         {std::pair{500, 196}, {600, 200}, {659, 219}, {660, 220}, {2000, 220}}) {
        set_client(width, 500);
        EXPECT_EQ(device_sidebar_rect(window).width, sidebar) << width;
    }
}

TEST_F(GeometryFixture, SidebarFooterOnlyForACustomGroup) {
    set_client(960, 640);
    auto plain = layout_device_sidebar(window);
    // With no custom group selected, the list runs to 10 above the bottom and the rename button
    // sits only 6 above it.
    EXPECT_EQ(plain.custom_groups.bottom(), 640 - 10);
    EXPECT_EQ(plain.rename_group.y, 640 - 6);
    // Adding the group and selecting it makes the current group a custom one, which opens a
    // 32-high footer.
    window.devices.workspace.groups.push_back({"k", u"Lab", {}});
    window.devices.workspace.current_group = "k";
    auto custom = layout_device_sidebar(window);
    EXPECT_EQ(custom.custom_groups.bottom(), 640 - 42);
    // The buttons end at 630, 10 above the bottom. Together they span 97+6+97=200, from x 10 to
    // 210, inside the 220 sidebar.
    EXPECT_EQ(custom.rename_group, (LayoutRect{10, 602, 97, 28}));
    EXPECT_EQ(custom.delete_group, (LayoutRect{113, 602, 97, 28}));
    EXPECT_EQ(custom.new_group.right(), custom.custom_groups_header.right());
}

TEST_F(GeometryFixture, ConnectionSettingsPanel) {
    set_client(960, 640);
    // The panel height leaves 20 of the 640 (8 above). The close button ends 18 inside the panel's
    // right edge at 510 (464+28=492).
    EXPECT_EQ(connection_settings_panel_rect(window), (LayoutRect{72, 8, 438, 620}));
    EXPECT_EQ(connection_settings_close_rect(window), (LayoutRect{464, 20, 28, 28}));
    const auto panel = layout_connection_settings_panel(window);
    EXPECT_EQ(panel.server, (LayoutRect{246, 84, 246, 24}));
    EXPECT_EQ(panel.secret_browse.right(), 510 - 18);
    EXPECT_EQ(panel.token_browse.right(), 510 - 18);
    EXPECT_EQ(panel.capture_fps.y, 8 + 296);
    // The two bottom buttons split 90..492 with an 8 gap: 197+8+197=402.
    EXPECT_EQ(panel.agent_setup, (LayoutRect{90, 582, 197, 32}));
    EXPECT_EQ(panel.save, (LayoutRect{295, 582, 197, 32}));

    set_client(500, 300);  // the minimums win over a small window
    // The width of 412 and height of 420 hold even though 8+420 exceeds the 300 client height.
    EXPECT_EQ(connection_settings_panel_rect(window), (LayoutRect{72, 8, 412, 420}));
}

// These share-flavor helpers take no window, so a 1600x1200 client changes nothing.
TEST_F(GeometryFixture, SharingBuildRectanglesIgnoreTheWindowSize) {
    window.context.flavor = BuildFlavor::share;
    set_client(1600, 1200);
    EXPECT_EQ(share_wall_card_rect(), (LayoutRect{208, 98, 728, 480}));
    EXPECT_EQ(share_wall_box_rect(), (LayoutRect{228, 180, 456, 342}));
    EXPECT_EQ(screen_wall_tiles_rect(window), (LayoutRect{244, 242, 424, 218}));
    EXPECT_EQ(home_header_card_rect(), (LayoutRect{24, 92, 912, 92}));
    EXPECT_EQ(home_step_rect(0), (LayoutRect{46, 280, 868, 56}));
    // Steps are 64 apart: 280 + 3*64 = 472.
    EXPECT_EQ(home_step_rect(3), (LayoutRect{46, 472, 868, 56}));
    EXPECT_EQ(home_action_bar_rect(), (LayoutRect{46, 526, 868, 38}));
}

// x runs over [10,40) and y over [20,60). A zero or negative size holds no point, and an empty
// rectangle intersects nothing.
TEST(LayoutRectTest, EdgesAreExclusiveAndEmptyRectsHoldNothing) {
    const LayoutRect rect{10, 20, 30, 40};
    EXPECT_TRUE(rect.contains(10, 20));
    EXPECT_TRUE(rect.contains(39, 59));
    EXPECT_FALSE(rect.contains(40, 30));
    EXPECT_FALSE(rect.contains(15, 60));
    EXPECT_FALSE((LayoutRect{10, 20, 0, 40}).contains(10, 20));
    EXPECT_FALSE((LayoutRect{10, 20, 30, -1}).contains(10, 20));
    EXPECT_TRUE(rect.intersects({39, 59, 5, 5}));
    EXPECT_FALSE(rect.intersects({40, 20, 5, 5}));
    EXPECT_FALSE((LayoutRect{0, 0, 0, 10}).intersects(rect));
    // Inflating by 2 moves each edge out by 2, so both sizes grow by 4.
    EXPECT_EQ(inflate_rect(rect, 2), (LayoutRect{8, 18, 34, 44}));
}

TEST_F(GeometryFixture, PaintClipSkipsOutsideRects) {
    // Without a valid clip, every rectangle needs painting.
    EXPECT_TRUE(needs_paint(window, {0, 0, 5, 5}));
    window.paint_clip = {100, 100, 50, 50};
    window.paint_clip_valid = true;
    // The clip starts at 100 and right edges are exclusive, so 0..100 only touches the clip; 101
    // overlaps it by one pixel.
    EXPECT_FALSE(needs_paint(window, {0, 0, 100, 100}));
    EXPECT_TRUE(needs_paint(window, {0, 0, 101, 101}));
}

}  // namespace
}  // namespace brenmarlow::launcher
