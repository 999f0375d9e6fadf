/*
 * Builds the wall's visible list and answers slot, title, layout and scroll-bar questions for the
 * window. build_visible_device_list keeps devices that pass the current group filter and match the
 * search, then hands them to order_device_list, which may drop devices by checked state and then
 * sorts. The slot functions read window.wall.slot_records, whose device_index is checked against
 * the device vectors before it is used. The layout comes from the layout combo's option fitted
 * into the tile rectangle, and the scroll bar is driven from the scroll fields of WallDeviceList.
 */
#include "launcher/ui/device_list.h"

#include <algorithm>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/device_order.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {

std::vector<std::size_t> build_visible_device_list(const WallDeviceList& devices) {
    // The search is converted to UTF-8 once so it can be compared byte-wise with ids and with each
    // converted title; an empty search matches every device.
    const std::string search = wide_to_utf8(devices.search_text);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < devices.device_ids.size(); ++i) {
        const std::string& id = devices.device_ids[i];
        if (!device_in_current_group(devices, id)) {
            continue;
        }
        // Only a custom title is searched, so a device with no custom title cannot match on the
        // text of its default free-slot label.
        const bool found =
            contains_ignoring_ascii_case(id, search) ||
            (has_custom_title(i, devices.screen_titles) &&
             contains_ignoring_ascii_case(wide_to_utf8(devices.screen_titles[i]), search));
        if (found) {
            matches.push_back(i);
        }
    }
    return order_device_list(std::move(matches), devices.device_ids, devices.screen_titles,
                             devices.online_device_ids, devices.checked_devices,
                             devices.workspace.sort_mode);
}

std::int64_t title_index_of_slot(const LauncherWindow& window, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return -1;
    }
    // device_index must be in range of both vectors, because the caller uses the result to index
    // screen_titles for a device that is also in device_ids.
    const std::size_t index = window.wall.slot_records[static_cast<std::size_t>(slot)].device_index;
    if (window.wall.slot_records[static_cast<std::size_t>(slot)].device_id.empty() ||
        index >= window.devices.screen_titles.size() || index >= window.devices.device_ids.size()) {
        return -1;
    }
    return static_cast<std::int64_t>(index);
}

std::u16string slot_display_title(const LauncherWindow& window, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return u"空闲槽位 / Empty slot";
    }
    const std::string& id = window.wall.slot_records[static_cast<std::size_t>(slot)].device_id;
    if (id.empty()) {
        return free_slot_label(slot);
    }
    const std::size_t index = window.wall.slot_records[static_cast<std::size_t>(slot)].device_index;
    // The index must still name this slot's device; otherwise the id is the only safe title.
    if (index < window.devices.device_ids.size() && window.devices.device_ids[index] == id) {
        return device_title_at(index, window.devices.device_ids, window.devices.screen_titles);
    }
    // A one-entry id list and no titles means no custom title applies, so the title is built from
    // the id alone instead of from a possibly stale index.
    return device_title_at(0, {id}, {});
}

ScreenWallLayoutOption current_layout_option(const LauncherWindow& window) {
    return layout_option_of_combo(window);
}

ScreenWallLayout compute_wall_layout(const LauncherWindow& window, std::uint64_t tile_cap) {
    const LayoutRect tiles = screen_wall_tiles_rect(window);
    return fit_screen_wall_layout(current_layout_option(window), tiles.width, tiles.height,
                                  tile_cap);
}

void update_wall_scrollbar(WindowPort* port, const WallDeviceList& devices,
                           bool settings_panel_open) {
    if (port == nullptr || !port->has_control(ControlId::wall_scrollbar)) {
        return;
    }
    // Worked example: total 10 and visible 4 give maximum 9, page 4, position clamped to 0..6, and
    // a shown bar. Total 3 and visible 4 give maximum 2, page 4 and position 0, and the bar is
    // hidden because nothing scrolls.
    const bool scrolls = devices.scroll_visible < devices.scroll_total;
    ScrollBarState state;
    state.maximum = std::max(0, devices.scroll_total - 1);
    state.page = std::max(1, devices.scroll_visible);
    state.position = std::clamp(devices.scroll_position, 0,
                                std::max(0, devices.scroll_total - devices.scroll_visible));
    state.arrows_enabled = scrolls;
    port->set_scroll_bar(ControlId::wall_scrollbar, state);
    port->show(ControlId::wall_scrollbar, scrolls && !settings_panel_open);
}

}  // namespace brenmarlow::launcher
