#pragma once
// The launcher's own commands: the wall's operations and the launcher core's children and agent
// client, each reached directly. Made by the window program for the life of its window.
//
// Threading: the launcher window's thread only, like the window record it is given.

#include "launcher/ui/window/agent_client_bridge.h"
#include "launcher/ui/window/launcher_seams.h"
#include "launcher/window_ops/launcher_window_core.h"

namespace brenmarlow::launcher {

struct LauncherChildren;

class CoreLauncherCommands final : public LauncherCommands {
  public:
    // The children and the agent client window outlive the commands.
    CoreLauncherCommands(LauncherChildren& children, AgentClientWindow& agent_window,
                         const AgentClientFacts& facts)
        : children_(children), agent_window_(agent_window), facts_(facts) {}

    void start_agent_client(LauncherWindow& window) override;
    void restore_wall_connection(LauncherWindow& window) override;
    void connect_screen_wall(LauncherWindow& window) override;
    bool apply_probe_results(LauncherWindow& window) override;
    void join_device_refresh_worker(LauncherWindow& window) override;
    void discard_pending_refresh_results(LauncherWindow& window) override;
    void stop_relay_probes(LauncherWindow& window) override;
    void stop_all_screen_wall_tiles(LauncherWindow& window) override;
    void shutdown_owned_processes(LauncherWindow& window) override;
    void wall_refresh_tick(LauncherWindow& window) override;
    void agent_client_watchdog_tick(LauncherWindow& window) override;
    void apply_search(LauncherWindow& window) override;
    void start_device_refresh(LauncherWindow& window) override;
    void sync_live_video_policy(LauncherWindow& window) override;
    void apply_wall_density(LauncherWindow& window) override;
    void step_wall_density(LauncherWindow& window, std::int32_t direction) override;
    void refresh_wall_now(LauncherWindow& window) override;
    void select_all_in_view(LauncherWindow& window) override;
    void invert_selection_in_view(LauncherWindow& window) override;
    void create_device_group(LauncherWindow& window) override;
    void delete_device_group(LauncherWindow& window) override;
    void select_device_group(LauncherWindow& window, const std::string& group_key) override;
    void set_input_mode(LauncherWindow& window, std::int32_t mode) override;
    void toggle_screen_wall_connection(LauncherWindow& window) override;
    void generate_agent_setup(LauncherWindow& window) override;
    void run_main_command(LauncherWindow& window, std::int32_t mode) override;
    void scroll_wall_to(LauncherWindow& window, std::int32_t position) override;
    void send_files_to_wall(LauncherWindow& window, std::int32_t slot,
                            const std::vector<std::filesystem::path>& files) override;
    void update_slot_hit_rects(LauncherWindow& window) override;
    void toggle_slot_selection(LauncherWindow& window, std::int32_t slot) override;
    bool focus_slot(LauncherWindow& window, std::int32_t slot) override;
    void queue_viewer_open(LauncherWindow& window, std::int32_t slot, std::int32_t x,
                           std::int32_t y, std::int32_t gesture) override;
    bool run_queued_viewer_open(LauncherWindow& window) override;
    void clear_queued_viewer_open(LauncherWindow& window) override;
    void end_tile_input(LauncherWindow& window) override;
    bool pointer_event(LauncherWindow& window, const WallPointerEvent& event) override;
    bool key_event(LauncherWindow& window, const WallKeyEvent& event) override;
    void open_slot_fullscreen_monitor(LauncherWindow& window, std::int32_t slot) override;
    std::uint64_t count_command_targets(const LauncherWindow& window,
                                        const Devices& devices) override;
    void run_quick_action(LauncherWindow& window, const Devices& devices,
                          std::string_view action) override;
    void remove_offline_device_records(LauncherWindow& window, const Devices& devices) override;
    void move_devices_to_group(LauncherWindow& window, const Devices& devices,
                               const std::string& group_key) override;
    void show_operation_error(LauncherWindow& window, const std::exception& error) override;

  private:
    // A packaged configuration is found only after the window exists.
    AgentClientFacts facts_of(const LauncherWindow& window) const;

    LauncherChildren& children_;
    AgentClientWindow& agent_window_;
    AgentClientFacts facts_;
};

}  // namespace brenmarlow::launcher
