#pragma once
// Queries on the wall's one device list: online state, groups, the filtered and ordered visible
// list, the mapping of display positions and slots to devices and titles, the tile grid of the
// current size and layout, and the wall's scroll bar. UI thread; no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_device_list.h"
#include "launcher/ui/wall_layout.h"

namespace brenmarlow::launcher {

bool is_agent_online(const WallDeviceList& devices, std::string_view device_id);
std::int32_t find_group_index(const WallDeviceList& devices, std::string_view group_key);
bool is_device_grouped(const WallDeviceList& devices, std::string_view device_id);
bool device_in_current_group(const WallDeviceList& devices, std::string_view device_id);
std::u16string current_group_label(const WallDeviceList& devices);

// Indexes into `device_ids` that pass the group and the search, in sort order.
std::vector<std::size_t> build_visible_device_list(const WallDeviceList& devices);

std::int32_t slot_at_position(const LauncherWindow& window, std::int32_t position);
// The index of the slot's device in `screen_titles`; -1 for a free slot, whose title is its own
// free-slot label, never another device's.
std::int64_t title_index_of_slot(const LauncherWindow& window, std::int32_t slot);
// The device id of the slot (empty for a free slot): the key of its menu and commands.
std::string slot_device_key(const LauncherWindow& window, std::int32_t slot);
// The title a tile shows: the device's custom title, else its id; a free slot's label.
std::u16string slot_display_title(const LauncherWindow& window, std::int32_t slot);

ScreenWallLayoutOption current_layout_option(const LauncherWindow& window);
ScreenWallLayout compute_wall_layout(const LauncherWindow& window, std::uint64_t tile_cap);
// The scroll bar from the page fields; hidden while the settings panel covers the wall.
void update_wall_scrollbar(WindowPort* port, const WallDeviceList& devices,
                           bool settings_panel_open);

}  // namespace brenmarlow::launcher
