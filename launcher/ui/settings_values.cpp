/*
 * Converts between the launcher's settings controls, reached through a WindowPort, and typed
 * values. Each combo box is filled with items whose data is either a fixed code or an index into a
 * preset list. It is read back and selected by that data, so the chosen value never depends on
 * display position. The FPS control may be an edit or a combo box; it is parsed or selected to
 * match, and every result it gives lies in 1..60. The profile and client configuration builders
 * read through these helpers and take defaults while the window has no port, while
 * show_connection_settings writes LAN values into the controls and then saves.
 */
#include "launcher/ui/settings_values.h"

#include <algorithm>
#include <limits>

#include "launcher/client_launch_config.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/window_files.h"
#include "launcher/viewer_identities.h"

namespace brenmarlow::launcher {
namespace {

// Widths passed to set_combo_dropped_width by fill_layout_combo and fill_sort_combo once their
// items are added.
constexpr std::int32_t layout_dropped_width = 260;
constexpr std::int32_t sort_dropped_width = 240;

// One codec choice: the label shown, the item data stored in the combo, and the string
// selected_video_codec returns. The data values must agree with the literal numbers in
// select_video_codec, which maps strings to data without consulting this table.
struct CodecItem {
    std::u16string_view label;
    std::int64_t data;
    std::string_view codec;
};

// Display order of the codec combo box.
constexpr CodecItem codec_items[] = {
    {u"自动 / Auto", 0, "auto"},
    {u"H.265 / HEVC", 3, "hevc"},
    {u"H.264", 2, "h264"},
    {u"JPEG", 1, "jpeg"},
};

// Item data is each label's index, and selected_sort_mode casts that data straight to
// ScreenWallSortMode, so this order must follow the enum's values from name through
// unchecked_only.
constexpr std::u16string_view sort_labels[] = {
    u"名称 / Name",           u"在线优先 / Online first",   u"离线优先 / Offline first",
    u"仅勾选 / Checked only", u"仅未勾选 / Unchecked only",
};

// Lowers only ASCII A to Z; every other code unit, including non-ASCII letters, is compared
// unchanged.
char16_t fold_ascii(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

// Lengths are compared first, so std::equal never reads past the end of b.
bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto x, auto y) {
               return fold_ascii(x) == fold_ascii(y);
           });
}

// The blanks trimmed from list pieces: space, tab, CR and LF only, so vertical tab and form feed
// stay in a piece.
bool is_list_blank(char16_t unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n';
}

// Space plus tab, LF, VT, FF and CR, the set isspace gives in the C locale, so FPS text accepts
// the same leading blanks as wcstol.
bool is_c_space(char16_t unit) { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }

// Gives an empty string while the window has no port; otherwise it gives the control's text
// converted to UTF-8.
std::string control_text(const LauncherWindow& window, ControlId id) {
    if (window.port == nullptr) {
        return {};
    }
    return wide_to_utf8(window.port->text(id));
}

// Before the window has controls the defaults stand.
std::int32_t window_capture_fps(const LauncherWindow& window) {
    return window.port == nullptr ? default_capture_fps
                                  : read_capture_fps(*window.port, ControlId::capture_fps_edit);
}

VideoQualityPreset window_quality_preset(const LauncherWindow& window) {
    return window.port == nullptr
               ? default_video_quality_preset()
               : selected_quality_preset(*window.port, ControlId::video_quality_combo);
}

}  // namespace

void add_combo_item(WindowPort& port, ControlId combo, std::u16string_view text,
                    std::int64_t value) {
    if (!port.has_control(combo)) {
        return;
    }
    // A negative index is treated as a failed add, and no data is attached.
    const std::int32_t index = port.add_combo_item(combo, text);
    if (index >= 0) {
        port.set_combo_item_data(combo, index, value);
    }
}

// The fallback comes back for a missing control, for no selection (a negative index), or for an
// item that has no data.
std::int64_t combo_selected_data(const WindowPort& port, ControlId combo, std::int64_t fallback) {
    if (!port.has_control(combo)) {
        return fallback;
    }
    const std::int32_t selection = port.combo_selection(combo);
    if (selection < 0) {
        return fallback;
    }
    return port.combo_item_data(combo, selection).value_or(fallback);
}

