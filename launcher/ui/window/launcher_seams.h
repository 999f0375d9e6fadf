#pragma once
// What the Qt window calls but does not own: the handlers of the wall, its commands and gestures
// (each a slot that the owning code fills in one place; an empty slot leaves the action out), the
// neutral pointer and key events the window turns Qt input into, and the dialog seam through which
// every message box, file dialog and the account window go, so tests answer them. UI thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_input_state.h"
#include "launcher/ui/window_port.h"

namespace brenmarlow::account {
class AccountSession;
}

namespace brenmarlow::launcher {

struct LauncherWindowHandlers {
    using Action = std::function<void(LauncherWindow&)>;
    using Devices = std::vector<std::string>;

    // Start-up and background messages.
    Action start_agent_client;       // the packaged agent's start
    Action restore_wall_connection;  // control build
    Action connect_screen_wall;      // LAN start-up, refresh button, save with the panel open
    std::function<bool(LauncherWindow&)> apply_probe_results;  // true: something changed
    Action join_device_refresh_worker;
    Action discard_pending_refresh_results;
    // The wall stops before the window goes: probes, then every tile.
    Action stop_relay_probes;
    Action stop_all_screen_wall_tiles;
    Action shutdown_owned_processes;

    // Timers 41 to 44.
    Action wall_refresh_tick;
    Action agent_client_watchdog_tick;
    Action apply_search;
    Action start_device_refresh;

    // Commands.
    Action sync_live_video_policy;
    Action apply_wall_density;
    std::function<void(LauncherWindow&, std::int32_t direction)> step_wall_density;
    Action refresh_wall_now;
    Action select_all_in_view;
    Action invert_selection_in_view;
    Action create_device_group;
    Action delete_device_group;
    std::function<void(LauncherWindow&, const std::string& group_key)> select_device_group;
    std::function<void(LauncherWindow&, std::int32_t mode)> set_input_mode;  // 0 single, 1 group,
                                                                             // 2 view
    Action toggle_screen_wall_connection;
    Action generate_agent_setup;
    // The main buttons: 1042 shares this PC (mode 0), 1043 opens a viewer (mode 1).
    std::function<void(LauncherWindow&, std::int32_t mode)> run_main_command;
    std::function<void(LauncherWindow&, std::int32_t position)> scroll_wall_to;
    std::function<void(LauncherWindow&, std::int32_t slot,
                       const std::vector<std::filesystem::path>& files)>
        send_files_to_wall;  // slot -1: the focused tile and the checked devices

    // Gestures of the wall.
    Action update_slot_hit_rects;
    std::function<void(LauncherWindow&, std::int32_t slot)> toggle_slot_selection;
    std::function<bool(LauncherWindow&, std::int32_t slot)> focus_slot;  // true: a live tile
    std::function<void(LauncherWindow&, std::int32_t slot, std::int32_t x, std::int32_t y,
                       std::int32_t gesture)>
        queue_viewer_open;
    std::function<bool(LauncherWindow&)> run_queued_viewer_open;  // true: an open was queued
    Action clear_queued_viewer_open;
    Action end_tile_input;
    std::function<bool(LauncherWindow&, const WallPointerEvent&)> pointer_event;
    std::function<bool(LauncherWindow&, const WallKeyEvent&)> key_event;

    // Menu choices.
    std::function<void(LauncherWindow&, std::int32_t slot)> open_slot_fullscreen_monitor;
    std::function<std::uint64_t(const LauncherWindow&, const Devices&)> count_command_targets;
    std::function<void(LauncherWindow&, const Devices&, std::string_view action)> run_quick_action;
    std::function<void(LauncherWindow&, const Devices&)> remove_offline_device_records;
    std::function<void(LauncherWindow&, const Devices&, const std::string& group_key)>
        move_devices_to_group;

    // A failed command: status line and an error box. Unset: the window's own plain form.
    std::function<void(LauncherWindow&, const std::exception&)> show_operation_error;
};

enum class MessageIcon { information, warning, error };

class LauncherDialogs {
  public:
    virtual ~LauncherDialogs() = default;
    virtual void message_box(std::u16string_view caption, std::u16string_view text,
                             MessageIcon icon) = 0;
    // No is the default answer.
    virtual bool ask_yes_no(std::u16string_view caption, std::u16string_view text) = 0;
    // Empty when cancelled.
    virtual std::filesystem::path choose_file() = 0;
    virtual std::vector<std::filesystem::path> choose_files() = 0;
    // 0 closed, 1 logged out there, 2 the session ended while it was open.
    virtual int account_window(account::AccountSession& session) = 0;
};

}  // namespace brenmarlow::launcher
