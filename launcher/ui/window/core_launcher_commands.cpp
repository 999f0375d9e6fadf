/*
 * Maps each launcher command onto the screen wall, the agent client supervisor or a window helper,
 * passing along the window state each one needs. The window owns the shared state: its device
 * list, its port and its account session. Agent-client commands read facts_of(), which combines
 * the stored facts with the window's autostart flag.
 */
#include "launcher/ui/window/core_launcher_commands.h"

#include "launcher/fullscreen_monitors.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/agent_setup_action.h"
#include "launcher/ui/device_group_commands.h"
#include "launcher/ui/live_policy_sync.h"
#include "launcher/ui/quick_actions.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/wall_connection.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/wall_view_commands.h"

namespace brenmarlow::launcher {

AgentClientFacts CoreLauncherCommands::facts_of() const {
    // The stored facts are copied, so the autostart flag is read fresh on each call and facts_
    // itself is never changed.
    AgentClientFacts facts = facts_;
    facts.agent_configuration_detected = window_.agent_client_autostart;
    return facts;
}

void CoreLauncherCommands::start_agent_client() {
    launcher::start_agent_client(children_, agent_window_, facts_of(), AgentClientRole::host);
}

void CoreLauncherCommands::restore_wall_connection() { launcher::restore_wall_connection(window_); }

void CoreLauncherCommands::connect_screen_wall() {
    window_.wall.connect_screen_wall(window_.wall_window);
}

bool CoreLauncherCommands::apply_probe_results() {
    return window_.wall.on_probe_results(window_.wall_window);
}

void CoreLauncherCommands::join_device_refresh_worker() { window_.wall.join_device_refresh(); }

void CoreLauncherCommands::discard_pending_refresh_results() {
    window_.wall.discard_device_refresh_results(window_.port);
}

void CoreLauncherCommands::stop_relay_probes() { window_.wall.stop_probes(); }

void CoreLauncherCommands::stop_all_screen_wall_tiles() {
    // The wall is told whether any devices are checked when it stops its tiles.
    window_.wall.stop_all_screen_wall_tiles(window_.port, !window_.devices.checked_devices.empty());
}

void CoreLauncherCommands::shutdown_owned_processes() {
    launcher::shutdown_owned_processes(children_);
}

void CoreLauncherCommands::wall_refresh_tick() {
    // The account mode is judged on each tick, so switching modes takes effect on the next timer
    // without restarting it.
    window_.wall.on_wall_refresh_timer(window_.port, is_account_mode(window_),
                                       window_.account_session);
}

void CoreLauncherCommands::agent_client_watchdog_tick() {
    launcher::agent_client_watchdog_tick(children_, agent_window_, facts_of());
}

void CoreLauncherCommands::apply_search() { launcher::apply_search(window_); }

void CoreLauncherCommands::start_device_refresh() {
    window_.wall.start_device_refresh(window_.account_session, window_.port);
}

void CoreLauncherCommands::sync_live_video_policy() { launcher::sync_live_video_policy(window_); }

void CoreLauncherCommands::apply_wall_density() { launcher::apply_wall_density(window_); }

void CoreLauncherCommands::step_wall_density(std::int32_t direction) {
    launcher::step_wall_density(window_, direction);
}

void CoreLauncherCommands::refresh_wall_now() {
    // A plain relayout: no new probes or device refresh are requested.
    window_.wall.refresh_wall_now(window_.wall_window, false);
}

void CoreLauncherCommands::select_all_in_view() { launcher::select_all_in_view(window_); }

void CoreLauncherCommands::invert_selection_in_view() {
    launcher::invert_selection_in_view(window_);
}

void CoreLauncherCommands::create_device_group() { launcher::create_device_group(window_); }

void CoreLauncherCommands::delete_device_group() { launcher::delete_device_group(window_); }

void CoreLauncherCommands::select_device_group(const std::string& group_key) {
    launcher::select_device_group(window_, group_key);
}

void CoreLauncherCommands::set_input_mode(std::int32_t mode) {
    // Mode 1 and mode 2 each set one of the two input flags. Any other mode clears both.
    window_.wall.set_input_mode(window_.port, mode == 1, mode == 2);
}

void CoreLauncherCommands::toggle_screen_wall_connection() {
    window_.wall.toggle_screen_wall_connection(window_.wall_window);
}

void CoreLauncherCommands::generate_agent_setup() { launcher::generate_agent_setup(window_); }

void CoreLauncherCommands::run_main_command(std::int32_t mode) {
    // Mode 1 runs the client as a viewer, and every other mode runs it as a host.
    launcher::run_main_command(children_, agent_window_, facts_of(),
                               mode == 1 ? AgentClientRole::viewer : AgentClientRole::host);
}

void CoreLauncherCommands::scroll_wall_to(std::int32_t position) {
    launcher::scroll_wall_to(window_, position);
}

void CoreLauncherCommands::send_files_to_wall(std::int32_t slot,
                                              const std::vector<std::filesystem::path>& files) {
    launcher::send_files_to_wall(window_, slot, files);
}

void CoreLauncherCommands::update_slot_hit_rects() { launcher::update_slot_hit_rects(window_); }

void CoreLauncherCommands::toggle_slot_selection(std::int32_t slot) {
    launcher::toggle_slot_selection(window_, slot);
}

bool CoreLauncherCommands::focus_slot(std::int32_t slot) {
    // Focusing a slot takes into account whether any devices are checked and whether a file batch
    // is running.
    return window_.wall.focus_slot(window_.port, slot, !window_.devices.checked_devices.empty(),
                                   file_batch_in_progress(window_));
}

void CoreLauncherCommands::queue_viewer_open(std::int32_t slot, std::int32_t x, std::int32_t y,
                                             std::int32_t gesture) {
    window_.wall.queue_viewer_open(window_.port, window_.context.data_directory, slot, x, y,
                                   gesture);
}

bool CoreLauncherCommands::run_queued_viewer_open() {
    // The queued open uses the monitor view of the wall window.
    return window_.wall.run_queued_viewer_open(window_.wall_window.monitor_view());
}

void CoreLauncherCommands::clear_queued_viewer_open() { window_.wall.clear_queued_viewer_open(); }

void CoreLauncherCommands::end_tile_input() { window_.wall.end_tile_input(window_.port); }

bool CoreLauncherCommands::pointer_event(const WallPointerEvent& event) {
    return window_.wall.pointer_event(window_.port, event);
}

bool CoreLauncherCommands::key_event(const WallKeyEvent& event) {
    return window_.wall.key_event(event);
}

void CoreLauncherCommands::open_slot_fullscreen_monitor(std::int32_t slot) {
    window_.wall.open_slot_fullscreen_monitor(window_.wall_window.monitor_view(), slot);
}

std::uint64_t CoreLauncherCommands::count_command_targets(const Devices& devices) const {
    return launcher::count_command_targets(window_, devices);
}

void CoreLauncherCommands::run_quick_action(const Devices& devices, std::string_view action) {
    launcher::run_quick_action(window_, devices, action);
}

void CoreLauncherCommands::remove_offline_device_records(const Devices& devices) {
    launcher::remove_offline_device_records(window_, devices);
}

void CoreLauncherCommands::move_devices_to_group(const Devices& devices,
                                                 const std::string& group_key) {
    launcher::move_devices_to_group(window_, devices, group_key);
}

void CoreLauncherCommands::show_operation_error(const std::exception& error) {
    launcher::show_operation_error(window_.port, window_.context, error);
}

}  // namespace brenmarlow::launcher
