/*
 * Checks the wall's view commands on a window driven through the fake port: trimming and applying
 * the device search, scrolling the wall by rows, and changing density through the layout combo.
 * Each test reads back the device state, the status label and, where the command saves it, the
 * launcher profile. A status label preset to "unchanged" shows when a command did nothing, such as
 * applying the same search again or scrolling to the row already on top.
 */
#include "launcher/ui/wall_view_commands.h"

#include "launcher/launcher_profile.h"
#include "launcher/ui/wall_refresh.h"
#include "tests/launcher/ui/wall_commands_fixture.h"

namespace brenmarlow::launcher {
namespace {

using testing::WallCommandFixture;

struct ViewCommands : WallCommandFixture {
    // The search edit is not treated as showing its placeholder, so apply_search reads the text
    // the tests type.
    ViewCommands() {
        window.wall.wall_paused = true;
        window.devices.search_placeholder = false;
    }
    void choose_layout(std::string_view id) {
        select_layout_option(port, ControlId::layout_combo, id);
    }
};

// Only leading and trailing spaces, tabs and line breaks are removed; inner spaces stay, and
// non-ASCII text is kept.
TEST(SearchText, TrimsWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"", u""},
        {u" \t\r\n ", u""},
        {u"  lab pc\t", u"lab pc"},
        {u"a", u"a"},
        {u"\u5b9e\u9a8c ", u"\u5b9e\u9a8c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_search_text(c.in), c.out);
    }
}

TEST_F(ViewCommands, SearchAppliesTrimmedTextOnceAndClearingShowsAll) {
    add_devices(30);
    port.set_text(ControlId::search_edit, u"  PC-01 \t");
    window.devices.scroll_position = 2;
    window.devices.first_visible_index = 8;
    // Applying a new search also resets scrolling to the top.
    apply_search(window);
    EXPECT_EQ(window.devices.search_text, u"PC-01");
    EXPECT_EQ(window.devices.search_match_count, 10u);  // pc-010 .. pc-019, case folded
    EXPECT_EQ(window.devices.scroll_position, 0);
    EXPECT_EQ(window.devices.first_visible_index, 0u);
    EXPECT_EQ(status(), u"搜索结果 / Search results: 10");
    // The wall's profile keeps the applied search.
    EXPECT_EQ(read_launcher_profile(window.context)->screen_wall_search, "PC-01");

    port.set_text(ControlId::status_label, u"unchanged");
    port.set_text(ControlId::search_edit, u"PC-01  ");
    // The same trimmed text is not applied a second time, so the status label is left alone.
    apply_search(window);
    EXPECT_EQ(status(), u"unchanged");

    port.set_text(ControlId::search_edit, u"   ");
    apply_search(window);
    EXPECT_TRUE(window.devices.search_text.empty());
    EXPECT_EQ(window.devices.search_match_count, 30u);
    EXPECT_EQ(status(), u"已显示全部设备 / Showing all devices.");

    // The placeholder is no search, whatever the edit holds.
    port.set_text(ControlId::search_edit, u"pc-02");
    window.devices.search_placeholder = true;
    apply_search(window);
    EXPECT_TRUE(window.devices.search_text.empty());
}

TEST_F(ViewCommands, ScrollingClampsToTheLastRow) {
    add_devices(60);
    choose_layout("4x3");
    window.wall.refresh_wall_now(window.wall_window, false);
    // 60 devices in 4 columns make 15 rows. With 3 rows on screen the top row can be 0 to 12,
    // which gives 13 positions.
    ASSERT_EQ(window.devices.page_count, 13);  // 15 rows of 4, 3 on screen

    // 500 clamps to 12, so the first visible device is 12 * 4 = 48.
    scroll_wall_to(window, 500);
    EXPECT_EQ(window.devices.scroll_position, 12);
    EXPECT_EQ(window.devices.page_number, 13);
    EXPECT_EQ(window.devices.first_visible_index, 48u);
    EXPECT_EQ(status(), u"画面墙已滚动到 13 / 13 / Screen wall position updated.");

    port.set_text(ControlId::status_label, u"unchanged");
    // Scrolling to the current row changes nothing and leaves the status alone, yet the scrollbar
    // is written again after being cleared just before.
    port.control(ControlId::wall_scrollbar).scroll = {};
    scroll_wall_to(window, 12);
    EXPECT_EQ(status(), u"unchanged");
    EXPECT_EQ(port.find(ControlId::wall_scrollbar)->scroll.position, 12);

    scroll_wall_to(window, -4);
    EXPECT_EQ(window.devices.scroll_position, 0);
    EXPECT_EQ(window.devices.first_visible_index, 0u);
}

TEST_F(ViewCommands, DensityKeepsTheFirstDeviceOnTheFirstRow) {
    add_devices(200);
    choose_layout("10x8");
    window.wall.refresh_wall_now(window.wall_window, false);
    scroll_wall_to(window, 3);
    ASSERT_EQ(window.devices.first_visible_index, 30u);

    // Device 30 lies in row 30 / 4 = 7 of the 4-column grid, so the view starts on that row, with
    // device 28 first and page 8.
    choose_layout("4x3");
    apply_wall_density(window);
    EXPECT_EQ(window.devices.scroll_position, 7);
    EXPECT_EQ(window.devices.page_number, 8);
    EXPECT_EQ(window.devices.first_visible_index, 28u);
    EXPECT_EQ(window.devices.grid_columns, 4);
    EXPECT_EQ(status(), u"画面密度已更新 / Screen density updated.");
    // The layout choice is saved with the profile and the client configuration.
    EXPECT_EQ(read_launcher_profile(window.context)->screen_wall_layout, "4x3");
    EXPECT_TRUE(std::filesystem::exists(data.path / "client.conf"));
}

TEST_F(ViewCommands, DensityStepsStopAtBothEndsOfTheFixedGrids) {
    add_devices(10);
    const struct {
        const char* from;
        std::int32_t direction;
        const char* to;  // null: nothing happens
    } cases[] = {
        {"1x1", -1, nullptr}, {"20x5", 1, nullptr}, {"1x1", 1, "2x2"},
        {"4x3", -1, "3x2"},   {"4x3", 0, "5x4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.direction));
        choose_layout(c.from);
        port.set_text(ControlId::status_label, u"unchanged");
        // Direction 0 from 4x3 moves up to 5x4, the same way as +1.
        step_wall_density(window, c.direction);
        EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), c.to ? c.to : c.from);
        EXPECT_EQ(status(), c.to ? u"画面密度已更新 / Screen density updated." : u"unchanged");
    }

    // From the automatic layout the step starts at the grid with the columns now on screen.
    choose_layout("auto");
    // From auto with 10 columns on screen, a step up picks 11x9. With 1 column, a step down has
    // nowhere to go and auto stays selected.
    window.devices.grid_columns = 10;
    step_wall_density(window, 1);
    EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), "11x9");
    choose_layout("auto");
    window.devices.grid_columns = 1;
    step_wall_density(window, -1);  // already the first fixed grid
    EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), "auto");
}

}  // namespace
}  // namespace brenmarlow::launcher
