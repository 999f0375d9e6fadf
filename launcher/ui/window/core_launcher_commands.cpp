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

AgentClientFacts CoreLauncherCommands::facts_of(const LauncherWindow& window) const {
    AgentClientFacts facts = facts_;
    facts.agent_configuration_detected = window.agent_client_autostart;
    return facts;
}

void CoreLauncherCommands::start_agent_client(LauncherWindow& window) {
    launcher::start_agent_client(children_, agent_window_, facts_of(window), AgentClientRole::host);
}

void CoreLauncherCommands::restore_wall_connection(LauncherWindow& window) {
    launcher::restore_wall_connection(window);
}

void CoreLauncherCommands::connect_screen_wall(LauncherWindow& window) {
    launcher::connect_screen_wall(window);
}

bool CoreLauncherCommands::apply_probe_results(LauncherWindow& window) {
    return on_probe_results(window);
}

void CoreLauncherCommands::join_device_refresh_worker(LauncherWindow& window) {
    launcher::join_device_refresh_worker(window);
}

void CoreLauncherCommands::discard_pending_refresh_results(LauncherWindow& window) {
    launcher::discard_pending_refresh_results(window);
}

void CoreLauncherCommands::stop_relay_probes(LauncherWindow& window) { window.wall.stop_probes(); }

void CoreLauncherCommands::stop_all_screen_wall_tiles(LauncherWindow& window) {
    launcher::stop_all_screen_wall_tiles(window);
}

void CoreLauncherCommands::shutdown_owned_processes(LauncherWindow&) {
    launcher::shutdown_owned_processes(children_);
}

void CoreLauncherCommands::wall_refresh_tick(LauncherWindow& window) {
    on_wall_refresh_timer(window);
}

void CoreLauncherCommands::agent_client_watchdog_tick(LauncherWindow& window) {
    launcher::agent_client_watchdog_tick(children_, agent_window_, facts_of(window));
}

void CoreLauncherCommands::apply_search(LauncherWindow& window) { launcher::apply_search(window); }

void CoreLauncherCommands::start_device_refresh(LauncherWindow& window) {
    launcher::start_device_refresh(window);
}

void CoreLauncherCommands::sync_live_video_policy(LauncherWindow& window) {
    launcher::sync_live_video_policy(window);
}

void CoreLauncherCommands::apply_wall_density(LauncherWindow& window) {
    launcher::apply_wall_density(window);
}

void CoreLauncherCommands::step_wall_density(LauncherWindow& window, std::int32_t direction) {
    launcher::step_wall_density(window, direction);
}

void CoreLauncherCommands::refresh_wall_now(LauncherWindow& window) {
    launcher::refresh_wall_now(window, false);
}

void CoreLauncherCommands::select_all_in_view(LauncherWindow& window) {
    launcher::select_all_in_view(window);
}

void CoreLauncherCommands::invert_selection_in_view(LauncherWindow& window) {
    launcher::invert_selection_in_view(window);
}

void CoreLauncherCommands::create_device_group(LauncherWindow& window) {
    launcher::create_device_group(window);
}

void CoreLauncherCommands::delete_device_group(LauncherWindow& window) {
    launcher::delete_device_group(window);
}

void CoreLauncherCommands::select_device_group(LauncherWindow& window,
                                               const std::string& group_key) {
    launcher::select_device_group(window, group_key);
}

void CoreLauncherCommands::set_input_mode(LauncherWindow& window, std::int32_t mode) {
    launcher::set_input_mode(window, mode == 1, mode == 2);
}

void CoreLauncherCommands::toggle_screen_wall_connection(LauncherWindow& window) {
    launcher::toggle_screen_wall_connection(window);
}

void CoreLauncherCommands::generate_agent_setup(LauncherWindow& window) {
    launcher::generate_agent_setup(window);
}

void CoreLauncherCommands::run_main_command(LauncherWindow& window, std::int32_t mode) {
    launcher::run_main_command(children_, agent_window_, facts_of(window),
                               mode == 1 ? AgentClientRole::viewer : AgentClientRole::host);
}

void CoreLauncherCommands::scroll_wall_to(LauncherWindow& window, std::int32_t position) {
    launcher::scroll_wall_to(window, position);
}

void CoreLauncherCommands::send_files_to_wall(LauncherWindow& window, std::int32_t slot,
                                              const std::vector<std::filesystem::path>& files) {
    launcher::send_files_to_wall(window, slot, files);
}

void CoreLauncherCommands::update_slot_hit_rects(LauncherWindow& window) {
    launcher::update_slot_hit_rects(window);
}

void CoreLauncherCommands::toggle_slot_selection(LauncherWindow& window, std::int32_t slot) {
    launcher::toggle_slot_selection(window, slot);
}

bool CoreLauncherCommands::focus_slot(LauncherWindow& window, std::int32_t slot) {
    return launcher::focus_slot(window, slot);
}

void CoreLauncherCommands::queue_viewer_open(LauncherWindow& window, std::int32_t slot,
                                             std::int32_t x, std::int32_t y, std::int32_t gesture) {
    launcher::queue_viewer_open(window, slot, x, y, gesture);
}

bool CoreLauncherCommands::run_queued_viewer_open(LauncherWindow& window) {
    return launcher::run_queued_viewer_open(window);
}

void CoreLauncherCommands::clear_queued_viewer_open(LauncherWindow& window) {
    launcher::clear_queued_viewer_open(window);
}

void CoreLauncherCommands::end_tile_input(LauncherWindow& window) {
    launcher::end_tile_input(window);
}

bool CoreLauncherCommands::pointer_event(LauncherWindow& window, const WallPointerEvent& event) {
    return window.wall.pointer_event(window.port, event);
}

bool CoreLauncherCommands::key_event(LauncherWindow& window, const WallKeyEvent& event) {
    return window.wall.key_event(event);
}

void CoreLauncherCommands::open_slot_fullscreen_monitor(LauncherWindow& window, std::int32_t slot) {
    launcher::open_slot_fullscreen_monitor(window, slot);
}

std::uint64_t CoreLauncherCommands::count_command_targets(const LauncherWindow& window,
                                                          const Devices& devices) {
    return launcher::count_command_targets(window, devices);
}

void CoreLauncherCommands::run_quick_action(LauncherWindow& window, const Devices& devices,
                                            std::string_view action) {
    launcher::run_quick_action(window, devices, action);
}

void CoreLauncherCommands::remove_offline_device_records(LauncherWindow& window,
                                                         const Devices& devices) {
    launcher::remove_offline_device_records(window, devices);
}

void CoreLauncherCommands::move_devices_to_group(LauncherWindow& window, const Devices& devices,
                                                 const std::string& group_key) {
    launcher::move_devices_to_group(window, devices, group_key);
}

void CoreLauncherCommands::show_operation_error(LauncherWindow& window,
                                                const std::exception& error) {
    launcher::show_operation_error(window, error);
}

}  // namespace brenmarlow::launcher
