#pragma once
// Tests' commands: each command a test sets in `on` replaces the launcher's own, every other one
// goes to the launcher's own commands the window program made (`wrap` puts the fake in front).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/window/launcher_seams.h"

namespace brenmarlow::launcher::test {

class FakeLauncherCommands final : public LauncherCommands {
  public:
    struct Overrides {
        std::function<void(LauncherWindow&)> start_agent_client;
        std::function<void(LauncherWindow&)> restore_wall_connection;
        std::function<void(LauncherWindow&)> connect_screen_wall;
        std::function<bool(LauncherWindow&)> apply_probe_results;
        std::function<void(LauncherWindow&)> join_device_refresh_worker;
        std::function<void(LauncherWindow&)> discard_pending_refresh_results;
        std::function<void(LauncherWindow&)> stop_relay_probes;
        std::function<void(LauncherWindow&)> stop_all_screen_wall_tiles;
        std::function<void(LauncherWindow&)> shutdown_owned_processes;
        std::function<void(LauncherWindow&)> wall_refresh_tick;
        std::function<void(LauncherWindow&)> agent_client_watchdog_tick;
        std::function<void(LauncherWindow&)> apply_search;
        std::function<void(LauncherWindow&)> start_device_refresh;
        std::function<void(LauncherWindow&)> sync_live_video_policy;
        std::function<void(LauncherWindow&)> apply_wall_density;
        std::function<void(LauncherWindow&, std::int32_t)> step_wall_density;
        std::function<void(LauncherWindow&)> refresh_wall_now;
        std::function<void(LauncherWindow&)> select_all_in_view;
        std::function<void(LauncherWindow&)> invert_selection_in_view;
        std::function<void(LauncherWindow&)> create_device_group;
        std::function<void(LauncherWindow&)> delete_device_group;
        std::function<void(LauncherWindow&, const std::string&)> select_device_group;
        std::function<void(LauncherWindow&, std::int32_t)> set_input_mode;
        std::function<void(LauncherWindow&)> toggle_screen_wall_connection;
        std::function<void(LauncherWindow&)> generate_agent_setup;
        std::function<void(LauncherWindow&, std::int32_t)> run_main_command;
        std::function<void(LauncherWindow&, std::int32_t)> scroll_wall_to;
        std::function<void(LauncherWindow&, std::int32_t,
                           const std::vector<std::filesystem::path>&)>
            send_files_to_wall;
        std::function<void(LauncherWindow&)> update_slot_hit_rects;
        std::function<void(LauncherWindow&, std::int32_t)> toggle_slot_selection;
        std::function<bool(LauncherWindow&, std::int32_t)> focus_slot;
        std::function<void(LauncherWindow&, std::int32_t, std::int32_t, std::int32_t, std::int32_t)>
            queue_viewer_open;
        std::function<bool(LauncherWindow&)> run_queued_viewer_open;
        std::function<void(LauncherWindow&)> clear_queued_viewer_open;
        std::function<void(LauncherWindow&)> end_tile_input;
        std::function<bool(LauncherWindow&, const WallPointerEvent&)> pointer_event;
        std::function<bool(LauncherWindow&, const WallKeyEvent&)> key_event;
        std::function<void(LauncherWindow&, std::int32_t)> open_slot_fullscreen_monitor;
        std::function<std::uint64_t(const LauncherWindow&, const Devices&)> count_command_targets;
        std::function<void(LauncherWindow&, const Devices&, std::string_view)> run_quick_action;
        std::function<void(LauncherWindow&, const Devices&)> remove_offline_device_records;
        std::function<void(LauncherWindow&, const Devices&, const std::string&)>
            move_devices_to_group;
        std::function<void(LauncherWindow&, const std::exception&)> show_operation_error;
    };

    LauncherCommands& wrap(LauncherCommands& core) {
        core_ = &core;
        return *this;
    }

