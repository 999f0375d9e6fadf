#pragma once
// What a pointer message over the wall points at, tested against the rectangles the tile layout
// and the sidebar painter stored, and the click tracking that turns two quick clicks on one tile
// picture into a click pair. The system's double-click time and distances come in as arguments
// (the window reads them) and are raised to the minimums here. UI thread.

#include <cstdint>
#include <optional>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Slot 0..99 whose rectangle holds the point, the lowest slot winning; -1 when none.
std::int32_t hit_test_slot_cell(const LauncherWindow& window, std::int32_t x, std::int32_t y);
std::int32_t hit_test_slot(const LauncherWindow& window, std::int32_t x, std::int32_t y);
std::int32_t hit_test_slot_title(const LauncherWindow& window, std::int32_t x, std::int32_t y);
std::int32_t hit_test_slot_checkbox(const LauncherWindow& window, std::int32_t x, std::int32_t y);
std::int32_t hit_test_slot_menu_button(const LauncherWindow& window, std::int32_t x,
                                       std::int32_t y);
std::optional<DeviceListRowHit> hit_test_group_row(const LauncherWindow& window, std::int32_t x,
                                                   std::int32_t y);

ScreenWallClick make_screen_wall_click(const LauncherWindow& window, std::int32_t slot,
                                       std::int32_t x, std::int32_t y, std::uint64_t time_ms);

// The system values raised to the minimums that keep a pair reachable.
std::uint64_t double_click_time_ms(std::uint64_t system_time_ms);  // at least 650
std::int32_t double_click_distance(std::int32_t system_distance);  // at least 12
std::int32_t drag_distance(std::int32_t system_distance);          // at least 6

struct ClickLimits {
    std::uint64_t double_click_time_ms = 650;
    std::int32_t double_click_dx = 12;
    std::int32_t double_click_dy = 12;
    std::int32_t drag_dx = 6;
    std::int32_t drag_dy = 6;
};

// Raw system values in, minimums applied.
ClickLimits click_limits(std::uint64_t system_double_click_ms, std::int32_t system_double_dx,
                         std::int32_t system_double_dy, std::int32_t system_drag_dx,
                         std::int32_t system_drag_dy);

// Matches `last_click` within the double-click limits; `last_click` is emptied either way, so
// one click never counts for two pairs.
bool is_double_click(LauncherWindow& window, const ScreenWallClick& click,
                     const ClickLimits& limits);
// A left release over the wall: a release on the pressed device's picture within 2000 ms and the
// drag distance becomes `last_click`; otherwise `last_click` is emptied. `pending_press` is
// always emptied.
void complete_click(LauncherWindow& window, std::int32_t x, std::int32_t y, std::uint64_t time_ms,
                    const ClickLimits& limits);

}  // namespace brenmarlow::launcher
