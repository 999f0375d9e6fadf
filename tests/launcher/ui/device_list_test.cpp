/*
 * Tests the device-list helpers: group and search filtering, the online-id lookup, how screen
 * titles map to devices and slots, slot positions, scroll bar visibility and the wall layout
 * chosen in the layout combo. The fixture has four devices, two of them online, and one custom
 * group "g" holding lab-c and pc-b. It is wired to a fake port.
 */
#include "launcher/ui/device_list.h"

#include <gtest/gtest.h>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/device_order.h"
#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/settings_values.h"

namespace brenmarlow::launcher {
namespace {

// Maps the indexes returned by build_visible_device_list back to ids, so tests compare by id.
std::vector<std::string> visible_ids(const LauncherWindow& window) {
    std::vector<std::string> out;
    for (auto i : build_visible_device_list(window.devices)) {
        out.push_back(window.devices.device_ids[i]);
    }
    return out;
}

struct DeviceListFixture : ::testing::Test {
    LauncherWindow window;
    FakeWindowPort port;

    DeviceListFixture() {
        window.port = &port;
        window.devices.device_ids = {"pc-b", "pc-a", "lab-c", "desk"};
        window.devices.screen_titles = default_screen_wall_titles();
        window.devices.online_device_ids = {"pc-a", "desk"};
        window.devices.workspace.groups = {{"g", u"Lab", {"lab-c", "pc-b"}}};
    }

