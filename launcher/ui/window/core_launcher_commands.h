#pragma once
// The launcher's own commands: the wall's operations and the launcher core's children and agent
// client, each reached directly, for one window. Made by the window program for the life of
// that window.
//
// Threading: the launcher window's thread only, like the window record it is given.

#include "launcher/ui/window/agent_client_bridge.h"
#include "launcher/ui/window/launcher_seams.h"
#include "launcher/window_ops/launcher_window_core.h"

namespace brenmarlow::launcher {

struct LauncherChildren;

class CoreLauncherCommands final : public LauncherCommands {
  public:
    // The window, the children and the agent client window outlive the commands.
    CoreLauncherCommands(LauncherWindow& window, LauncherChildren& children,
                         AgentClientWindow& agent_window, const AgentClientFacts& facts)
        : window_(window), children_(children), agent_window_(agent_window), facts_(facts) {}

    void start_agent_client() override;
    void restore_wall_connection() override;
    void connect_screen_wall() override;
    bool apply_probe_results() override;
    void join_device_refresh_worker() override;
    void discard_pending_refresh_results() override;
    void stop_relay_probes() override;
    void stop_all_screen_wall_tiles() override;
    void shutdown_owned_processes() override;
    void wall_refresh_tick() override;
    void agent_client_watchdog_tick() override;
    void apply_search() override;
    void start_device_refresh() override;
    void sync_live_video_policy() override;
    void apply_wall_density() override;
    void step_wall_density(std::int32_t direction) override;
    void refresh_wall_now() override;
    void select_all_in_view() override;
    void invert_selection_in_view() override;
    void create_device_group() override;
    void delete_device_group() override;
    void select_device_group(const std::string& group_key) override;
    void set_input_mode(std::int32_t mode) override;
    void toggle_screen_wall_connection() override;
    void generate_agent_setup() override;
    void run_main_command(std::int32_t mode) override;
    void scroll_wall_to(std::int32_t position) override;
    void send_files_to_wall(std::int32_t slot,
                            const std::vector<std::filesystem::path>& files) override;
    void update_slot_hit_rects() override;
    void toggle_slot_selection(std::int32_t slot) override;
    bool focus_slot(std::int32_t slot) override;
    void queue_viewer_open(std::int32_t slot, std::int32_t x, std::int32_t y,
                           std::int32_t gesture) override;
    bool run_queued_viewer_open() override;
    void clear_queued_viewer_open() override;
    void end_tile_input() override;
    bool pointer_event(const WallPointerEvent& event) override;
    bool key_event(const WallKeyEvent& event) override;
    void open_slot_fullscreen_monitor(std::int32_t slot) override;
    std::uint64_t count_command_targets(const Devices& devices) const override;
    void run_quick_action(const Devices& devices, std::string_view action) override;
    void remove_offline_device_records(const Devices& devices) override;
    void move_devices_to_group(const Devices& devices, const std::string& group_key) override;
    void show_operation_error(const std::exception& error) override;

  private:
    // A packaged configuration is found only after the window exists.
    AgentClientFacts facts_of() const;

    LauncherWindow& window_;
    LauncherChildren& children_;
    AgentClientWindow& agent_window_;
    AgentClientFacts facts_;
};

}  // namespace brenmarlow::launcher