    void start_agent_client(LauncherWindow& window) override {
        on.start_agent_client ? on.start_agent_client(window) : core_->start_agent_client(window);
    }
    void restore_wall_connection(LauncherWindow& window) override {
        on.restore_wall_connection ? on.restore_wall_connection(window)
                                   : core_->restore_wall_connection(window);
    }
    void connect_screen_wall(LauncherWindow& window) override {
        on.connect_screen_wall ? on.connect_screen_wall(window)
                               : core_->connect_screen_wall(window);
    }
    bool apply_probe_results(LauncherWindow& window) override {
        return on.apply_probe_results ? on.apply_probe_results(window)
                                      : core_->apply_probe_results(window);
    }
    void join_device_refresh_worker(LauncherWindow& window) override {
        on.join_device_refresh_worker ? on.join_device_refresh_worker(window)
                                      : core_->join_device_refresh_worker(window);
    }
    void discard_pending_refresh_results(LauncherWindow& window) override {
        on.discard_pending_refresh_results ? on.discard_pending_refresh_results(window)
                                           : core_->discard_pending_refresh_results(window);
    }
    void stop_relay_probes(LauncherWindow& window) override {
        on.stop_relay_probes ? on.stop_relay_probes(window) : core_->stop_relay_probes(window);
    }
    void stop_all_screen_wall_tiles(LauncherWindow& window) override {
        on.stop_all_screen_wall_tiles ? on.stop_all_screen_wall_tiles(window)
                                      : core_->stop_all_screen_wall_tiles(window);
    }
    void shutdown_owned_processes(LauncherWindow& window) override {
        on.shutdown_owned_processes ? on.shutdown_owned_processes(window)
                                    : core_->shutdown_owned_processes(window);
    }
    void wall_refresh_tick(LauncherWindow& window) override {
        on.wall_refresh_tick ? on.wall_refresh_tick(window) : core_->wall_refresh_tick(window);
    }
    void agent_client_watchdog_tick(LauncherWindow& window) override {
        on.agent_client_watchdog_tick ? on.agent_client_watchdog_tick(window)
                                      : core_->agent_client_watchdog_tick(window);
    }
    void apply_search(LauncherWindow& window) override {
        on.apply_search ? on.apply_search(window) : core_->apply_search(window);
    }
    void start_device_refresh(LauncherWindow& window) override {
        on.start_device_refresh ? on.start_device_refresh(window)
                                : core_->start_device_refresh(window);
    }
    void sync_live_video_policy(LauncherWindow& window) override {
        on.sync_live_video_policy ? on.sync_live_video_policy(window)
                                  : core_->sync_live_video_policy(window);
    }
    void apply_wall_density(LauncherWindow& window) override {
        on.apply_wall_density ? on.apply_wall_density(window) : core_->apply_wall_density(window);
    }
    void step_wall_density(LauncherWindow& window, std::int32_t direction) override {
        on.step_wall_density ? on.step_wall_density(window, direction)
                             : core_->step_wall_density(window, direction);
    }
    void refresh_wall_now(LauncherWindow& window) override {
        on.refresh_wall_now ? on.refresh_wall_now(window) : core_->refresh_wall_now(window);
    }
    void select_all_in_view(LauncherWindow& window) override {
        on.select_all_in_view ? on.select_all_in_view(window) : core_->select_all_in_view(window);
    }
    void invert_selection_in_view(LauncherWindow& window) override {
        on.invert_selection_in_view ? on.invert_selection_in_view(window)
                                    : core_->invert_selection_in_view(window);
    }
    void create_device_group(LauncherWindow& window) override {
        on.create_device_group ? on.create_device_group(window)
                               : core_->create_device_group(window);
    }
    void delete_device_group(LauncherWindow& window) override {
        on.delete_device_group ? on.delete_device_group(window)
                               : core_->delete_device_group(window);
    }
    void select_device_group(LauncherWindow& window, const std::string& group_key) override {
        on.select_device_group ? on.select_device_group(window, group_key)
                               : core_->select_device_group(window, group_key);
    }
    void set_input_mode(LauncherWindow& window, std::int32_t mode) override {
        on.set_input_mode ? on.set_input_mode(window, mode) : core_->set_input_mode(window, mode);
    }
    void toggle_screen_wall_connection(LauncherWindow& window) override {
        on.toggle_screen_wall_connection ? on.toggle_screen_wall_connection(window)
                                         : core_->toggle_screen_wall_connection(window);
    }
    void generate_agent_setup(LauncherWindow& window) override {
        on.generate_agent_setup ? on.generate_agent_setup(window)
                                : core_->generate_agent_setup(window);
    }
    void run_main_command(LauncherWindow& window, std::int32_t mode) override {
        on.run_main_command ? on.run_main_command(window, mode)
                            : core_->run_main_command(window, mode);
    }
    void scroll_wall_to(LauncherWindow& window, std::int32_t position) override {
        on.scroll_wall_to ? on.scroll_wall_to(window, position)
                          : core_->scroll_wall_to(window, position);
    }
    void send_files_to_wall(LauncherWindow& window, std::int32_t slot,
                            const std::vector<std::filesystem::path>& files) override {
        on.send_files_to_wall ? on.send_files_to_wall(window, slot, files)
                              : core_->send_files_to_wall(window, slot, files);
    }
    void update_slot_hit_rects(LauncherWindow& window) override {
        on.update_slot_hit_rects ? on.update_slot_hit_rects(window)
                                 : core_->update_slot_hit_rects(window);
    }
    void toggle_slot_selection(LauncherWindow& window, std::int32_t slot) override {
        on.toggle_slot_selection ? on.toggle_slot_selection(window, slot)
                                 : core_->toggle_slot_selection(window, slot);
    }
    bool focus_slot(LauncherWindow& window, std::int32_t slot) override {
        return on.focus_slot ? on.focus_slot(window, slot) : core_->focus_slot(window, slot);
    }
    void queue_viewer_open(LauncherWindow& window, std::int32_t slot, std::int32_t x,
                           std::int32_t y, std::int32_t gesture) override {
        on.queue_viewer_open ? on.queue_viewer_open(window, slot, x, y, gesture)
                             : core_->queue_viewer_open(window, slot, x, y, gesture);
    }
    bool run_queued_viewer_open(LauncherWindow& window) override {
        return on.run_queued_viewer_open ? on.run_queued_viewer_open(window)
                                         : core_->run_queued_viewer_open(window);
    }
    void clear_queued_viewer_open(LauncherWindow& window) override {
        on.clear_queued_viewer_open ? on.clear_queued_viewer_open(window)
                                    : core_->clear_queued_viewer_open(window);
    }
    void end_tile_input(LauncherWindow& window) override {
        on.end_tile_input ? on.end_tile_input(window) : core_->end_tile_input(window);
    }
    bool pointer_event(LauncherWindow& window, const WallPointerEvent& event) override {
        return on.pointer_event ? on.pointer_event(window, event)
                                : core_->pointer_event(window, event);
    }
    bool key_event(LauncherWindow& window, const WallKeyEvent& event) override {
        return on.key_event ? on.key_event(window, event) : core_->key_event(window, event);
    }
    void open_slot_fullscreen_monitor(LauncherWindow& window, std::int32_t slot) override {
        on.open_slot_fullscreen_monitor ? on.open_slot_fullscreen_monitor(window, slot)
                                        : core_->open_slot_fullscreen_monitor(window, slot);
    }
    std::uint64_t count_command_targets(const LauncherWindow& window,
                                        const Devices& devices) override {
        return on.count_command_targets ? on.count_command_targets(window, devices)
                                        : core_->count_command_targets(window, devices);
    }
    void run_quick_action(LauncherWindow& window, const Devices& devices,
                          std::string_view action) override {
        on.run_quick_action ? on.run_quick_action(window, devices, action)
                            : core_->run_quick_action(window, devices, action);
    }
    void remove_offline_device_records(LauncherWindow& window, const Devices& devices) override {
        on.remove_offline_device_records ? on.remove_offline_device_records(window, devices)
                                         : core_->remove_offline_device_records(window, devices);
    }
    void move_devices_to_group(LauncherWindow& window, const Devices& devices,
                               const std::string& group_key) override {
        on.move_devices_to_group ? on.move_devices_to_group(window, devices, group_key)
                                 : core_->move_devices_to_group(window, devices, group_key);
    }
    void show_operation_error(LauncherWindow& window, const std::exception& error) override {
        on.show_operation_error ? on.show_operation_error(window, error)
                                : core_->show_operation_error(window, error);
    }

    Overrides on;

  private:
    LauncherCommands* core_ = nullptr;
};

}  // namespace brenmarlow::launcher::test
