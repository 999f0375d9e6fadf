#pragma once
// What the Qt window calls but does not own: the commands of the wall and the launcher core
// (`LauncherCommands`: the launcher's own in core_launcher_commands.h, tests put a fake in front of
// it), the neutral pointer and key events the window turns Qt input into, and the dialog seam
// through which every message box, file dialog and the account window go, so tests answer them.
// UI thread.

#include <cstdint>
#include <exception>
#include <filesystem>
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

// Every command acts on the window the implementation was made for.
class LauncherCommands {
  public:
    using Devices = std::vector<std::string>;

    virtual ~LauncherCommands() = default;

    // Start-up and background messages.
    // The packaged agent's start.
    virtual void start_agent_client() = 0;
    // Control build.
    virtual void restore_wall_connection() = 0;
    // LAN start-up, refresh button, save with the panel open.
    virtual void connect_screen_wall() = 0;
    // True: something changed.
    virtual bool apply_probe_results() = 0;
    virtual void join_device_refresh_worker() = 0;
    virtual void discard_pending_refresh_results() = 0;

    // The wall stops before the window goes: probes, then every tile.
    virtual void stop_relay_probes() = 0;
    virtual void stop_all_screen_wall_tiles() = 0;
    virtual void shutdown_owned_processes() = 0;

    // Timers 41 to 44.
    virtual void wall_refresh_tick() = 0;
    virtual void agent_client_watchdog_tick() = 0;
    virtual void apply_search() = 0;
    virtual void start_device_refresh() = 0;

    // Commands.
    virtual void sync_live_video_policy() = 0;
    virtual void apply_wall_density() = 0;
    virtual void step_wall_density(std::int32_t direction) = 0;
    virtual void refresh_wall_now() = 0;
    virtual void select_all_in_view() = 0;
    virtual void invert_selection_in_view() = 0;
    virtual void create_device_group() = 0;
    virtual void delete_device_group() = 0;
    virtual void select_device_group(const std::string& group_key) = 0;
    // 0 single, 1 group, 2 view.
    virtual void set_input_mode(std::int32_t mode) = 0;
    virtual void toggle_screen_wall_connection() = 0;
    virtual void generate_agent_setup() = 0;
    // The main buttons: 1042 shares this PC (mode 0), 1043 opens a viewer (mode 1).
    virtual void run_main_command(std::int32_t mode) = 0;
    virtual void scroll_wall_to(std::int32_t position) = 0;
    // Slot -1: the focused tile and the checked devices.
    virtual void send_files_to_wall(std::int32_t slot,
                                    const std::vector<std::filesystem::path>& files) = 0;

    // Gestures of the wall.
    virtual void update_slot_hit_rects() = 0;
    virtual void toggle_slot_selection(std::int32_t slot) = 0;
    // True: a live tile.
    virtual bool focus_slot(std::int32_t slot) = 0;
    virtual void queue_viewer_open(std::int32_t slot, std::int32_t x, std::int32_t y,
                                   std::int32_t gesture) = 0;
    // True: an open was queued.
    virtual bool run_queued_viewer_open() = 0;
    virtual void clear_queued_viewer_open() = 0;
    virtual void end_tile_input() = 0;
    // False: the window handles it itself.
    virtual bool pointer_event(const WallPointerEvent& event) = 0;
    virtual bool key_event(const WallKeyEvent& event) = 0;

    // Menu choices.
    virtual void open_slot_fullscreen_monitor(std::int32_t slot) = 0;
    virtual std::uint64_t count_command_targets(const Devices& devices) const = 0;
    virtual void run_quick_action(const Devices& devices, std::string_view action) = 0;
    virtual void remove_offline_device_records(const Devices& devices) = 0;
    virtual void move_devices_to_group(const Devices& devices, const std::string& group_key) = 0;

    // A failed command.
    // Status line and an error box.
    virtual void show_operation_error(const std::exception& error) = 0;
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
