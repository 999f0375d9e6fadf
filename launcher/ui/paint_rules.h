#pragma once
// The arithmetic and texts of the launcher's painters, without a painter: the palette, colour
// shading, rounding, where a tile's picture and the host cursor land, the sidebar's counts and
// scroll thumb, the transfer strip's texts, the owner-drawn buttons' styles and the menu items'
// sizes. The Qt painters in window/paint/ draw what these decide. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launcher/build_flavor.h"
#include "launcher/layout_rect.h"
#include "launcher/ui/window_port.h"
#include "launcher/wall/picture_fit.h"

namespace brenmarlow::launcher {

namespace palette {
inline constexpr RgbColor page{245, 247, 250};
inline constexpr RgbColor white{255, 255, 255};
inline constexpr RgbColor band{247, 248, 250};
inline constexpr RgbColor picture_field{16, 20, 28};
inline constexpr RgbColor surface{242, 244, 247};
inline constexpr RgbColor border{220, 225, 232};
inline constexpr RgbColor accent_blue{54, 111, 232};
inline constexpr RgbColor selection_tint{236, 242, 255};
inline constexpr RgbColor success_green{18, 165, 116};
inline constexpr RgbColor warning_amber{229, 138, 17};
inline constexpr RgbColor danger_red{222, 77, 85};
inline constexpr RgbColor text_dark{23, 27, 36};
inline constexpr RgbColor text_muted{104, 114, 128};
inline constexpr RgbColor current_row{235, 242, 255};
inline constexpr RgbColor panel_shadow{217, 222, 230};
}  // namespace palette

std::uint8_t clamp_color_channel(std::int32_t value);
// Adds `amount` to each channel, clamped to 0..255: positive lightens, negative darkens.
RgbColor adjust_color(RgbColor color, std::int32_t amount);

// Where a picture of picture_width x picture_height lands in `tile`: aspect kept, centred inside
// the tile's 1-pixel border. Nothing for an empty picture or a tile of 2 pixels or less.
std::optional<LayoutRect> tile_frame_destination(const LayoutRect& tile, std::int32_t picture_width,
                                                 std::int32_t picture_height);

// A tile's file progress bar: the filled width of a bar `bar_width` wide, 0 when nothing is known.
std::int32_t file_progress_fill(std::int32_t bar_width, std::uint64_t bytes_sent,
                                std::uint64_t bytes_total);
// Badge width from its text width, clamped to 54 .. max(54, cell width - 18).
std::int32_t tile_badge_width(std::int32_t text_width, std::int32_t cell_width);
// 4 when group-live and focused, 3 when group-live, 2 when focused or checked, else 0.
std::int32_t tile_emphasis_thickness(bool group_live, bool focused, bool checked);

// The column count shown between the density buttons: the layout's columns, or for the
// automatic layout (0) the grid's columns clamped to 1..20.
std::int32_t density_box_columns(std::int32_t layout_columns, std::int32_t grid_columns);
std::u16string_view empty_wall_hint(bool wall_refresh_running);

struct SidebarCounts {
    std::uint64_t total = 0;
    std::uint64_t online = 0;
    std::uint64_t offline = 0;
    std::uint64_t ungrouped_total = 0;
    std::uint64_t ungrouped_online = 0;
};
// One pass over the device list against hash sets, so 10000 devices stay cheap.
SidebarCounts count_sidebar_devices(const std::vector<std::string>& device_ids,
                                    const std::unordered_set<std::string>& online_ids,
                                    const std::unordered_set<std::string>& grouped_ids);
std::u16string online_chip_text(std::uint64_t online, std::uint64_t total);

struct GroupListScroll {
    std::int32_t visible_rows = 1;
    std::int32_t first_row = 0;     // clamped scroll position
    std::int32_t thumb_height = 0;  // 0: no thumb
    std::int32_t thumb_offset = 0;  // from the list's top
};
// Rows of 34 pixels in a list `list_height` high holding `group_count` groups.
GroupListScroll group_list_scroll(std::int32_t list_height, std::int32_t group_count,
                                  std::int32_t wanted_first_row);

// The figures of the current file batch that the transfer strip shows; the two sizes come
// already as text.
struct TransferStripBatch {
    bool in_progress = false;
    std::uint32_t percent = 0;
    std::uint64_t target_devices = 0;
    std::uint64_t devices_done = 0;
    std::uint64_t total_files = 0;
    std::uint64_t files_sent = 0;
    std::uint64_t files_failed = 0;
    std::u16string bytes_sent_label;
    std::u16string bytes_total_label;
};

struct TransferStripContent {
    std::u16string text;
    RgbColor color;
    // Width of the filled part of the 4-pixel track; only with a batch.
    std::optional<std::int32_t> track_fill;
};
// Nothing below 80 pixels. With a batch, its progress; otherwise the selection and input mode.
std::optional<TransferStripContent> transfer_strip_content(
    std::int32_t strip_width, const std::optional<TransferStripBatch>& batch,
    std::size_t checked_count, std::int32_t focused_slot, bool view_only, bool group_control);

enum class LauncherFontRole { title, heading, body, small, icon };

struct OwnerButtonStyle {
    RgbColor fill;
    RgbColor border;
    RgbColor text;
    LauncherFontRole font = LauncherFontRole::body;
    bool operator==(const OwnerButtonStyle&) const = default;
};

struct OwnerButtonModes {
    bool group_control = false;
    bool view_only = false;
    bool settings_panel_open = false;
    bool wall_paused = false;
};
bool is_owner_drawn_button(ControlId id);
OwnerButtonStyle owner_button_style(BuildFlavor flavor, ControlId id, const OwnerButtonModes& modes,
                                    bool pressed, bool disabled);
// The text's box inside the button: 2 pixels in for the icon and +/- buttons, else 8, and 14
// more on the right of the quick-actions button for its chevron.
LayoutRect owner_button_text_rect(ControlId id, const LayoutRect& button);

enum class MenuTone : std::int32_t { plain = 0, accent = 1, warning = 2, danger = 3 };
RgbColor menu_item_text_color(MenuTone tone, bool disabled, bool selected);
// Separator 236 x 9; otherwise 30 high and min(text, 420) + 52 wide, at least 236. Without a
// measured width (no device to measure on) the text counts as 236.
struct MenuItemSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const MenuItemSize&) const = default;
};
MenuItemSize menu_item_size(bool separator, std::optional<std::int32_t> text_width);

inline constexpr std::int32_t combo_item_height = 24;

}  // namespace brenmarlow::launcher