    // Puts the devices of the list into slots in list order, as a refresh does.
    void place_devices() {
        // Clears every slot first, so slots past the list are free.
        for (std::size_t s = 0; s < window.wall.slot_records.size(); ++s) {
            window.wall.slot_records[s].device_id.clear();
            window.wall.slot_records[s].device_index = no_device_index;
        }
        // Slot i gets device i, so this needs at least as many slot records as devices.
        for (std::size_t i = 0; i < window.devices.device_ids.size(); ++i) {
            window.wall.slot_records[i].device_id = window.devices.device_ids[i];
            window.wall.slot_records[i].device_index = i;
        }
    }
};

// Every way the online list changes also changes the answer of the lookup.
TEST(OnlineDeviceIds, TheLookupFollowsEveryChangeOfTheList) {
    OnlineDeviceIds ids = {"pc-a", "desk"};
    EXPECT_TRUE(ids.contains("desk"));
    // Only whole ids match; a prefix such as "des" does not.
    EXPECT_FALSE(ids.contains("des"));
    ids = std::vector<std::string>{"lab-c"};
    EXPECT_FALSE(ids.contains("pc-a"));
    // A lookup by a string_view substring matches by content.
    EXPECT_TRUE(ids.contains(std::string_view("lab-c-extra").substr(0, 5)));
    ids.push_back("pc-b");
    EXPECT_TRUE(ids.contains("pc-b"));
    // The copy keeps its own entries after the original is cleared, and compares equal to the same
    // ids in the same order.
    OnlineDeviceIds copy = ids;
    ids = {};
    EXPECT_FALSE(ids.contains("pc-b"));
    EXPECT_TRUE(copy.contains("pc-b"));
    EXPECT_EQ(copy, (std::vector<std::string>{"lab-c", "pc-b"}));
    const OnlineDeviceIds moved = std::move(copy);
    EXPECT_TRUE(moved.contains("lab-c"));
}

// Each case sets a group key and expects the visible ids and the label. "ungrouped" lists the
// devices in no custom group, and a custom group is labelled by its name.
TEST_F(DeviceListFixture, GroupsFilterTheList) {
    struct Case {
        const char* group;
        std::vector<std::string> ids;
        std::u16string label;
    };
    const Case cases[] = {
        {"all", {"desk", "lab-c", "pc-a", "pc-b"}, u"全部设备 / All devices"},
        {"online", {"desk", "pc-a"}, u"在线设备 / Online"},
        {"offline", {"lab-c", "pc-b"}, u"离线设备 / Offline"},
        {"ungrouped", {"desk", "pc-a"}, u"未分组 / Ungrouped"},
        {"g", {"lab-c", "pc-b"}, u"Lab"},
    };
    for (const auto& c : cases) {
        window.devices.workspace.current_group = c.group;
        EXPECT_EQ(visible_ids(window), c.ids) << c.group;
        EXPECT_EQ(current_group_label(window.devices), c.label) << c.group;
    }
    // find_group_index finds custom group keys only; a built-in key such as "all" gives -1.
    EXPECT_EQ(find_group_index(window.devices, "g"), 0);
    EXPECT_EQ(find_group_index(window.devices, "all"), -1);
}

TEST_F(DeviceListFixture, SearchMatchesIdsAndCustomTitles) {
    window.devices.screen_titles[3] = u"Front Office";
    // The search ignores case: "PC-" finds pc-a and pc-b.
    window.devices.search_text = u"PC-";
    EXPECT_EQ(visible_ids(window), (std::vector<std::string>{"pc-a", "pc-b"}));
    window.devices.search_text = u"office";
    // "office" matches desk only through its custom title at index 3.
    EXPECT_EQ(visible_ids(window), (std::vector<std::string>{"desk"}));
    // Default labels are not titles: searching their text finds nothing.
    window.devices.search_text = u"空闲";
    EXPECT_TRUE(visible_ids(window).empty());
    // A device beyond the titles is searched by id only.
    window.devices.screen_titles.resize(2);
    window.devices.search_text = u"desk";
    EXPECT_EQ(visible_ids(window), (std::vector<std::string>{"desk"}));
}

TEST_F(DeviceListFixture, TitlesRenameTargetAndMenuKeyFollowEachDevice) {
    // No titles file: every entry holds its default, so every tile shows its device id.
    place_devices();
    for (std::int32_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(slot_display_title(window, slot),
                  utf8_to_wide(window.devices.device_ids[static_cast<std::size_t>(slot)]));
    }
    window.devices.screen_titles[2] = u"Lab PC";

    // The list is reordered and shortened (pc-b went away); titles move with their devices.
    const std::vector<std::string> reordered = {"lab-c", "desk", "pc-a"};
    // Rebinding moves the title "Lab PC" from lab-c's old index 2 to its new index 0.
    window.devices.screen_titles =
        rebind_screen_titles(window.devices.device_ids, window.devices.screen_titles, reordered);
    window.devices.device_ids = reordered;
    // Rebinding keeps the number of title entries.
    ASSERT_EQ(window.devices.screen_titles.size(), 10000u);
    // The tile of lab-c stays in slot 2 but its device now sits at index 0.
    for (Slot& slot : window.wall.slot_records) {
        slot.device_id.clear();
        slot.device_index = no_device_index;
    }
    window.wall.slot_records[2].device_id = "lab-c";
    window.wall.slot_records[2].device_index = 0;
    window.wall.slot_records[5].device_id = "pc-a";
    window.wall.slot_records[5].device_index = 2;

    // Slot 2's title, title index and menu key all follow its device lab-c at index 0.
    EXPECT_EQ(slot_display_title(window, 2), u"Lab PC");
    EXPECT_EQ(title_index_of_slot(window, 2), 0);
    EXPECT_EQ(slot_device_key(window, 2), "lab-c");
    EXPECT_EQ(slot_display_title(window, 5), u"pc-a");
    EXPECT_EQ(title_index_of_slot(window, 5), 2);
    // A free slot shows its own label and has no title to rename.
    EXPECT_EQ(slot_display_title(window, 0), u"空闲槽位 01");
    EXPECT_EQ(title_index_of_slot(window, 0), -1);
    EXPECT_EQ(slot_device_key(window, 0), "");
    // A slot number past the wall gives -1.
    EXPECT_EQ(title_index_of_slot(window, 100), -1);
    // A stale index never lends another device's title.
    window.wall.slot_records[5].device_index = 0;
    // Index 0 holds lab-c, not the slot's pc-a, so the slot still shows its own id.
    EXPECT_EQ(slot_display_title(window, 5), u"pc-a");
}

// slot_at_position reads visible_slot_order. An entry of 100, the unset position 2 and position
// 100 all give -1.
TEST_F(DeviceListFixture, SlotsByPosition) {
    window.wall.visible_slot_order[0] = 7;
    window.wall.visible_slot_order[1] = 100;
    EXPECT_EQ(slot_at_position(window, 0), 7);
    EXPECT_EQ(slot_at_position(window, 1), -1);
    EXPECT_EQ(slot_at_position(window, 2), -1);
    EXPECT_EQ(slot_at_position(window, 100), -1);
}

TEST_F(DeviceListFixture, ScrollBarShowsOnlyWhenRowsOverflow) {
    port.add_control(ControlId::wall_scrollbar);
    window.devices.scroll_visible = 3;
    // Total rows equal to visible rows means nothing to scroll, so the bar is hidden with its
    // arrows off.
    window.devices.scroll_total = 3;  // 12 devices on 4 x 3
    update_wall_scrollbar(window.port, window.devices, window.settings_panel_open);
    const auto& bar = *port.find(ControlId::wall_scrollbar);
    EXPECT_FALSE(bar.visible);
    EXPECT_FALSE(bar.scroll.arrows_enabled);

    window.devices.scroll_total = 4;  // 13 devices
    window.devices.scroll_position = 9;
    update_wall_scrollbar(window.port, window.devices, window.settings_panel_open);
    EXPECT_TRUE(bar.visible);
    // The requested position 9 appears as 1, which is 4 total rows minus 3 visible.
    EXPECT_EQ(bar.scroll, (ScrollBarState{0, 3, 3, 1, true}));

    // An open settings panel hides the bar even though the rows overflow.
    window.settings_panel_open = true;
    update_wall_scrollbar(window.port, window.devices, window.settings_panel_open);
    EXPECT_FALSE(bar.visible);
}

TEST_F(DeviceListFixture, WallLayoutFollowsTheLayoutCombo) {
    window.context.flavor = BuildFlavor::control;
    port.client = LayoutRect{0, 0, 960, 640};
    port.add_control(ControlId::layout_combo, true);
    fill_layout_combo(port, ControlId::layout_combo);
    // For 100 devices in a 960 x 640 client the automatic choice is 3 columns by 4 rows.
    auto automatic = compute_wall_layout(window, 100);
    EXPECT_EQ(automatic.columns, 3);  // 693 x 540 tiles area
    EXPECT_EQ(automatic.rows, 4);
    select_layout_option(port, ControlId::layout_combo, "20x5");
    // With "20x5" chosen, 24 devices use 24 tiles, not all 100 cells.
    EXPECT_EQ(compute_wall_layout(window, 24).usable_tiles, 24);
    EXPECT_EQ(current_layout_option(window).id, "20x5");
}

}  // namespace
}  // namespace brenmarlow::launcher
