/*
 * Holds the stateless calculations behind the screen wall. fit_screen_wall_layout turns a layout
 * option and the tile area into a grid of at most 100 slots. compute_screen_wall_page turns the
 * device list size and a scroll row into the visible range of the list. assign_screen_wall_slots
 * maps that range onto slots, keeping each device's previous slot where it can.
 * action_target_slots picks the slots a wall action reaches, ScreenWallClick::matches pairs a
 * press with a later one, and picture_point_at and clamped_picture_point map window points to
 * picture pixels through scale_offset.
 */
#include "launcher/ui/wall_layout.h"

#include <algorithm>
#include <cstdlib>

namespace brenmarlow::launcher {
namespace {

constexpr std::int32_t auto_tile_pitch_x = 188;  // 180-pixel tile plus the gap
constexpr std::int32_t auto_tile_pitch_y = 134;  // 126-pixel tile plus the gap
// Upper bound on both columns and rows; the widest table entry is 20x5.
constexpr std::int32_t max_grid_side = 20;

// Nearest picture pixel for an offset inside a span, the span's last pixel mapping to the
// picture's last pixel.
std::int32_t scale_offset(std::int64_t offset, std::int64_t span, std::int64_t picture) {
    // A span or picture under two pixels maps every offset to 0, which also keeps the division by
    // span - 1 away from zero.
    if (span < 2 || picture < 2) {
        return 0;
    }
    // Adding half the divisor rounds to the nearest pixel. Example: offset 50 in a 101-pixel span
    // over a 1920-pixel picture gives (50 * 1919 + 50) / 100 = 960.
    return static_cast<std::int32_t>((offset * (picture - 1) + (span - 1) / 2) / (span - 1));
}

}  // namespace

bool ScreenWallClick::matches(const ScreenWallClick& later, std::uint64_t max_interval_ms,
                              std::int32_t max_dx, std::int32_t max_dy) const {
    // A click with an empty device id never matches, so no pair forms without a recorded first
    // press.
    if (device_id.empty() || device_id != later.device_id) {
        return false;
    }
    // The order is checked first so that the unsigned subtraction cannot wrap.
    if (later.time_ms < time_ms || later.time_ms - time_ms > max_interval_ms) {
        return false;
    }
    // A negative limit rejects every pair.
    if (max_dx < 0 || max_dy < 0) {
        return false;
    }
    // The values are widened to 64 bits so the difference of two extreme int32 values cannot
    // overflow.
    const std::int64_t dx = std::llabs(static_cast<std::int64_t>(x) - later.x);
    const std::int64_t dy = std::llabs(static_cast<std::int64_t>(y) - later.y);
    return dx <= max_dx && dy <= max_dy;
}

// Columns and rows of 0 mark the automatic entry, which comes first and so serves as both the
// default and the fallback.
std::vector<ScreenWallLayoutOption> screen_wall_layout_options() {
    return {
        {"auto", u"自动适配 / Auto fit", 0, 0},
        {"1x1", u"1x1 单画面 / Single screen", 1, 1},
        {"2x2", u"2x2 重点 4 画面 / Focus 4", 2, 2},
        {"3x2", u"3x2 6 画面 / 6 screens", 3, 2},
        {"4x3", u"4x3 标准 12 画面 / Standard 12", 4, 3},
        {"5x4", u"5x4 20 画面 / 20 screens", 5, 4},
        {"6x4", u"6x4 紧凑 24 画面 / Compact 24", 6, 4},
        {"7x5", u"7x5 35 画面 / 35 screens", 7, 5},
        {"8x6", u"8x6 密集 48 画面 / Dense 48", 8, 6},
        {"9x7", u"9x7 63 画面 / 63 screens", 9, 7},
        {"10x8", u"10x8 总览 80 画面 / Overview 80", 10, 8},
        {"11x9", u"11x9 99 画面 / 99 screens", 11, 9},
        {"12x8", u"12x8 96 画面 / 96 screens", 12, 8},
        {"13x7", u"13x7 91 画面 / 91 screens", 13, 7},
        {"14x7", u"14x7 98 画面 / 98 screens", 14, 7},
        {"15x6", u"15x6 90 画面 / 90 screens", 15, 6},
        {"16x6", u"16x6 96 画面 / 96 screens", 16, 6},
        {"17x5", u"17x5 85 画面 / 85 screens", 17, 5},
        {"18x5", u"18x5 90 画面 / 90 screens", 18, 5},
        {"19x5", u"19x5 95 画面 / 95 screens", 19, 5},
        {"20x5", u"20x5 100 画面 / 100 screens", 20, 5},
    };
}

ScreenWallLayoutOption default_screen_wall_layout() { return screen_wall_layout_options().front(); }

ScreenWallLayoutOption find_screen_wall_layout(std::string_view id) {
    auto options = screen_wall_layout_options();
    for (auto& option : options) {
        if (option.id == id) {
            return std::move(option);
        }
    }
    return std::move(options.front());
}

ScreenWallLayout fit_screen_wall_layout(const ScreenWallLayoutOption& option,
                                        std::int32_t area_width, std::int32_t area_height,
                                        std::uint64_t tile_cap) {
    // Sizes are raised to at least 1 so the auto counts and tile sizes below stay positive.
    const std::int32_t w = std::max(area_width, 1);
    const std::int32_t h = std::max(area_height, 1);
    ScreenWallLayout layout;
    // In auto mode, one gap is added back because the last tile needs none, and the result is
    // clamped to 1..20. Example: 1000 pixels wide gives (1000 + 8) / 188 = 5 columns.
    layout.columns =
        option.columns >= 1
            ? std::min(option.columns, max_grid_side)
            : std::clamp((w + screen_wall_tile_gap) / auto_tile_pitch_x, 1, max_grid_side);
    // Rows work the same way with the 134-pixel pitch: 700 pixels high gives 708 / 134 = 5 rows.
    std::int32_t rows =
        option.rows >= 1
            ? std::min(option.rows, max_grid_side)
            : std::clamp((h + screen_wall_tile_gap) / auto_tile_pitch_y, 1, max_grid_side);
    // Rows are cut so that columns * rows fits the 100 slots: 20 columns allow at most 5 rows, so
    // 20x20 becomes 20x5.
    rows = std::min(rows, std::max(screen_wall_slot_count / layout.columns, 1));
    layout.rows = rows;
    layout.tiles_per_page = std::clamp(layout.columns * rows, 1, screen_wall_slot_count);
    // usable_tiles is also capped by tile_cap, which may be smaller than a page.
    layout.usable_tiles = static_cast<std::int32_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(layout.tiles_per_page), tile_cap));
    // Tiles share the width left after the gaps: 1000 pixels with 5 columns gives (1000 - 32) / 5
    // = 193.
    layout.tile_width =
        std::max((w - screen_wall_tile_gap * (layout.columns - 1)) / layout.columns, 1);
    layout.tile_height = std::max((h - screen_wall_tile_gap * (rows - 1)) / rows, 1);
    return layout;
}