// Selects the first item whose data equals value; if no item matches, the current selection stays
// as it was.
void select_combo_data(WindowPort& port, ControlId combo, std::int64_t value) {
    if (!port.has_control(combo)) {
        return;
    }
    const std::int32_t count = port.combo_count(combo);
    for (std::int32_t i = 0; i < count; ++i) {
        if (port.combo_item_data(combo, i) == value) {
            port.set_combo_selection(combo, i);
            return;
        }
    }
}

std::u16string combo_selected_text(const WindowPort& port, ControlId combo) {
    if (!port.has_control(combo)) {
        return {};
    }
    const std::int32_t selection = port.combo_selection(combo);
    // Empty text stands for both a missing control and no selection.
    return selection < 0 ? std::u16string{} : port.combo_item_text(combo, selection);
}

void select_combo_text(WindowPort& port, ControlId combo, std::u16string_view text) {
    // Empty text is rejected here, so it never selects an item. Otherwise the first item that is
    // equal when ASCII case is ignored is selected, and a miss leaves the selection unchanged.
    if (text.empty() || !port.has_control(combo)) {
        return;
    }
    const std::int32_t count = port.combo_count(combo);
    for (std::int32_t i = 0; i < count; ++i) {
        if (equals_ignoring_ascii_case(port.combo_item_text(combo, i), text)) {
            port.set_combo_selection(combo, i);
            return;
        }
    }
}

bool is_combo_box(const WindowPort& port, ControlId control) {
    return port.has_control(control) && port.is_combo_box(control);
}

// Adds the items in table order and then selects index 0, the Auto item with data 0.
void fill_codec_combo(WindowPort& port, ControlId combo) {
    for (const auto& item : codec_items) {
        add_combo_item(port, combo, item.label, item.data);
    }
    if (port.has_control(combo)) {
        port.set_combo_selection(combo, 0);
    }
}

std::string selected_video_codec(const WindowPort& port, ControlId combo) {
    // No selection reads as data 0, and data that matches no table entry also gives auto.
    const std::int64_t data = combo_selected_data(port, combo, 0);
    for (const auto& item : codec_items) {
        if (item.data == data) {
            return std::string(item.codec);
        }
    }
    return "auto";
}

void select_video_codec(WindowPort& port, ControlId combo, std::string_view codec) {
    // An unknown string keeps data 0 and so selects Auto; h265 is accepted as another name for the
    // HEVC data 3.
    std::int64_t data = 0;
    if (codec == "jpeg") {
        data = 1;
    } else if (codec == "h264") {
        data = 2;
    } else if (codec == "hevc" || codec == "h265") {
        data = 3;
    }
    select_combo_data(port, combo, data);
}

// Traces: " +25" skips the blank, takes the sign and returns 25; "-5" clamps to 1; "120" clamps to
// 60; "", "x", a lone sign and "25 " with a trailing blank all return the default 30.
std::int32_t parse_capture_fps_text(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    const std::size_t digits_start = i;
    std::int64_t value = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        // Saturates like wcstol; anything this large clamps to the top anyway.
        value = std::min<std::int64_t>(value * 10 + (text[i] - u'0'),
                                       std::numeric_limits<std::int32_t>::max());
        ++i;
    }
    // No digits, or any character left after them, rejects the whole text instead of using a
    // prefix.
    if (i == digits_start || i != text.size()) {
        return default_capture_fps;
    }
    // Zero and negative values clamp up to 1.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(negative ? -value : value, 1, 60));
}

std::int32_t read_capture_fps(const WindowPort& port, ControlId control) {
    if (!port.has_control(control)) {
        return default_capture_fps;
    }
    // A combo box is read by item data, with no selection giving the default; any other control is
    // parsed as text.
    if (port.is_combo_box(control)) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(
            combo_selected_data(port, control, default_capture_fps), 1, 60));
    }
    return parse_capture_fps_text(port.text(control));
}

