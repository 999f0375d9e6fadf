/*
 * Turns window state into the sizes, colours and texts the painters use, without drawing anything
 * itself. Every function takes plain values and returns a value, so each result depends only on
 * its arguments. The button styles build on the palette and two local helpers, filled and quiet.
 * Pressed and disabled states are applied after the choice made for each control.
 */
#include "launcher/ui/paint_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "launcher/text_utilities.h"
#include "launcher/ui/wall_layout.h"

namespace brenmarlow::launcher {
namespace {

// A filled button has the same colour for fill and border, with page-coloured text.
OwnerButtonStyle filled(RgbColor color, LauncherFontRole font = LauncherFontRole::body) {
    return {color, color, palette::page, font};
}

// A quiet button has a white fill, a border-coloured edge and muted text.
OwnerButtonStyle quiet(LauncherFontRole font = LauncherFontRole::body) {
    return {palette::white, palette::border, palette::text_muted, font};
}

}  // namespace

std::uint8_t clamp_color_channel(std::int32_t value) {
    // The clamp happens on the int32 before narrowing, so -5 becomes 0 and 300 becomes 255 instead
    // of wrapping.
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

RgbColor adjust_color(RgbColor color, std::int32_t amount) {
    // Each channel widens to int before the addition; for example, a red of 10 adjusted by -18
    // gives -8, which clamps to 0.
    return {clamp_color_channel(color.red + amount), clamp_color_channel(color.green + amount),
            clamp_color_channel(color.blue + amount)};
}

std::optional<LayoutRect> tile_frame_destination(const LayoutRect& tile, std::int32_t picture_width,
                                                 std::int32_t picture_height) {
    // The picture is fitted to the tile minus one pixel on each side, then offset by the tile
    // origin plus that border. Tile sides under 2 clamp to 0, giving an empty fit.
    const LayoutRect fitted = fit_picture_rect(
        std::max(0, tile.width - 2), std::max(0, tile.height - 2), picture_width, picture_height);
    if (fitted.empty()) {
        return std::nullopt;
    }
    return LayoutRect{tile.x + fitted.x + 1, tile.y + fitted.y + 1, fitted.width, fitted.height};
}

std::int32_t file_progress_fill(std::int32_t bar_width, std::uint64_t bytes_sent,
                                std::uint64_t bytes_total) {
    // A zero total or a non-positive width gives an empty bar, which also avoids dividing by zero.
    if (bytes_total == 0 || bar_width <= 0) {
        return 0;
    }
    // bytes_sent is capped at the total so the bar never overfills. For example, 200 px with 30 of
    // 120 bytes gives a share of 0.25 and 50 px; the cast truncates.
    const double share =
        static_cast<double>(std::min(bytes_sent, bytes_total)) / static_cast<double>(bytes_total);
    return static_cast<std::int32_t>(bar_width * share);
}

std::int32_t tile_badge_width(std::int32_t text_width, std::int32_t cell_width) {
    // For example, text 30 in cell 100 gives 44, raised to 54; text 100 in cell 100 gives 114,
    // capped at 82. The inner max keeps the upper bound at or above 54 for narrow cells, so the
    // clamp bounds stay ordered.
    return std::clamp(text_width + 14, 54, std::max(54, cell_width - 18));
}

std::int32_t tile_emphasis_thickness(bool group_live, bool focused, bool checked) {
    // When group-live, checked is ignored.
    if (group_live) {
        return focused ? 4 : 3;
    }
    return focused || checked ? 2 : 0;
}

std::int32_t density_box_columns(std::int32_t layout_columns, std::int32_t grid_columns) {
    // A nonzero layout count is returned as given, unclamped.
    return layout_columns != 0 ? layout_columns : std::clamp(grid_columns, 1, 20);
}

std::u16string_view empty_wall_hint(bool wall_refresh_running) {
    return wall_refresh_running ? u"正在等待 Agent 上线，也可点击右侧刷新 / Waiting for Agents; "
                                  u"use Refresh to check "
                                  u"again"
                                : u"请先生成安装包，并在被控电脑启动 Agent / Build and run the "
                                  u"Agent installer first";
}

SidebarCounts count_sidebar_devices(const std::vector<std::string>& device_ids,
                                    const std::unordered_set<std::string>& online_ids,
                                    const std::unordered_set<std::string>& grouped_ids) {
    SidebarCounts counts;
    counts.total = device_ids.size();
    // A duplicate id in device_ids is counted each time. Ids present only in the sets are ignored,
    // and online never exceeds total, so offline cannot underflow.
    for (const std::string& id : device_ids) {
        const bool online = online_ids.contains(id);
        counts.online += online ? 1 : 0;
        if (!grouped_ids.contains(id)) {
            ++counts.ungrouped_total;
            counts.ungrouped_online += online ? 1 : 0;
        }
    }
    counts.offline = counts.total - counts.online;
    return counts;
}

std::u16string online_chip_text(std::uint64_t online, std::uint64_t total) {
    return u"已连接 " + decimal_text(online) + u" / 设备 " + decimal_text(total);
}

GroupListScroll group_list_scroll(std::int32_t list_height, std::int32_t group_count,
                                  std::int32_t wanted_first_row) {
    GroupListScroll scroll;
    // Each group row is 34 px high, and at least one row counts as visible even in a shorter list.
    scroll.visible_rows = std::max(1, list_height / 34);
    // last is the highest first row that still fills the view; for example, 10 groups with 4
    // visible gives 6.
    const std::int32_t last = std::max(0, group_count - scroll.visible_rows);
    scroll.first_row = std::clamp(wanted_first_row, 0, last);
    // A thumb appears only when the groups overflow. For example, with height 136 and 4 of 10
    // rows, the thumb is max(24, 54) = 54, and first row 3 gives an offset of (136 - 54) * 3 / 6 =
    // 41.
    if (scroll.visible_rows < group_count) {
        scroll.thumb_height = std::max(24, list_height * scroll.visible_rows / group_count);
        scroll.thumb_offset =
            (list_height - scroll.thumb_height) * scroll.first_row / std::max(1, last);
    }
    return scroll;
}

std::optional<TransferStripContent> transfer_strip_content(
    std::int32_t strip_width, const std::optional<TransferStripBatch>& batch,
    std::size_t checked_count, std::int32_t focused_slot, bool view_only, bool group_control) {
    if (strip_width < 80) {
        return std::nullopt;
    }
    TransferStripContent content;
    // Without a batch, a checked selection wins over focus and mode; the colour is muted only when
    // nothing is checked or focused.
    if (!batch) {
        if (checked_count > 0) {
            content.text = u"已选 " + decimal_text(checked_count) + u" 台 / Selected";
        } else if (focused_slot < 0) {
            content.text = u"选择画面即可操作 / Select a screen to control";
        } else if (view_only) {
            content.text = u"查看模式 / View only";
        } else if (group_control) {
            content.text = u"群控同步 / Group control";
        } else {
            content.text = u"单机控制 / Direct control";
        }
        content.color =
            checked_count == 0 && focused_slot < 0 ? palette::text_muted : palette::accent_blue;
        return content;
    }
    const TransferStripBatch& b = *batch;
    // A running batch shows its percent; a finished one is red when any file failed and green
    // otherwise.
    if (b.in_progress) {
        content.color = palette::accent_blue;
        content.text = u"发送 " + decimal_text(b.percent) + u"% / Sending";
    } else if (b.files_failed > 0) {
        content.color = palette::danger_red;
        content.text = u"批量发送完成 / Finished";
    } else {
        content.color = palette::success_green;
        content.text = u"发送完成 100% / Sent";
    }
    // done counts failed files together with sent ones.
    const std::u16string done = decimal_text(b.files_sent + b.files_failed);
    const std::u16string files = decimal_text(b.total_files);
    // Detail shrinks with width: bytes, devices and files from 560 px, bytes and files from 320
    // px, and only the file count below that.
    if (strip_width >= 560) {
        content.text += u"   " + b.bytes_sent_label + u" / " + b.bytes_total_label +
                        u"   设备/Devices " + decimal_text(b.devices_done) + u"/" +
                        decimal_text(b.target_devices) + u"   文件/Files " + done + u"/" + files;
    } else if (strip_width >= 320) {
        content.text += u"   " + b.bytes_sent_label + u" / " + b.bytes_total_label + u"   " + done +
                        u"/" + files + u" files";
    } else {
        content.text += u"   " + done + u"/" + files;
    }
    if (b.files_failed > 0) {
        content.text += u"   失败/Failed " + decimal_text(b.files_failed);
    }
    // The percent is capped at 100 so the fill never passes the strip; for example, 50% of 400 px
    // gives 200.
    const auto percent = static_cast<std::int32_t>(std::min<std::uint32_t>(b.percent, 100));
    content.track_fill = percent * strip_width / 100;
    return content;
}

bool is_owner_drawn_button(ControlId id) {
    // Tests the control's numeric id against fixed values and ranges, so a control is owner-drawn
    // only if its number falls inside one of them.
    const auto n = static_cast<std::int32_t>(id);
    return n == 1002 || n == 1005 || n == 1008 || n == 1011 || (n >= 1023 && n <= 1028) ||
           (n >= 1030 && n <= 1036) || (n >= 1040 && n <= 1047) || (n >= 1050 && n <= 1052);
}

OwnerButtonStyle owner_button_style(BuildFlavor flavor, ControlId id, const OwnerButtonModes& modes,
                                    bool pressed, bool disabled) {
    // save_button is the only control that keeps this default, changing just its border; any
    // control not listed gets the quiet style.
    OwnerButtonStyle style{palette::band, palette::border, palette::text_dark,
                           LauncherFontRole::body};
    switch (id) {
        case ControlId::quick_actions_button:
        case ControlId::send_files_button:
            // The border colour follows the build flavour.
            style = {palette::white, product_accent_color(flavor), palette::text_dark,
                     LauncherFontRole::body};
            break;
        case ControlId::new_group_button:
        case ControlId::density_down_button:
        case ControlId::density_up_button:
        case ControlId::fps_down_button:
        case ControlId::fps_up_button:
            style = {palette::white, palette::border, palette::text_dark,
                     LauncherFontRole::heading};
            break;
        case ControlId::settings_button:
            style = modes.settings_panel_open ? filled(palette::accent_blue, LauncherFontRole::icon)
                                              : quiet(LauncherFontRole::icon);
            break;
        case ControlId::sidebar_button:
            style = {palette::white, palette::border, palette::text_dark, LauncherFontRole::icon};
            break;
        case ControlId::mode_single_button:
            style =
                !modes.group_control && !modes.view_only ? filled(palette::accent_blue) : quiet();
            break;
        case ControlId::mode_view_button:
            style = modes.view_only ? filled(palette::accent_blue) : quiet();
            break;
        case ControlId::mode_group_button:
            style = modes.group_control ? filled(palette::accent_blue) : quiet();
            break;
        case ControlId::connect_button:
            // A paused wall gets a green filled button; otherwise the button is white with red
            // border and text.
            style = modes.wall_paused
                        ? filled(palette::success_green)
                        : OwnerButtonStyle{palette::white, palette::danger_red, palette::danger_red,
                                           LauncherFontRole::body};
            break;
        case ControlId::save_button:
            style.border = palette::accent_blue;
            break;
        case ControlId::primary_action_button:
            style = filled(palette::success_green, LauncherFontRole::heading);
            break;
        case ControlId::viewer_action_button:
            style = filled(palette::accent_blue, LauncherFontRole::heading);
            break;
        case ControlId::agent_setup_button:
            style = filled(palette::success_green);
            break;
        case ControlId::refresh_button:
            style = filled(palette::accent_blue);
            break;
        default:
            style = quiet();
            break;
    }
    // Pressed darkens the fill by 18 per channel. Disabled is applied after it and replaces fill,
    // border and text, so a pressed disabled button looks only disabled; the font is kept.
    if (pressed) {
        style.fill = adjust_color(style.fill, -18);
    }
    if (disabled) {
        style.fill = palette::white;
        style.border = palette::border;
        style.text = palette::text_muted;
    }
    return style;
}

LayoutRect owner_button_text_rect(ControlId id, const LayoutRect& button) {
    const bool narrow = id == ControlId::settings_button || id == ControlId::sidebar_button ||
                        id == ControlId::density_down_button ||
                        id == ControlId::density_up_button || id == ControlId::new_group_button;
    const std::int32_t inset = narrow ? 2 : 8;
    LayoutRect text{button.x + inset, button.y, button.width - 2 * inset, button.height};
    if (id == ControlId::quick_actions_button) {
        text.width -= 14;
    }
    // For example, width 10 with inset 8 gives -6, clamped to 0; the quick-actions button loses
    // another 14 before this clamp.
    text.width = std::max(0, text.width);
    return text;
}

RgbColor menu_item_text_color(MenuTone tone, bool disabled, bool selected) {
    // Disabled overrides the tone, and selection only tints plain items.
    if (disabled) {
        return palette::text_muted;
    }
    switch (tone) {
        case MenuTone::accent:
            return palette::accent_blue;
        case MenuTone::warning:
            return palette::warning_amber;
        case MenuTone::danger:
            return palette::danger_red;
        default:
            return selected ? palette::accent_blue : palette::text_dark;
    }
}

MenuItemSize menu_item_size(bool separator, std::optional<std::int32_t> text_width) {
    if (separator) {
        return {236, 9};
    }
    // For example, text 100 gives max(236, 152) = 236; text 300 gives 352; text 500 caps at 420
    // and gives 472. A negative width counts as 0.
    const std::int32_t measured = std::max(0, text_width.value_or(236));
    return {std::max(236, std::min(measured, 420) + 52), 30};
}

}  // namespace brenmarlow::launcher
