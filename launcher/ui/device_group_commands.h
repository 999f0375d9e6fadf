#pragma once
// The commands behind the sidebar's group rows and buttons, the select-all and invert buttons,
// the tile check boxes and the group and selection items of the tile menu. Every change to the
// groups or the current group is saved through the workspace file before the wall is re-laid;
// the checked set lives only in memory. Save and refresh failures leave after the in-memory
// change and reach the caller, which reports them. UI thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Sets the first row, page and scroll position back to the top of the wall.
void reset_wall_paging(LauncherWindow& window);

// Moves the sidebar's group list so that the group's row is visible.
void scroll_group_row_into_view(LauncherWindow& window, std::int32_t group_index);

void select_device_group(LauncherWindow& window, std::string_view group_key);
// Appends "group-N" with the smallest free N and opens its name edit; refused from 128 groups.
void create_device_group(LauncherWindow& window);
// Asks first; only a named group can be deleted, its devices stay on the wall.
void delete_device_group(LauncherWindow& window);

void select_all_in_view(LauncherWindow& window);
void invert_selection_in_view(LauncherWindow& window);
void toggle_slot_selection(LauncherWindow& window, std::int32_t slot);
bool is_slot_checked(const LauncherWindow& window, std::int32_t slot);

// The devices a tile menu action reaches: the whole checked set when the slot's device is one
// of several checked ones, else the slot's device alone; none for a free slot.
std::vector<std::string> action_target_devices(const LauncherWindow& window, std::int32_t slot);
std::vector<std::string> checked_devices_in_list_order(const LauncherWindow& window);

// Takes the devices out of every group, then appends them to the target group in the given
// order; "ungrouped" only takes them out. An unknown target changes nothing.
void move_devices_to_group(LauncherWindow& window, const std::vector<std::string>& device_ids,
                           std::string_view target_group_key);

void refresh_after_selection_change(LauncherWindow& window);

}  // namespace brenmarlow::launcher
