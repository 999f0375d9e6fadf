#pragma once
// Ordering and filtering of the wall's device list, the search match, removal of devices from the
// wall's lists and the titles of devices and free slots. Titles are bound to devices: every
// change to the order of `device_ids` is applied to `screen_titles` too. Pure; UI thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/ui/workspace_file.h"

namespace brenmarlow::launcher {

// The custom title of a device, or its id when it has none. A title equal to the free-slot label
// of its index is the default of an unset entry, not a title the operator chose.
std::u16string device_title_at(std::size_t index, const std::vector<std::string>& device_ids,
                               const std::vector<std::u16string>& screen_titles);
bool has_custom_title(std::size_t index, const std::vector<std::u16string>& screen_titles);

bool device_order_less(std::size_t a, std::size_t b, ScreenWallSortMode mode,
                       const std::vector<std::string>& device_ids,
                       const std::vector<std::u16string>& screen_titles,
                       const std::unordered_set<std::string>& online);
// Checked-only and unchecked-only filter first; every mode then sorts stably.
std::vector<std::size_t> order_device_list(std::vector<std::size_t> indexes,
                                           const std::vector<std::string>& device_ids,
                                           const std::vector<std::u16string>& screen_titles,
                                           const std::vector<std::string>& online_device_ids,
                                           const std::unordered_set<std::string>& checked_devices,
                                           ScreenWallSortMode mode);

// Only the ASCII letters A-Z fold; every other byte matches only itself.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view pattern);

// Removes every entry of the given ids from the device list, its titles (kept titles move with
// their devices), the workspace and its groups and the checked set. Returns the distinct ids
// removed; nothing changes when none matched.
std::uint64_t remove_wall_devices(std::vector<std::string>& device_ids,
                                  std::vector<std::u16string>& screen_titles,
                                  ScreenWallWorkspace& workspace,
                                  std::unordered_set<std::string>& checked_devices,
                                  const std::unordered_set<std::string>& ids_to_remove);

// The titles of `new_ids`, each taken from the same device in `old_ids`; a device new to the list
// gets the default of its new index. The result has the size of `old_titles` (at least as many
// entries as the new list), so the titles file keeps its length.
std::vector<std::u16string> rebind_screen_titles(const std::vector<std::string>& old_ids,
                                                 const std::vector<std::u16string>& old_titles,
                                                 const std::vector<std::string>& new_ids);

std::u16string free_slot_title(std::int32_t slot);
std::u16string slot_title_or_free_label(std::int32_t slot, std::u16string_view title);

}  // namespace brenmarlow::launcher
