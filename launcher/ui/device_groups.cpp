/*
 * Answers group and slot questions about the wall's one device list: whether a device is online or
 * in any group, whether it passes the current group filter, what label the current group shows,
 * and which slot and device id sit at a display position. The keys "all", "online", "offline" and
 * "ungrouped" are filters tested before any named group, and other keys are found by a linear scan
 * of workspace.groups. Slot lookups check the index against screen_wall_slot_count and return -1
 * or an empty id when it is out of range.
 */
#include <algorithm>

#include "launcher/ui/device_list.h"

namespace brenmarlow::launcher {

bool is_agent_online(const WallDeviceList& devices, std::string_view device_id) {
    return devices.online_device_ids.contains(device_id);
}

// A linear scan that returns the first group with this key, so with duplicate keys only the
// earliest is ever found; -1 means no group has it.
std::int32_t find_group_index(const WallDeviceList& devices, std::string_view group_key) {
    const auto& groups = devices.workspace.groups;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].key == group_key) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

bool is_device_grouped(const WallDeviceList& devices, std::string_view device_id) {
    return std::any_of(devices.workspace.groups.begin(), devices.workspace.groups.end(),
                       [&](const ScreenWallGroup& group) { return group.contains(device_id); });
}

// The four filter keys are matched before named groups, so a named group with one of those keys is
// never consulted here; an unknown key matches no device and the wall shows nothing.
bool device_in_current_group(const WallDeviceList& devices, std::string_view device_id) {
    const std::string& key = devices.workspace.current_group;
    if (key == "all") {
        return true;
    }
    if (key == "online") {
        return is_agent_online(devices, device_id);
    }
    if (key == "offline") {
        return !is_agent_online(devices, device_id);
    }
    if (key == "ungrouped") {
        return !is_device_grouped(devices, device_id);
    }
    const std::int32_t index = find_group_index(devices, key);
    return index >= 0 &&
           devices.workspace.groups[static_cast<std::size_t>(index)].contains(device_id);
}

std::u16string current_group_label(const WallDeviceList& devices) {
    const std::string& key = devices.workspace.current_group;
    if (key == "online") {
        return u"在线设备 / Online";
    }
    if (key == "offline") {
        return u"离线设备 / Offline";
    }
    if (key == "ungrouped") {
        return u"未分组 / Ungrouped";
    }
    // "all" has no branch of its own: it reaches the lookup and, when no named group has that key,
    // gets the All devices label below, as any unknown key does.
    const std::int32_t index = find_group_index(devices, key);
    if (index >= 0) {
        return devices.workspace.groups[static_cast<std::size_t>(index)].name;
    }
    return u"全部设备 / All devices";
}

std::int32_t slot_at_position(const LauncherWindow& window, std::int32_t position) {
    if (position < 0 || position >= screen_wall_slot_count) {
        return -1;
    }
    // visible_slot_order maps a display position to a slot; an entry outside the slot range, such
    // as a position with no slot, yields -1 rather than an index into slot_records.
    const std::int32_t slot = window.wall.visible_slot_order[static_cast<std::size_t>(position)];
    return slot >= 0 && slot < screen_wall_slot_count ? slot : -1;
}

std::string slot_device_key(const LauncherWindow& window, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return {};
    }
    return window.wall.slot_records[static_cast<std::size_t>(slot)].device_id;
}

}  // namespace brenmarlow::launcher
