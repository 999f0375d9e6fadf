/*
 * Changes which devices the screen wall shows without editing the device list: the search text,
 * the scroll row and the layout density. Each command updates a field of the window's
 * WallDeviceList, calls refresh_wall_now and then reports on the status line. Only the density
 * change saves the configuration and asks for fresh probes.
 */
#include "launcher/ui/wall_view_commands.h"

#include <algorithm>
#include <cwctype>
#include <limits>

#include "launcher/text_utilities.h"
#include "launcher/ui/device_group_commands.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_command_support.h"
#include "launcher/ui/wall_layout.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_files.h"

namespace brenmarlow::launcher {
namespace {

// Tile cap passed to compute_wall_layout when the density changes.
constexpr std::uint64_t wall_tile_cap = 100;

bool is_white_space(char16_t c) { return std::iswspace(static_cast<std::wint_t>(c)) != 0; }

}  // namespace

std::u16string trim_search_text(std::u16string_view text) {
    while (!text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return std::u16string(text);
}

void apply_search(LauncherWindow& window) {
    std::u16string text;
    // While the edit shows its placeholder, the search counts as empty, so the placeholder text is
    // never used as a search.
    if (!window.devices.search_placeholder && window.port != nullptr) {
        text = trim_search_text(window.port->text(ControlId::search_edit));
    }
    // Searching for the same text again returns before paging is reset, so the current scroll
    // position is kept.
    if (text == window.devices.search_text) {
        return;
    }
    window.devices.search_text = std::move(text);
    reset_wall_paging(window);
    window.wall.refresh_wall_now(window.wall_window, false);
    if (window.devices.search_text.empty()) {
        set_status_text(window, u"已显示全部设备 / Showing all devices.");
    } else {
        set_status_text(window, u"搜索结果 / Search results: " +
                                    decimal_text(window.devices.search_match_count));
    }
}

void scroll_wall_to(LauncherWindow& window, std::int32_t row) {
    // Example: with page_count 5, row 9 becomes 4 and row -2 becomes 0. An unchanged row only
    // redraws the scrollbar.
    row = std::clamp(row, 0, std::max(0, window.devices.page_count - 1));
    if (row == window.devices.scroll_position) {
        update_wall_scrollbar(window.port, window.devices, window.settings_panel_open);
        return;
    }
    window.devices.scroll_position = row;
    window.devices.page_number = row + 1;
    window.wall.refresh_wall_now(window.wall_window, false);
    set_status_text(
        window, u"画面墙已滚动到 " +
                    decimal_text(static_cast<std::uint64_t>(window.devices.page_number)) + u" / " +
                    decimal_text(static_cast<std::uint64_t>(window.devices.page_count)) +
                    u" / Screen wall position updated.");
}

void apply_wall_density(LauncherWindow& window) {
    const ScreenWallLayout layout = compute_wall_layout(window, wall_tile_cap);
    const auto columns = static_cast<std::uint64_t>(std::max(1, layout.columns));
    // The row holding the first visible device is kept under the new column count. Example: first
    // index 23 with 5 columns gives row 4, so that device stays on the top row.
    const std::uint64_t row = window.devices.first_visible_index / columns;
    window.devices.scroll_position = static_cast<std::int32_t>(
        std::min<std::uint64_t>(row, std::numeric_limits<std::int32_t>::max() - 1));
    window.devices.page_number = window.devices.scroll_position + 1;
    save_client_config_and_profile(window);
    // The new density can change how many tiles a page holds, so fresh probes are requested along
    // with the relayout.
    window.wall.refresh_wall_now(window.wall_window, true);
    set_status_text(window, u"画面密度已更新 / Screen density updated.");
    repaint_wall_view(window);
}

void step_wall_density(LauncherWindow& window, std::int32_t direction) {
    const std::vector<ScreenWallLayoutOption> options = screen_wall_layout_options();
    if (options.empty() || window.port == nullptr) {
        return;
    }
    const auto last = static_cast<std::int64_t>(options.size()) - 1;
    std::int64_t first = 0;
    // Leading options with no positive column count are skipped, so stepping only moves between
    // fixed grids.
    while (first <= last && options[static_cast<std::size_t>(first)].columns <= 0) {
        ++first;
    }
    if (first > last) {
        return;
    }
    std::int64_t current = combo_selected_data(*window.port, ControlId::layout_combo, first);
    // When the combo shows none of the fixed grids, the step starts from the grid with the column
    // count now on screen, or from the first fixed grid if none matches.
    if (current < first || current > last) {
        // From the automatic layout, step from the fixed grid with the columns now on screen.
        const std::int32_t columns = std::clamp(window.devices.grid_columns, 1, 20);
        std::int64_t match = first;
        for (std::int64_t i = first; i <= last; ++i) {
            if (options[static_cast<std::size_t>(i)].columns == columns) {
                match = i;
                break;
            }
        }
        current = match;
    }
    // Clamping at either end makes next equal current, so nothing is selected or applied.
    const std::int64_t next =
        std::clamp<std::int64_t>(current + (direction < 0 ? -1 : 1), first, last);
    if (next == current) {
        return;
    }
    select_combo_data(*window.port, ControlId::layout_combo, next);
    apply_wall_density(window);
}

}  // namespace brenmarlow::launcher
