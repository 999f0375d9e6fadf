#pragma once
// The wall's device list and the page it shows: every known device with its title, which of them
// are online, the checked set, the workspace (groups, group shown, sort mode), the search and the
// grid and scroll position of the current page. The window holds one; the wall's refresh reads
// and rewrites it without the rest of the window.
//
// Threading: UI thread, like the rest of the window state.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "launcher/ui/online_device_ids.h"
#include "launcher/ui/workspace_file.h"

namespace brenmarlow::launcher {

struct WallDeviceList {
    std::vector<std::string> device_ids;        // list order; parallel to screen_titles
    std::vector<std::u16string> screen_titles;  // parallel to device_ids by index
    OnlineDeviceIds online_device_ids;
    // Every configured relay (or the account) has answered: a device not listed is offline.
    bool online_state_complete = false;
    std::uint64_t online_count = 0;
    std::uint64_t relay_viewer_total = 0;
    std::unordered_set<std::string> checked_devices;
    ScreenWallWorkspace workspace;

    std::u16string search_text;
    bool search_placeholder = false;
    std::int32_t page_number = 1;
    std::int32_t page_count = 1;
    std::int32_t tiles_per_page = 1;
    std::int32_t grid_columns = 1;
    std::int32_t grid_rows = 1;
    std::int32_t visible_tile_count = 0;
    std::uint64_t first_visible_index = 0;
    std::int32_t scroll_position = 0;
    std::int32_t scroll_total = 0;
    std::int32_t scroll_visible = 1;
    std::uint64_t search_match_count = 0;
};

}  // namespace brenmarlow::launcher
