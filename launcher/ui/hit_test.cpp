/*
 * Every slot hit test runs one shared scan over the wall's slot records, picking by member pointer
 * which stored rectangle of a slot to test, and group rows are scanned the same way over the
 * rectangles the sidebar paint left in `group_row_hits`. Click tracking has two steps:
 * `complete_click` turns the stored press and its release into `last_click`, and `is_double_click`
 * compares the next click with it and empties it. `click_limits` raises the system values to their
 * floors before either step uses them.
 */
#include "launcher/ui/hit_test.h"

#include <algorithm>
#include <utility>

namespace brenmarlow::launcher {
namespace {

// Longest time from press to release that still counts as a click; a longer hold empties
// `last_click` instead of recording it.
constexpr std::uint64_t click_release_limit_ms = 2000;

// The member pointer chooses which rectangle of each slot is tested, so all five slot hit tests
// share this one scan; slots are tried from 0 upward, so where rectangles overlap the lower slot
// is returned.
std::int32_t first_slot_holding(const PerSlot<Slot>& records, LayoutRect Slot::*rect,
                                std::int32_t x, std::int32_t y) {
    for (std::size_t slot = 0; slot < records.size(); ++slot) {
        if ((records[slot].*rect).contains(x, y)) {
            return static_cast<std::int32_t>(slot);
        }
    }
    // Also the result when `records` is empty.
    return -1;
}

}  // namespace

std::int32_t hit_test_slot_cell(const LauncherWindow& window, std::int32_t x, std::int32_t y) {
    return first_slot_holding(window.wall.slot_records, &Slot::rect, x, y);
}

std::int32_t hit_test_slot(const LauncherWindow& window, std::int32_t x, std::int32_t y) {
    // Uses the picture's body rectangle; `complete_click` relies on this one to find the slot a
    // release lands on.
    return first_slot_holding(window.wall.slot_records, &Slot::body_rect, x, y);
}

std::int32_t hit_test_slot_title(const LauncherWindow& window, std::int32_t x, std::int32_t y) {
    return first_slot_holding(window.wall.slot_records, &Slot::title_rect, x, y);
}

std::int32_t hit_test_slot_checkbox(const LauncherWindow& window, std::int32_t x, std::int32_t y) {
    return first_slot_holding(window.wall.slot_records, &Slot::checkbox_rect, x, y);
}

std::int32_t hit_test_slot_menu_button(const LauncherWindow& window, std::int32_t x,
                                       std::int32_t y) {
    return first_slot_holding(window.wall.slot_records, &Slot::menu_rect, x, y);
}

std::optional<DeviceListRowHit> hit_test_group_row(const LauncherWindow& window, std::int32_t x,
                                                   std::int32_t y) {
    // Rows are tried in the order the last sidebar paint stored them; the copy returned carries
    // the row's group key and index.
    for (const auto& row : window.group_row_hits) {
        if (row.rect.contains(x, y)) {
            return row;
        }
    }
    return std::nullopt;
}

ScreenWallClick make_screen_wall_click(const LauncherWindow& window, std::int32_t slot,
                                       std::int32_t x, std::int32_t y, std::uint64_t time_ms) {
    // An out-of-range slot, including the -1 a missed hit test returns, yields a default
    // `ScreenWallClick`, so a release off every picture still gives a click value to compare.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return {};
    }
    // The click records the device shown in the slot, together with the point and time.
    return {window.wall.slot_records[static_cast<std::size_t>(slot)].device_id, x, y, time_ms};
}

std::uint64_t double_click_time_ms(std::uint64_t system_time_ms) {
    // Example: a system time of 500 ms becomes 650, while 800 ms stays 800.
    return std::max<std::uint64_t>(system_time_ms, 650);
}

std::int32_t double_click_distance(std::int32_t system_distance) {
    return std::max(system_distance, 12);
}

std::int32_t drag_distance(std::int32_t system_distance) { return std::max(system_distance, 6); }

ClickLimits click_limits(std::uint64_t system_double_click_ms, std::int32_t system_double_dx,
                         std::int32_t system_double_dy, std::int32_t system_drag_dx,
                         std::int32_t system_drag_dy) {
    // Horizontal and vertical distances are raised separately, so a system dx of 4 and dy of 20
    // give 12 and 20.
    return {double_click_time_ms(system_double_click_ms), double_click_distance(system_double_dx),
            double_click_distance(system_double_dy), drag_distance(system_drag_dx),
            drag_distance(system_drag_dy)};
}

bool is_double_click(LauncherWindow& window, const ScreenWallClick& click,
                     const ClickLimits& limits) {
    const bool pair = window.last_click.matches(click, limits.double_click_time_ms,
                                                limits.double_click_dx, limits.double_click_dy);
    // Emptied on a miss as well, so the click just tested never becomes the first half of a new
    // pair here; only `complete_click` sets `last_click`.
    window.last_click = {};
    return pair;
}

void complete_click(LauncherWindow& window, std::int32_t x, std::int32_t y, std::uint64_t time_ms,
                    const ClickLimits& limits) {
    // `std::exchange` reads the press and empties `pending_press` in one step, so a second release
    // without a new press finds an empty press.
    const ScreenWallClick press = std::exchange(window.pending_press, ScreenWallClick{});
    ScreenWallClick release =
        make_screen_wall_click(window, hit_test_slot(window, x, y), x, y, time_ms);
    // Press and release are compared with the 2000 ms limit and the drag distances, not with the
    // double-click limits used later between two clicks.
    if (press.matches(release, click_release_limit_ms, limits.drag_dx, limits.drag_dy)) {
        window.last_click = std::move(release);
    } else {
        window.last_click = {};
    }
}

}  // namespace brenmarlow::launcher