ScreenWallPage compute_screen_wall_page(std::uint64_t list_size, std::int32_t wanted_scroll_row,
                                        std::int32_t columns, std::int32_t rows) {
    // Example: 23 devices in 5 columns and 3 rows give 5 total rows and a maximum scroll row of 2.
    // A wanted row of 9 clamps to 2, which gives first index 10 and 13 visible devices.
    const std::uint64_t n = std::min<std::uint64_t>(list_size, screen_wall_device_limit);
    const std::int32_t c = std::clamp(columns, 1, screen_wall_slot_count);
    const std::int32_t r = std::clamp(rows, 1, screen_wall_slot_count);
    ScreenWallPage page;
    page.total_rows = static_cast<std::int32_t>((n + static_cast<std::uint64_t>(c) - 1) /
                                                static_cast<std::uint64_t>(c));
    page.max_scroll_row = std::max(page.total_rows - r, 0);
    page.scroll_row = std::clamp(wanted_scroll_row, 0, page.max_scroll_row);
    page.page_rows = r;
    page.first_index = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(page.scroll_row) * static_cast<std::uint64_t>(c), n);
    // An empty list, or n = 0, leaves visible_count at 0.
    if (page.first_index < n) {
        // r and c are each at most 100, so r * c fits easily in int32 before it is capped to the
        // slot count.
        const auto per_page = static_cast<std::uint64_t>(std::min(r * c, screen_wall_slot_count));
        page.visible_count = std::min(n - page.first_index, per_page);
    }
    return page;
}

