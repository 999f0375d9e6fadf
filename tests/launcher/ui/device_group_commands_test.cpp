/*
 * Tests the device-group commands of the launcher window on a fixture with six devices on a paused
 * wall. The commands covered are creating, deleting and selecting groups, moving devices between
 * groups, selecting and inverting in the current view, toggling slots, and finding menu targets.
 * Each test sets workspace state directly and calls one command. It then checks the in-memory
 * workspace, what the fake port recorded (status text, message boxes, name edits begun or
 * cancelled, relayouts) and the workspace read back from disk. A hook counts tile-input releases,
 * so a test can see when a command dropped the focused tile.
 */
#include "launcher/ui/device_group_commands.h"

#include <algorithm>
#include <fstream>

#include "launcher/build_flavor.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_geometry.h"
#include "tests/launcher/ui/wall_commands_fixture.h"

namespace brenmarlow::launcher {
namespace {

using testing::WallCommandFixture;

struct GroupCommands : WallCommandFixture {
    // Counts calls of the wall driver's end_tile_input hook; tests compare it to see whether a
    // command released tile input.
    int input_releases = 0;

    GroupCommands() {
        // The tests refer to these six devices as pc-000 through pc-005.
        add_devices(6);
        // A paused wall shows its devices in slots without tiles.
        window.wall.wall_paused = true;
        // The hook is installed here so that every test starts counting from zero.
        window.wall.driver.hooks.end_tile_input = [this] { ++input_releases; };
        // The quick actions button starts disabled, so a test can see that a selection command
        // enabled it.
        port.add_control(ControlId::quick_actions_button).enabled = false;
    }