void write_capture_fps(WindowPort& port, ControlId control, std::int32_t fps) {
    if (!port.has_control(control)) {
        return;
    }
    // Zero or a negative fps means the default 30, and larger values are capped, so 75 writes 60.
    const std::int32_t value = std::clamp(fps <= 0 ? default_capture_fps : fps, 1, 60);
    if (port.is_combo_box(control)) {
        // If the combo has no item with that data, its selection stays as it was.
        select_combo_data(port, control, value);
        return;
    }
    // std::to_string yields ASCII digits, so widening each char to char16_t gives the same text.
    const std::string digits = std::to_string(value);
    port.set_text(control, std::u16string(digits.begin(), digits.end()));
}

void step_capture_fps(WindowPort& port, ControlId control, std::int32_t step) {
    // Reads the current value (30 if it cannot be read), then adds step and clamps: +5 from 58
    // writes 60, and -10 from 5 writes 1.
    write_capture_fps(port, control, std::clamp(read_capture_fps(port, control) + step, 1, 60));
}

void fill_quality_combo(WindowPort& port, ControlId combo) {
    // Item data is each preset's index in video_quality_presets(), which selected_quality_preset
    // uses to index the same list again, so the list order must be the same when filling and when
    // reading.
    const auto presets = video_quality_presets();
    const auto fallback = default_video_quality_preset();
    std::int32_t selected = 0;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        add_combo_item(port, combo, presets[i].label, static_cast<std::int64_t>(i));
        // There is no break, so if several presets share the default key the last of them is
        // selected; if none does, index 0 is selected.
        if (presets[i].key == fallback.key) {
            selected = static_cast<std::int32_t>(i);
        }
    }
    select_combo_data(port, combo, selected);
}

VideoQualityPreset selected_quality_preset(const WindowPort& port, ControlId combo) {
    const auto presets = video_quality_presets();
    // The -1 fallback makes no selection or missing data return the default preset rather than
    // index 0.
    const std::int64_t data = combo_selected_data(port, combo, -1);
    if (data < 0 || static_cast<std::uint64_t>(data) >= presets.size()) {
        return default_video_quality_preset();
    }
    return presets[static_cast<std::size_t>(data)];
}

std::string selected_quality_key(const WindowPort& port, ControlId combo) {
    return selected_quality_preset(port, combo).key;
}

void select_quality_preset(WindowPort& port, ControlId combo, std::string_view key) {
    const auto presets = video_quality_presets();
    // The key is resolved through find_video_quality_preset first. If that key is not in the list
    // the default's index is used, and if both are missing, index 0.
    const std::string wanted = find_video_quality_preset(key).key;
    const std::string fallback = default_video_quality_preset().key;
    auto index_of = [&](const std::string& preset_key) -> std::int64_t {
        for (std::size_t i = 0; i < presets.size(); ++i) {
            if (presets[i].key == preset_key) {
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    };
    std::int64_t index = index_of(wanted);
    if (index < 0) {
        index = index_of(fallback);
    }
    select_combo_data(port, combo, std::max<std::int64_t>(index, 0));
}

void fill_layout_combo(WindowPort& port, ControlId combo) {
    const auto options = screen_wall_layout_options();
    for (std::size_t i = 0; i < options.size(); ++i) {
        // An option with a positive column count is labelled with that count in digits, so 4 gives
        // "4"; every other option keeps the fixed label.
        std::u16string text = u"自动";
        if (options[i].columns > 0) {
            const std::string digits = std::to_string(options[i].columns);
            text.assign(digits.begin(), digits.end());
        }
        add_combo_item(port, combo, text, static_cast<std::int64_t>(i));
    }
    // Selects data 0, the first option, whatever default_screen_wall_layout returns.
    select_combo_data(port, combo, 0);
    if (port.has_control(combo)) {
        port.set_combo_dropped_width(combo, layout_dropped_width);
    }
}

ScreenWallLayoutOption layout_option_of_combo(const WindowPort& port, ControlId combo) {
    auto options = screen_wall_layout_options();
    // The 0 fallback makes no selection read as the first option, while out-of-range data gives
    // default_screen_wall_layout().
    const std::int64_t data = combo_selected_data(port, combo, 0);
    if (data < 0 || static_cast<std::uint64_t>(data) >= options.size()) {
        return default_screen_wall_layout();
    }
    // options is this call's own vector, so the element is moved out rather than copied.
    return std::move(options[static_cast<std::size_t>(data)]);
}

ScreenWallLayoutOption layout_option_of_combo(const LauncherWindow& window) {
    if (window.port == nullptr) {
        return default_screen_wall_layout();
    }
    return layout_option_of_combo(*window.port, ControlId::layout_combo);
}

std::string selected_layout_id(const WindowPort& port, ControlId combo) {
    return layout_option_of_combo(port, combo).id;
}

void select_layout_option(WindowPort& port, ControlId combo, std::string_view id) {
    // The id is resolved through find_screen_wall_layout first; if the resolved id is not among
    // the options, data 0 selects the first option.
    const std::string wanted = find_screen_wall_layout(id).id;
    const auto options = screen_wall_layout_options();
    std::int64_t data = 0;
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].id == wanted) {
            data = static_cast<std::int64_t>(i);
            break;
        }
    }
    select_combo_data(port, combo, data);
}