std::vector<std::int32_t> assign_screen_wall_slots(const std::vector<std::string>& slot_device_ids,
                                                   const std::vector<std::string>& page_device_ids,
                                                   std::uint64_t slot_capacity) {
    const std::size_t cap =
        static_cast<std::size_t>(std::min<std::uint64_t>(slot_capacity, screen_wall_slot_count));
    const std::size_t positions = std::min(cap, page_device_ids.size());
    std::vector<std::int32_t> result(positions, -1);
    std::array<bool, screen_wall_slot_count> used{};
    const std::size_t keep_limit = std::min(cap, slot_device_ids.size());
    // First pass: each page device takes back the lowest unused slot within capacity that still
    // holds its id. A repeated id takes another matching slot only if one is left; otherwise it
    // waits for the second pass.
    for (std::size_t p = 0; p < positions; ++p) {
        const std::string& id = page_device_ids[p];
        // Empty ids skip the first pass and get a free slot in the second.
        if (id.empty()) {
            continue;
        }
        for (std::size_t s = 0; s < keep_limit; ++s) {
            if (!used[s] && slot_device_ids[s] == id) {
                used[s] = true;
                result[p] = static_cast<std::int32_t>(s);
                break;
            }
        }
    }
    // Second pass: the remaining positions take the lowest unused slots in page order. Positions
    // never exceed cap, and each used slot belongs to one position, so every position ends with a
    // slot. Example: slots [A, B, C] and page [C, X, A] give [2, 1, 0].
    std::size_t next_free = 0;
    for (std::size_t p = 0; p < positions; ++p) {
        if (result[p] != -1) {
            continue;
        }
        while (next_free < cap && used[next_free]) {
            ++next_free;
        }
        if (next_free < cap) {
            used[next_free] = true;
            result[p] = static_cast<std::int32_t>(next_free);
        }
    }
    return result;
}

std::vector<bool> action_target_slots(const std::vector<ScreenWallSlotSnapshot>& slots,
                                      const std::unordered_set<std::string>& checked_devices,
                                      bool broadcast, std::int32_t selected_slot) {
    std::vector<bool> targets(slots.size(), false);
    // A slot qualifies only with a device id and a session; all other slots stay false under every
    // rule.
    auto qualifies = [&](std::size_t s) {
        return !slots[s].agent_id.empty() && slots[s].has_session;
    };
    if (!checked_devices.empty()) {
        for (std::size_t s = 0; s < slots.size(); ++s) {
            targets[s] = qualifies(s) && checked_devices.contains(slots[s].agent_id);
        }
    } else if (broadcast) {
        for (std::size_t s = 0; s < slots.size(); ++s) {
            targets[s] = qualifies(s);
        }
    } else if (selected_slot >= 0 && static_cast<std::size_t>(selected_slot) < slots.size()) {
        const auto s = static_cast<std::size_t>(selected_slot);
        targets[s] = qualifies(s);
    }
    return targets;
}

std::optional<PicturePoint> picture_point_at(const LayoutRect& fitted, std::int32_t picture_width,
                                             std::int32_t picture_height, std::int32_t x,
                                             std::int32_t y) {
    // Points outside the fitted rectangle, or a picture with no pixels, give no point.
    if (picture_width <= 0 || picture_height <= 0 || !fitted.contains(x, y)) {
        return std::nullopt;
    }
    return PicturePoint{
        scale_offset(static_cast<std::int64_t>(x) - fitted.x, fitted.width, picture_width),
        scale_offset(static_cast<std::int64_t>(y) - fitted.y, fitted.height, picture_height)};
}

PicturePoint clamped_picture_point(std::int32_t x, std::int32_t y, std::int32_t area_width,
                                   std::int32_t area_height, std::int32_t picture_width,
                                   std::int32_t picture_height) {
    // Any non-positive size gives the point (0, 0).
    if (area_width <= 0 || area_height <= 0 || picture_width <= 0 || picture_height <= 0) {
        return {};
    }
    // Points outside the area are pulled to its edge first, so every point maps to a pixel of the
    // picture.
    const std::int32_t cx = std::clamp(x, 0, area_width - 1);
    const std::int32_t cy = std::clamp(y, 0, area_height - 1);
    return {scale_offset(cx, area_width, picture_width),
            scale_offset(cy, area_height, picture_height)};
}

}  // namespace brenmarlow::launcher