    // Scans every slot record and returns the first slot holding the id, or -1 when the device got
    // no slot (filtered out or never placed).
    std::int32_t slot_of(std::string_view id) const {
        for (std::int32_t slot = 0; slot < screen_wall_slot_count; ++slot) {
            if (window.wall.slot_records[static_cast<std::size_t>(slot)].device_id == id)
                return slot;
        }
        return -1;
    }
    // Takes its argument by value and sorts that copy, so results built from an unordered set can
    // be compared with a fixed list.
    static std::vector<std::string> sorted(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

// Keys group-1 and group-3 leave the gap 2, so the new group is keyed group-2 even though it is
// appended at index 2. It also becomes current, resets the list scroll, begins the name edit for
// index 2, relays out once and is saved.
TEST_F(GroupCommands, NewGroupTakesTheFirstFreeNumberAndOpensItsNameEdit) {
    window.devices.workspace.groups = {{"group-1", u"One", {}}, {"group-3", u"Three", {}}};
    window.devices.scroll_position = 2;
    window.devices.page_number = 3;
    window.devices.first_visible_index = 12;

    create_device_group(window);
    ASSERT_EQ(window.devices.workspace.groups.size(), 3u);
    EXPECT_EQ(window.devices.workspace.groups[2].key, "group-2");
    EXPECT_EQ(window.devices.workspace.groups[2].name, u"新分组 2 / Group 2");
    EXPECT_EQ(window.devices.workspace.current_group, "group-2");
    EXPECT_EQ(window.devices.scroll_position, 0);
    EXPECT_EQ(window.devices.page_number, 1);
    EXPECT_EQ(window.devices.first_visible_index, 0u);
    EXPECT_EQ(port.group_edits_begun, std::vector<std::int32_t>{2});
    EXPECT_EQ(port.relayouts, 1);
    const ScreenWallWorkspace saved = saved_workspace();
    EXPECT_EQ(saved.groups, window.devices.workspace.groups);
    EXPECT_EQ(saved.current_group, "group-2");

    // A new group below the visible rows scrolls the list so that it is the last one shown.
    const std::int32_t rows = std::max(1, layout_device_sidebar(window).custom_groups.height / 34);
    // Fills the list to 39 groups so that the next one is group-40 at index 39.
    while (window.devices.workspace.groups.size() < 39) {
        const std::string n = std::to_string(window.devices.workspace.groups.size() + 1);
        window.devices.workspace.groups.push_back({"group-" + n, u"G", {}});
    }
    create_device_group(window);
    EXPECT_EQ(window.devices.workspace.groups.back().key, "group-40");
    // The scroll puts index 39 on the last visible row: with rows = 10 the scroll is 30, showing
    // indexes 30 to 39.
    EXPECT_EQ(window.group_scroll, 39 - rows + 1);
}

// At 128 groups the command refuses: the list stays at 128, the current group stays "all", no name
// edit begins and nothing is saved.
TEST_F(GroupCommands, TheGroupLimitRefusesOnTheStatusLineOnly) {
    for (int i = 1; i <= 128; ++i) {
        window.devices.workspace.groups.push_back({"group-" + std::to_string(i), u"G", {}});
    }
    create_device_group(window);
    EXPECT_EQ(window.devices.workspace.groups.size(), 128u);
    EXPECT_EQ(status(), u"分组数量已达上限 / Group limit reached.");
    EXPECT_EQ(window.devices.workspace.current_group, "all");
    EXPECT_TRUE(port.group_edits_begun.empty());
    EXPECT_FALSE(workspace_saved());
}

TEST_F(GroupCommands, DeleteAsksFirstAndKeepsTheDevices) {
    window.devices.workspace.groups = {{"group-1", u"Lab", {"pc-001", "pc-002"}}};
    window.devices.workspace.current_group = "online";
    // Current group "online" is built in, so the call returns before asking anything.
    delete_device_group(window);  // a built-in group is never deleted
    EXPECT_TRUE(port.boxes.empty());

    window.devices.workspace.current_group = "group-1";
    // The answers are used in order: this delete gets "no" and the next one gets "yes".
    port.box_answers = {MessageBoxAnswer::no, MessageBoxAnswer::yes};
    delete_device_group(window);
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_EQ(port.boxes[0].caption, product_display_name(BuildFlavor::control));
    EXPECT_EQ(port.boxes[0].icon, MessageBoxIcon::question);
    EXPECT_EQ(port.boxes[0].buttons, MessageBoxButtons::yes_no);
    EXPECT_EQ(port.boxes[0].text,
              u"删除分组“Lab”？设备会保留在未分组中。\r\n"
              u"Delete this group? Devices will remain under Ungrouped.");
    EXPECT_EQ(window.devices.workspace.groups.size(), 1u);  // No changes nothing
    EXPECT_EQ(window.devices.workspace.current_group, "group-1");
    EXPECT_FALSE(workspace_saved());

    // This call takes the queued "yes" answer.
    delete_device_group(window);
    EXPECT_TRUE(window.devices.workspace.groups.empty());
    EXPECT_EQ(window.devices.workspace.current_group, "all");
    // A pending name edit is cancelled exactly once when its group goes.
    EXPECT_EQ(port.group_edits_cancelled, 1);
    EXPECT_EQ(status(), u"分组已删除 / Group deleted.");
    const ScreenWallWorkspace saved = saved_workspace();
    EXPECT_TRUE(saved.groups.empty());
    // Deleting a group removes no device from the workspace's own device list.
    EXPECT_EQ(saved.device_ids.size(), 6u);
    EXPECT_GE(slot_of("pc-001"), 0);  // shown again under all devices
}

// The target receives the moved ids after its own, in first-seen order, with the duplicate pc-002
// added once. The status count is 3, matching the three ids passed. Each moved id is removed from
// every other group.
TEST_F(GroupCommands, MoveLeavesDevicesOnlyInTheTarget) {
    window.devices.workspace.groups = {{"group-1", u"A", {"pc-000", "pc-001"}},
                                       {"group-2", u"B", {"pc-001", "pc-002"}},
                                       {"group-3", u"C", {"pc-003"}}};
    move_devices_to_group(window, {"pc-002", "pc-001", "pc-002"}, "group-3");
    EXPECT_EQ(window.devices.workspace.groups[0].device_ids, std::vector<std::string>{"pc-000"});
    EXPECT_TRUE(window.devices.workspace.groups[1].device_ids.empty());
    EXPECT_EQ(window.devices.workspace.groups[2].device_ids,
              (std::vector<std::string>{"pc-003", "pc-002", "pc-001"}));
    EXPECT_EQ(status(), u"已移动 3 台设备到分组 / Moved device(s) to group.");
    EXPECT_EQ(saved_workspace().groups, window.devices.workspace.groups);

    // The "ungrouped" target only removes the devices from all custom groups.
    move_devices_to_group(window, {"pc-000", "pc-003"}, "ungrouped");
    for (const auto& group : window.devices.workspace.groups) {
        EXPECT_FALSE(group.contains("pc-000"));
        EXPECT_FALSE(group.contains("pc-003"));
    }

    // An unknown target and an empty id list both leave the workspace and the status text
    // unchanged.
    const auto before = window.devices.workspace;
    port.set_text(ControlId::status_label, u"unchanged");
    move_devices_to_group(window, {"pc-001"}, "group-9");
    move_devices_to_group(window, {}, "group-1");
    EXPECT_EQ(window.devices.workspace, before);
    EXPECT_EQ(status(), u"unchanged");
}

// Only the devices shown in group-1 (pc-001 and pc-003) are checked or inverted. pc-000 stays
// checked although it is not shown, and the status counts the shown devices only.
TEST_F(GroupCommands, SelectAllAndInvertWorkOnTheVisibleDevicesOnly) {
    window.devices.workspace.groups = {{"group-1", u"A", {"pc-001", "pc-003"}}};
    window.devices.workspace.current_group = "group-1";
    window.devices.checked_devices = {"pc-000"};

    select_all_in_view(window);
    EXPECT_EQ(window.devices.checked_devices,
              (std::unordered_set<std::string>{"pc-000", "pc-001", "pc-003"}));
    EXPECT_EQ(status(), u"已全选当前分组 / Selected all devices in the current view: 2");
    EXPECT_TRUE(port.is_enabled(ControlId::quick_actions_button));

    invert_selection_in_view(window);
    EXPECT_EQ(window.devices.checked_devices, std::unordered_set<std::string>{"pc-000"});
    EXPECT_EQ(status(),
              u"已反选当前分组 / Inverted selection in the current view. 已选 / Selected: 1");
    // A second invert checks the two shown devices again, giving three checked.
    invert_selection_in_view(window);
    EXPECT_EQ(window.devices.checked_devices.size(), 3u);

    // With no device online the view is empty, so the status counts 0 and the checked set is
    // untouched.
    window.devices.workspace.current_group = "online";  // nobody is online
    select_all_in_view(window);
    EXPECT_EQ(window.devices.checked_devices.size(), 3u);
    EXPECT_EQ(status(), u"已全选当前分组 / Selected all devices in the current view: 0");
}

// In unchecked_only mode, checking a shown device removes it from the wall at once. The toggle
// also clears the focus that pointed at it and releases tile input once.
TEST_F(GroupCommands, CheckingUnderACheckFilterRelaysTheWallAtOnce) {
    window.devices.workspace.sort_mode = ScreenWallSortMode::unchecked_only;
    window.devices.checked_devices = {"pc-005"};
    refresh_after_selection_change(window);
    ASSERT_EQ(slot_of("pc-005"), -1);
    const std::int32_t slot = slot_of("pc-002");
    ASSERT_GE(slot, 0);
    window.wall.focused_slot = slot;
    // Resets the counter so that only the release caused by the toggle is counted.
    input_releases = 0;

    toggle_slot_selection(window, slot);
    EXPECT_TRUE(window.devices.checked_devices.contains("pc-002"));
    EXPECT_EQ(slot_of("pc-002"), -1);  // no longer shown
    EXPECT_EQ(window.wall.focused_slot, -1);
    EXPECT_EQ(input_releases, 1);
    EXPECT_TRUE(port.is_enabled(ControlId::quick_actions_button));

    // Without a check filter the wall stays as it is.
    window.devices.workspace.sort_mode = ScreenWallSortMode::name;
    // With name order every device gets a slot again, so pc-003 can be found.
    window.wall.refresh_wall_now(window.wall_window, false);
    const std::int32_t other = slot_of("pc-003");
    window.wall.focused_slot = other;
    toggle_slot_selection(window, other);
    EXPECT_TRUE(is_slot_checked(window, other));
    EXPECT_EQ(window.wall.focused_slot, other);
    toggle_slot_selection(window, other);
    EXPECT_FALSE(is_slot_checked(window, other));
    // Slot 99 holds no device, so toggling it must not add an empty id to the checked set.
    toggle_slot_selection(window, 99);  // a free slot does nothing
    EXPECT_FALSE(window.devices.checked_devices.contains(""));
}

// A checked tile targets the whole checked set, and an unchecked tile targets only its own device.
// A free slot targets nothing.
TEST_F(GroupCommands, MenuActionsReachTheCheckedSetOnlyFromACheckedTile) {
    window.wall.refresh_wall_now(window.wall_window, false);
    const std::int32_t one = slot_of("pc-001");
    const std::int32_t three = slot_of("pc-003");
    ASSERT_GE(one, 0);
    ASSERT_GE(three, 0);

    window.devices.checked_devices = {"pc-001"};
    EXPECT_EQ(action_target_devices(window, one), std::vector<std::string>{"pc-001"});
    window.devices.checked_devices = {"pc-001", "pc-004", "pc-000"};
    // The set is unordered, so the result is sorted before comparing.
    EXPECT_EQ(sorted(action_target_devices(window, one)),
              (std::vector<std::string>{"pc-000", "pc-001", "pc-004"}));
    EXPECT_EQ(action_target_devices(window, three), std::vector<std::string>{"pc-003"});
    EXPECT_TRUE(action_target_devices(window, 99).empty());

    // An id that is no longer in the device list is skipped, and the rest follow list order.
    window.devices.checked_devices.insert("gone-from-the-list");
    EXPECT_EQ(checked_devices_in_list_order(window),
              (std::vector<std::string>{"pc-000", "pc-001", "pc-004"}));
}

// Switching groups first stores the edit box text as the name of the group being edited (index 0).
// It then clears focus, resets the scroll, releases input, relays out, saves and shows only that
// group's device, pc-004, from slot 0.
TEST_F(GroupCommands, SelectingAGroupCommitsTheNameEditAndSaves) {
    window.devices.workspace.groups = {{"group-1", u"Old", {"pc-004"}}};
    port.add_control(ControlId::group_edit).text = u"Renamed";
    window.group_edit_index = 0;
    window.wall.focused_slot = 3;
    window.devices.scroll_position = 1;

    select_device_group(window, "group-1");
    EXPECT_EQ(window.devices.workspace.groups[0].name, u"Renamed");
    EXPECT_EQ(window.devices.workspace.current_group, "group-1");
    EXPECT_EQ(window.wall.focused_slot, -1);
    EXPECT_EQ(window.devices.scroll_position, 0);
    EXPECT_EQ(input_releases, 1);
    EXPECT_EQ(port.relayouts, 1);
    EXPECT_EQ(status(), u"已切换分组 / Group selected: Renamed");
    EXPECT_EQ(saved_workspace().current_group, "group-1");
    EXPECT_EQ(window.wall.slot_records[0].device_id, "pc-004");
    EXPECT_EQ(slot_of("pc-000"), -1);

    // Selecting the current group again, or an empty key, does nothing: the status text stays and
    // no further input release happens.
    port.set_text(ControlId::status_label, u"unchanged");
    select_device_group(window, "group-1");
    select_device_group(window, "");
    EXPECT_EQ(status(), u"unchanged");
    EXPECT_EQ(input_releases, 1);
}

TEST_F(GroupCommands, ASaveFailureLeavesAfterTheChangeInMemory) {
    window.devices.workspace.groups = {{"group-1", u"A", {}}};
    // A plain file takes the place of the data directory, so saving the workspace fails.
    std::ofstream(data.path / "not-a-folder") << "x";
    window.context.data_directory = data.path / "not-a-folder";
    // The group switch is already made in memory when the save throws.
    EXPECT_THROW(select_device_group(window, "group-1"), std::runtime_error);
    EXPECT_EQ(window.devices.workspace.current_group, "group-1");
    EXPECT_EQ(port.relayouts, 0);  // nothing after the failed save ran
    // The move is also applied in memory before its save throws.
    EXPECT_THROW(move_devices_to_group(window, {"pc-001"}, "group-1"), std::runtime_error);
    EXPECT_TRUE(window.devices.workspace.groups[0].contains("pc-001"));
}

}  // namespace
}  // namespace brenmarlow::launcher
