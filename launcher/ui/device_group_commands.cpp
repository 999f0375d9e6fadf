/*
 * Carries out the screen wall's group and selection commands on the window's state. Group commands
 * change the workspace's groups or its current group, reset paging, save the workspace, refresh
 * the wall, then relayout and repaint. Selection commands edit the checked set, which is keyed by
 * device id. They end in refresh_after_selection_change, which updates the buttons and rebuilds
 * the wall only when the sort mode filters by checked state. Slot commands first map a wall slot
 * to a device id, and an empty id means no device is there.
 */
#include "launcher/ui/device_group_commands.h"

#include <algorithm>
#include <unordered_set>

#include "launcher/build_flavor.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_command_support.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_files.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {
namespace {

// The height of one row, used to count how many group rows fit in the sidebar list.
constexpr std::int32_t group_row_height = 34;

// Only a free key is taken, so a group's key never changes meaning while the workspace holds it.
std::uint64_t first_free_group_number(const LauncherWindow& window) {
    // Counts up from 1. With group-1 and group-3 present it returns 2, and the loop ends because
    // the workspace holds finitely many groups.
    for (std::uint64_t n = 1;; ++n) {
        if (find_group_index(window.devices, "group-" + std::to_string(n)) < 0) {
            return n;
        }
    }
}

void relayout_console(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->relayout_console_controls();
    }
}

// Checked-set changes that also change which devices are shown.
void relay_wall_for_check_filter(LauncherWindow& window) {
    // Outside the checked filter modes the shown devices do not depend on the checked set, so the
    // wall is not rebuilt.
    if (!is_checked_filter_mode(window.devices.workspace.sort_mode)) {
        return;
    }
    // Focused tile input is ended before the refresh changes which tiles are shown.
    end_focused_tile_input(window);
    window.wall.refresh_wall_now(window.wall_window, false);
}

}  // namespace

// Back to page one at the top. It is used whenever the set of shown devices changes.
void reset_wall_paging(LauncherWindow& window) {
    window.devices.page_number = 1;
    window.devices.first_visible_index = 0;
    window.devices.scroll_position = 0;
}

// Scrolls by the least amount. With 5 rows, scroll 0 and index 7, scroll becomes 3, so the row
// sits last; an index above the scroll becomes the top row. A negative index counts as 0, and at
// least one row is assumed.
void scroll_group_row_into_view(LauncherWindow& window, std::int32_t group_index) {
    const LayoutRect list = layout_device_sidebar(window).custom_groups;
    const std::int32_t rows = std::max(1, list.height / group_row_height);
    const std::int32_t index = std::max(0, group_index);
    if (index < window.group_scroll) {
        window.group_scroll = index;
    } else if (index >= window.group_scroll + rows) {
        window.group_scroll = index - rows + 1;
    }
}

void select_device_group(LauncherWindow& window, std::string_view group_key) {
    // An empty key, or the group already current, is a no-op with no save or refresh.
    if (group_key.empty() || group_key == window.devices.workspace.current_group) {
        return;
    }
    // A pending name edit is committed to the old group before the current group changes.
    commit_group_name_edit(window);
    end_focused_tile_input(window);
    window.devices.workspace.current_group = std::string(group_key);
    reset_wall_paging(window);
    save_screen_wall_workspace(window.devices, window.context);
    window.wall.refresh_wall_now(window.wall_window, false);
    relayout_console(window);
    set_status_text(window, u"已切换分组 / Group selected: " + current_group_label(window.devices));
    repaint_wall_view(window);
}

void create_device_group(LauncherWindow& window) {
    auto& groups = window.devices.workspace.groups;
    // At the limit only the status text changes, and nothing is saved.
    if (groups.size() >= workspace_group_limit) {
        set_status_text(window, u"分组数量已达上限 / Group limit reached.");
        return;
    }
    const std::uint64_t n = first_free_group_number(window);
    ScreenWallGroup group;
    group.key = "group-" + std::to_string(n);
    group.name = u"新分组 " + decimal_text(n) + u" / Group " + decimal_text(n);
    groups.push_back(std::move(group));
    const auto index = static_cast<std::int32_t>(groups.size() - 1);
    // The new group becomes current. Its name edit begins at its index after the wall has been
    // rebuilt.
    window.devices.workspace.current_group = groups.back().key;
    reset_wall_paging(window);
    scroll_group_row_into_view(window, index);
    save_screen_wall_workspace(window.devices, window.context);
    window.wall.refresh_wall_now(window.wall_window, false);
    relayout_console(window);
    repaint_wall_view(window);
    if (window.port != nullptr) {
        window.port->begin_group_name_edit(index);
    }
}

