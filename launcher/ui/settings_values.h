#pragma once
// The layer between the settings controls and typed values: how each combo box is filled and read
// back by item data (never by position), the FPS field's number, the profile and client
// configuration read from the controls, and the LAN settings written into them. Unreadable values
// fall back to defaults and never fail. UI thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_records.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_layout.h"
#include "launcher/ui/window_port.h"

namespace brenmarlow::launcher {

inline constexpr std::int32_t default_capture_fps = 30;

// Combo boxes; every function does nothing, or gives the fallback, for a missing control.
void add_combo_item(WindowPort& port, ControlId combo, std::u16string_view text,
                    std::int64_t value);
std::int64_t combo_selected_data(const WindowPort& port, ControlId combo, std::int64_t fallback);
void select_combo_data(WindowPort& port, ControlId combo, std::int64_t value);
std::u16string combo_selected_text(const WindowPort& port, ControlId combo);
// Exact text, ignoring ASCII case as the combo box's own match does.
void select_combo_text(WindowPort& port, ControlId combo, std::u16string_view text);
bool is_combo_box(const WindowPort& port, ControlId control);

void fill_codec_combo(WindowPort& port, ControlId combo);
std::string selected_video_codec(const WindowPort& port, ControlId combo);
void select_video_codec(WindowPort& port, ControlId combo, std::string_view codec);

std::int32_t read_capture_fps(const WindowPort& port, ControlId control);
void write_capture_fps(WindowPort& port, ControlId control, std::int32_t fps);
void step_capture_fps(WindowPort& port, ControlId control, std::int32_t step);
// The FPS text rule alone: decimal with optional leading blanks and sign, nothing after it.
std::int32_t parse_capture_fps_text(std::u16string_view text);

void fill_quality_combo(WindowPort& port, ControlId combo);
VideoQualityPreset selected_quality_preset(const WindowPort& port, ControlId combo);
std::string selected_quality_key(const WindowPort& port, ControlId combo);
void select_quality_preset(WindowPort& port, ControlId combo, std::string_view key);

void fill_layout_combo(WindowPort& port, ControlId combo);
ScreenWallLayoutOption layout_option_of_combo(const WindowPort& port, ControlId combo);
// The layout combo of the window; "auto" while there is no port.
ScreenWallLayoutOption layout_option_of_combo(const LauncherWindow& window);
std::string selected_layout_id(const WindowPort& port, ControlId combo);
void select_layout_option(WindowPort& port, ControlId combo, std::string_view id);

void fill_sort_combo(WindowPort& port, ControlId combo);
ScreenWallSortMode selected_sort_mode(const WindowPort& port, ControlId combo);
void select_sort_mode(WindowPort& port, ControlId combo, ScreenWallSortMode mode);
bool is_checked_filter_mode(ScreenWallSortMode mode);

// ";" and "," separate; pieces are trimmed and empty ones dropped; duplicates stay.
std::vector<std::u16string> split_list_text(std::u16string_view text);

ClientLaunchConfig client_launch_config_from_controls(const LauncherWindow& window);
LauncherProfile launcher_profile_from_controls(const LauncherWindow& window);

// Writes the LAN relay settings (token and transport secret of the LAN relay, encryption
// required) and the given video settings into the controls, then saves the client configuration
// and the profile; their failures pass to the caller.
void show_connection_settings(LauncherWindow& window, std::u16string_view server,
                              std::string_view codec, std::int32_t fps,
                              std::string_view quality_key);

}  // namespace brenmarlow::launcher