void fill_sort_combo(WindowPort& port, ControlId combo) {
    for (std::size_t i = 0; i < std::size(sort_labels); ++i) {
        add_combo_item(port, combo, sort_labels[i], static_cast<std::int64_t>(i));
    }
    select_combo_data(port, combo, 0);
    if (port.has_control(combo)) {
        port.set_combo_dropped_width(combo, sort_dropped_width);
    }
}

ScreenWallSortMode selected_sort_mode(const WindowPort& port, ControlId combo) {
    const std::int64_t data = combo_selected_data(port, combo, 0);
    // A value outside the modes cannot come from the combo's own items; read it as by name.
    if (data < 0 || data > static_cast<std::int64_t>(ScreenWallSortMode::unchecked_only)) {
        return ScreenWallSortMode::name;
    }
    return static_cast<ScreenWallSortMode>(data);
}

void select_sort_mode(WindowPort& port, ControlId combo, ScreenWallSortMode mode) {
    select_combo_data(port, combo, static_cast<std::int64_t>(mode));
}

bool is_checked_filter_mode(ScreenWallSortMode mode) {
    return mode == ScreenWallSortMode::checked_only || mode == ScreenWallSortMode::unchecked_only;
}

// For "a, b;;c " the raw pieces are "a", " b", "" and "c ", and the result is {"a", "b", "c"}.
std::vector<std::u16string> split_list_text(std::u16string_view text) {
    std::vector<std::u16string> items;
    std::size_t start = 0;
    // The <= bound allows one more pass after the last separator, so the text after it is kept.
    // Empty text makes one empty pass and gives no items.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != u',' && text[end] != u';') {
            ++end;
        }
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && is_list_blank(text[first])) {
            ++first;
        }
        while (last > first && is_list_blank(text[last - 1])) {
            --last;
        }
        if (last > first) {
            items.emplace_back(text.substr(first, last - first));
        }
        // Steps past the separator; after the final piece this goes beyond text.size() and ends
        // the loop.
        start = end + 1;
    }
    return items;
}

ClientLaunchConfig client_launch_config_from_controls(const LauncherWindow& window) {
    ClientLaunchConfig config;
    config.server = control_text(window, ControlId::server_edit);
    config.token_file = control_text(window, ControlId::token_file_edit);
    config.device_token_file = control_text(window, ControlId::device_token_edit);
    config.transport_secret_file = control_text(window, ControlId::transport_secret_edit);
    // The encryption mode is derived from the secret path; the transport encryption combo is not
    // read.
    config.transport_encryption = transport_encryption_for_secret(config.transport_secret_file);
    // Reconnect timing, capture backend and codec are fixed here and not read from the controls;
    // only FPS and the quality preset come from the window.
    config.reconnect_attempts = 3;
    config.reconnect_delay_ms = 1000;
    config.reconnect_max_delay_ms = 5000;
    config.capture_backend = "auto";
    config.video_codec = "auto";
    config.capture_fps = window_capture_fps(window);
    const VideoQualityPreset preset = window_quality_preset(window);
    // Only the preset's JPEG quality and bitrate are copied; its key is not.
    config.jpeg_quality = preset.jpeg_quality;
    config.video_bitrate_kbps = preset.video_bitrate_kbps;
    return config;
}