void delete_device_group(LauncherWindow& window) {
    const std::int32_t index =
        find_group_index(window.devices, window.devices.workspace.current_group);
    // Without a port no confirmation can be asked, so nothing is deleted.
    if (index < 0 || window.port == nullptr) {
        return;
    }
    auto& groups = window.devices.workspace.groups;
    const std::string key = window.devices.workspace.current_group;
    const std::u16string question = u"删除分组“" + groups[static_cast<std::size_t>(index)].name +
                                    u"”？设备会保留在未分组中。\r\n"
                                    u"Delete this group? Devices will remain under Ungrouped.";
    const MessageBoxAnswer answer =
        window.port->message_box(question, product_display_name(window.context.flavor),
                                 MessageBoxIcon::question, MessageBoxButtons::yes_no);
    if (answer != MessageBoxAnswer::yes) {
        return;
    }
    // The box runs the window's messages while it waits: look the group up again.
    const std::int32_t asked = find_group_index(window.devices, key);
    if (asked < 0) {
        return;
    }
    // The name edit is cancelled before the row it may be editing is erased.
    window.port->cancel_group_name_edit();
    groups.erase(groups.begin() + asked);
    // The view falls back to "all". Only the group entry is removed; its devices stay in the
    // device list.
    window.devices.workspace.current_group = "all";
    reset_wall_paging(window);
    save_screen_wall_workspace(window.devices, window.context);
    window.wall.refresh_wall_now(window.wall_window, false);
    relayout_console(window);
    set_status_text(window, u"分组已删除 / Group deleted.");
    repaint_wall_view(window);
}

void select_all_in_view(LauncherWindow& window) {
    // Indexes beyond device_ids are skipped, and the status reports visible.size().
    const std::vector<std::size_t> visible = build_visible_device_list(window.devices);
    for (const std::size_t index : visible) {
        if (index < window.devices.device_ids.size()) {
            window.devices.checked_devices.insert(window.devices.device_ids[index]);
        }
    }
    set_status_text(window, u"已全选当前分组 / Selected all devices in the current view: " +
                                decimal_text(visible.size()));
    refresh_after_selection_change(window);
}

void invert_selection_in_view(LauncherWindow& window) {
    for (const std::size_t index : build_visible_device_list(window.devices)) {
        if (index >= window.devices.device_ids.size()) {
            continue;
        }
        const std::string& id = window.devices.device_ids[index];
        // erase returns 0 when the id was not checked, which is the cue to insert it, so each
        // visible device flips.
        if (window.devices.checked_devices.erase(id) == 0) {
            window.devices.checked_devices.insert(id);
        }
    }
    set_status_text(window,
                    u"已反选当前分组 / Inverted selection in the current view. 已选 / Selected: " +
                        decimal_text(window.devices.checked_devices.size()));
    refresh_after_selection_change(window);
}

void toggle_slot_selection(LauncherWindow& window, std::int32_t slot) {
    const std::string id = slot_device_key(window, slot);
    if (id.empty()) {
        return;
    }
    if (window.devices.checked_devices.erase(id) == 0) {
        window.devices.checked_devices.insert(id);
    }
    refresh_after_selection_change(window);
}

bool is_slot_checked(const LauncherWindow& window, std::int32_t slot) {
    const std::string id = slot_device_key(window, slot);
    return !id.empty() && window.devices.checked_devices.contains(id);
}

// Acting on a checked slot covers every checked device when at least two are checked. Otherwise,
// or when the slot is unchecked, it covers only that slot's device. The set's order is kept, not
// list order.
std::vector<std::string> action_target_devices(const LauncherWindow& window, std::int32_t slot) {
    std::string id = slot_device_key(window, slot);
    if (id.empty()) {
        return {};
    }
    if (window.devices.checked_devices.size() > 1 && window.devices.checked_devices.contains(id)) {
        return {window.devices.checked_devices.begin(), window.devices.checked_devices.end()};
    }
    return {std::move(id)};
}

// Walks device_ids so the result follows the list order. Checked ids missing from device_ids are
// left out.
std::vector<std::string> checked_devices_in_list_order(const LauncherWindow& window) {
    std::vector<std::string> ids;
    for (const std::string& id : window.devices.device_ids) {
        if (window.devices.checked_devices.contains(id)) {
            ids.push_back(id);
        }
    }
    return ids;
}

void move_devices_to_group(LauncherWindow& window, const std::vector<std::string>& device_ids,
                           std::string_view target_group_key) {
    if (device_ids.empty()) {
        return;
    }
    const std::int32_t target = find_group_index(window.devices, target_group_key);
    // "ungrouped" needs no group entry, because the devices are only removed from every group. Any
    // other unknown key changes nothing.
    if (target_group_key != "ungrouped" && target < 0) {
        return;
    }
    // Every moving device first leaves every group, so after the move it belongs to the target
    // group alone.
    const std::unordered_set<std::string> moving(device_ids.begin(), device_ids.end());
    for (ScreenWallGroup& group : window.devices.workspace.groups) {
        std::erase_if(group.device_ids,
                      [&](const std::string& member) { return moving.contains(member); });
    }
    if (target >= 0) {
        // Group members are unique: a device named twice in the request joins once.
        auto& members =
            window.devices.workspace.groups[static_cast<std::size_t>(target)].device_ids;
        for (const std::string& id : device_ids) {
            if (!std::count(members.begin(), members.end(), id)) {
                members.push_back(id);
            }
        }
    }
    save_screen_wall_workspace(window.devices, window.context);
    window.wall.refresh_wall_now(window.wall_window, false);
    // The count is of the ids requested, duplicates included.
    set_status_text(window, u"已移动 " + decimal_text(device_ids.size()) +
                                u" 台设备到分组 / Moved device(s) to group.");
    repaint_wall_view(window);
}

// Buttons are updated first, then the wall is rebuilt under a check filter, then one repaint shows
// both.
void refresh_after_selection_change(LauncherWindow& window) {
    update_send_files_button(window, file_batch_running(window));
    update_quick_actions_button(window);
    relay_wall_for_check_filter(window);
    repaint_wall_view(window);
}

}  // namespace brenmarlow::launcher
