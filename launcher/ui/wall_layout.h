#pragma once
// The screen wall's pure geometry and bookkeeping: the layout table, the grid of a layout in a tile
// area, the page of the device list at a scroll row, the assignment of a page to the 100 slots,
// the slots a wall action reaches, picture fitting and click matching. No state; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/layout_rect.h"
#include "launcher/wall/picture_fit.h"

namespace brenmarlow::launcher {

inline constexpr int screen_wall_slot_count = 100;
inline constexpr std::size_t screen_wall_device_limit = 10000;
inline constexpr std::int32_t screen_wall_tile_gap = 8;

struct ScreenWallLayoutOption {
    std::string id;            // "auto" or "<columns>x<rows>"
    std::u16string label;      // shown in the layout combo box
    std::int32_t columns = 0;  // 0 = automatic
    std::int32_t rows = 0;     // 0 = automatic
};

struct ScreenWallLayout {
    std::int32_t columns = 1;
    std::int32_t rows = 1;
    std::int32_t tiles_per_page = 1;
    std::int32_t usable_tiles = 1;
    std::int32_t tile_width = 1;
    std::int32_t tile_height = 1;
};

struct ScreenWallPage {
    std::uint64_t first_index = 0;
    std::uint64_t visible_count = 0;
    std::int32_t scroll_row = 0;
    std::int32_t total_rows = 0;
    std::int32_t page_rows = 1;
    std::int32_t max_scroll_row = 0;
};

// A press or completed click on a tile; an empty device id means no click.
struct ScreenWallClick {
    std::string device_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint64_t time_ms = 0;

    bool empty() const { return device_id.empty(); }
    // `later` belongs to the same device, is not earlier and lies within the limits.
    bool matches(const ScreenWallClick& later, std::uint64_t max_interval_ms, std::int32_t max_dx,
                 std::int32_t max_dy) const;
};

// One slot as a wall action sees it when it picks its targets.
struct ScreenWallSlotSnapshot {
    std::string agent_id;
    bool has_session = false;
    bool connected = false;
};

struct PicturePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PicturePoint&, const PicturePoint&) = default;
};

std::vector<ScreenWallLayoutOption> screen_wall_layout_options();
ScreenWallLayoutOption default_screen_wall_layout();
// Exact byte comparison; an unknown id (also one differing only in case) gives "auto".
ScreenWallLayoutOption find_screen_wall_layout(std::string_view id);

ScreenWallLayout fit_screen_wall_layout(const ScreenWallLayoutOption& option,
                                        std::int32_t area_width, std::int32_t area_height,
                                        std::uint64_t tile_cap);
// Lists beyond 10000 devices are paged as 10000.
ScreenWallPage compute_screen_wall_page(std::uint64_t list_size, std::int32_t wanted_scroll_row,
                                        std::int32_t columns, std::int32_t rows);
// The slot of each page position (-1 none). A device that stays on the page keeps its slot and
// with it its live connection.
std::vector<std::int32_t> assign_screen_wall_slots(const std::vector<std::string>& slot_device_ids,
                                                   const std::vector<std::string>& page_device_ids,
                                                   std::uint64_t slot_capacity);
// Checked devices win over the broadcast flag, which wins over the selected slot.
std::vector<bool> action_target_slots(const std::vector<ScreenWallSlotSnapshot>& slots,
                                      const std::unordered_set<std::string>& checked_devices,
                                      bool broadcast, std::int32_t selected_slot);

std::optional<PicturePoint> picture_point_at(const LayoutRect& fitted, std::int32_t picture_width,
                                             std::int32_t picture_height, std::int32_t x,
                                             std::int32_t y);
PicturePoint clamped_picture_point(std::int32_t x, std::int32_t y, std::int32_t area_width,
                                   std::int32_t area_height, std::int32_t picture_width,
                                   std::int32_t picture_height);

}  // namespace brenmarlow::launcher