LauncherProfile launcher_profile_from_controls(const LauncherWindow& window) {
    LauncherProfile profile;
    profile.config_path = control_text(window, ControlId::config_path_edit);
    profile.server = control_text(window, ControlId::server_edit);
    profile.token_file = control_text(window, ControlId::token_file_edit);
    profile.transport_secret_file = control_text(window, ControlId::transport_secret_edit);
    profile.transport_encryption = transport_encryption_for_secret(profile.transport_secret_file);
    profile.device_id = control_text(window, ControlId::device_id_edit);
    profile.device_token_file = control_text(window, ControlId::device_token_edit);
    profile.target_id = control_text(window, ControlId::target_id_edit);
    profile.allowed_viewers = control_text(window, ControlId::allowed_viewers_edit);
    profile.input_grantees = control_text(window, ControlId::input_grantees_edit);
    profile.input_request_policy = wide_to_utf8(window.input_request_policy);
    // Input counts as enabled unless the disable checkbox is checked, and it is enabled when there
    // is no port.
    profile.remote_input_enabled =
        window.port == nullptr || !window.port->is_checked(ControlId::disable_input_checkbox);
    profile.capture_backend = "auto";
    profile.video_codec = "auto";
    profile.capture_fps = window_capture_fps(window);
    profile.video_quality = window_quality_preset(window).key;
    profile.screen_wall_layout = layout_option_of_combo(window).id;
    // The page is stored one-based, so scroll position 0 is saved as page 1.
    profile.screen_wall_page = window.devices.scroll_position + 1;
    profile.screen_wall_search = wide_to_utf8(window.devices.search_text);
    profile.receive_dir = control_text(window, ControlId::receive_dir_edit);
    profile.send_file_path = control_text(window, ControlId::send_file_edit);
    return profile;
}

void show_connection_settings(LauncherWindow& window, std::u16string_view server,
                              std::string_view codec, std::int32_t fps,
                              std::string_view quality_key) {
    // Unlike the readers, this writer needs real controls, so it throws instead of falling back.
    if (window.port == nullptr) {
        throw std::logic_error("The launcher window has no controls yet.");
    }
    WindowPort& port = *window.port;
    const std::filesystem::path token_path = lan_server_token_path(window.context);
    // The LAN relay runs with encryption required; its secret lives beside its token.
    const std::filesystem::path secret_path = lan_transport_secret_path(window.context);
    port.set_text(ControlId::server_edit, server);
    port.set_text(ControlId::token_file_edit, utf8_to_wide(token_path.string()));
    port.set_text(ControlId::config_path_edit,
                  utf8_to_wide(client_config_path(window.context).string()));
    port.set_text(ControlId::device_id_edit, u"viewer-001");
    port.set_text(ControlId::target_id_edit, u"host-001");
    const std::u16string viewers = default_allowed_viewers();
    port.set_text(ControlId::allowed_viewers_edit, viewers);
    port.set_text(ControlId::input_grantees_edit, viewers);
    port.set_text(ControlId::transport_secret_edit, utf8_to_wide(secret_path.string()));
    // Combo text matches ignore ASCII case; a combo with no matching item keeps its current
    // selection.
    select_combo_text(port, ControlId::transport_encryption_combo, u"required");
    select_combo_text(port, ControlId::capture_backend_combo, u"auto");
    select_video_codec(port, ControlId::video_codec_combo, codec);
    write_capture_fps(port, ControlId::capture_fps_edit, fps);
    select_quality_preset(port, ControlId::video_quality_combo, quality_key);
    // Saving runs only after every control above has been set.
    save_client_config_and_profile(window);
}

}  // namespace brenmarlow::launcher
