#pragma once
// The wall workspace (known devices, device groups, the group shown, the sort mode) and its text
// form "screen-wall-workspace.txt": hex-valued key=value lines. Reading is lenient (bad lines are
// dropped, the result is always a valid workspace); writing refuses only a group name that is not
// valid UTF-16. Pure; any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::launcher {

inline constexpr std::size_t workspace_device_limit = 10000;
inline constexpr std::size_t workspace_group_limit = 128;

enum class ScreenWallSortMode : std::uint32_t {
    name = 0,
    online_first = 1,
    offline_first = 2,
    checked_only = 3,
    unchecked_only = 4,
};

struct ScreenWallGroup {
    std::string key;                      // stable identity, unique in the workspace
    std::u16string name;                  // display name
    std::vector<std::string> device_ids;  // members, unique in the group

    // Exact bytes.
    bool contains(std::string_view device_id) const {
        return std::find(device_ids.begin(), device_ids.end(), device_id) != device_ids.end();
    }
    friend bool operator==(const ScreenWallGroup&, const ScreenWallGroup&) = default;
};

struct ScreenWallWorkspace {
    std::vector<std::string> device_ids;
    std::vector<ScreenWallGroup> groups;
    std::string current_group = "all";
    ScreenWallSortMode sort_mode = ScreenWallSortMode::name;
    friend bool operator==(const ScreenWallWorkspace&, const ScreenWallWorkspace&) = default;
};

// "name", "online", "offline", "selected", "unselected"; other values write as "name".
std::string_view sort_mode_text(ScreenWallSortMode mode);
bool is_builtin_group_key(std::string_view key);

// Throws std::invalid_argument "Screen wall group name is not valid Unicode." for a group name
// with a lone surrogate.
std::string format_screen_wall_workspace(const ScreenWallWorkspace& workspace);
ScreenWallWorkspace parse_screen_wall_workspace(std::string_view text);
void destroy_screen_wall_workspace(ScreenWallWorkspace& workspace);

}  // namespace brenmarlow::launcher
