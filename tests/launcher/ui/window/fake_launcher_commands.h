/*
 * Routes each LauncherCommands call either to a test's std::function in `on` or to the wrapped
 * core, passing the window record so an override can read and change it. wrap must run before any
 * command is called, since both pointers start null, and it returns the fake as a
 * LauncherCommands& for the window to use. Every call checks its function afresh, so a change to
 * `on` takes effect on the next call. Results of the bool and count commands come from whichever
 * side ran.
 */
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
    // Holds one slot per command, each empty by default. Each slot takes the window first and then
    // the command's own arguments, so an override sees the same inputs the core would, plus the
    // window record.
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
        // Takes a const window because the command it replaces is const.
        std::function<std::uint64_t(const LauncherWindow&, const Devices&)> count_command_targets;
        std::function<void(LauncherWindow&, const Devices&, std::string_view)> run_quick_action;
        std::function<void(LauncherWindow&, const Devices&)> remove_offline_device_records;
        std::function<void(LauncherWindow&, const Devices&, const std::string&)>
            move_devices_to_group;
        std::function<void(LauncherWindow&, const std::exception&)> show_operation_error;
    };

    // Stores pointers only, so the core and the window must outlive the fake; a second call
    // repoints both.
    LauncherCommands& wrap(LauncherCommands& core, LauncherWindow& window) {
        core_ = &core;
        window_ = &window;
        return *this;
    }

    // Every forward below has the same shape: when a function is set in `on`, it runs and the core
    // is not called at all. An override that still needs the core's work must do that work itself.
    void start_agent_client() override {
        on.start_agent_client ? on.start_agent_client(*window_) : core_->start_agent_client();
    }
    void restore_wall_connection() override {
        on.restore_wall_connection ? on.restore_wall_connection(*window_)
                                   : core_->restore_wall_connection();
    }
    void connect_screen_wall() override {
        on.connect_screen_wall ? on.connect_screen_wall(*window_) : core_->connect_screen_wall();
    }
    // The bool comes from the override when one is set, so a test can force the probe results to
    // report either way.
    bool apply_probe_results() override {
        return on.apply_probe_results ? on.apply_probe_results(*window_)
                                      : core_->apply_probe_results();
    }
    void join_device_refresh_worker() override {
        on.join_device_refresh_worker ? on.join_device_refresh_worker(*window_)
                                      : core_->join_device_refresh_worker();
    }
    void discard_pending_refresh_results() override {
        on.discard_pending_refresh_results ? on.discard_pending_refresh_results(*window_)
                                           : core_->discard_pending_refresh_results();
    }
    void stop_relay_probes() override {
        on.stop_relay_probes ? on.stop_relay_probes(*window_) : core_->stop_relay_probes();
    }
    void stop_all_screen_wall_tiles() override {
        on.stop_all_screen_wall_tiles ? on.stop_all_screen_wall_tiles(*window_)
                                      : core_->stop_all_screen_wall_tiles();
    }
    void shutdown_owned_processes() override {
        on.shutdown_owned_processes ? on.shutdown_owned_processes(*window_)
                                    : core_->shutdown_owned_processes();
    }
    void wall_refresh_tick() override {
        on.wall_refresh_tick ? on.wall_refresh_tick(*window_) : core_->wall_refresh_tick();
    }
    void agent_client_watchdog_tick() override {
        on.agent_client_watchdog_tick ? on.agent_client_watchdog_tick(*window_)
                                      : core_->agent_client_watchdog_tick();
    }
    void apply_search() override {
        on.apply_search ? on.apply_search(*window_) : core_->apply_search();
    }
    void start_device_refresh() override {
        on.start_device_refresh ? on.start_device_refresh(*window_) : core_->start_device_refresh();
    }
    void sync_live_video_policy() override {
        on.sync_live_video_policy ? on.sync_live_video_policy(*window_)
                                  : core_->sync_live_video_policy();
    }
    void apply_wall_density() override {
        on.apply_wall_density ? on.apply_wall_density(*window_) : core_->apply_wall_density();
    }
    // The direction goes unchanged to whichever side runs.
    void step_wall_density(std::int32_t direction) override {
        on.step_wall_density ? on.step_wall_density(*window_, direction)
                             : core_->step_wall_density(direction);
    }
    void refresh_wall_now() override {
        on.refresh_wall_now ? on.refresh_wall_now(*window_) : core_->refresh_wall_now();
    }
    void select_all_in_view() override {
        on.select_all_in_view ? on.select_all_in_view(*window_) : core_->select_all_in_view();
    }
    void invert_selection_in_view() override {
        on.invert_selection_in_view ? on.invert_selection_in_view(*window_)
                                    : core_->invert_selection_in_view();
    }
    void create_device_group() override {
        on.create_device_group ? on.create_device_group(*window_) : core_->create_device_group();
    }
    void delete_device_group() override {
        on.delete_device_group ? on.delete_device_group(*window_) : core_->delete_device_group();
    }
    void select_device_group(const std::string& group_key) override {
        on.select_device_group ? on.select_device_group(*window_, group_key)
                               : core_->select_device_group(group_key);
    }
    void set_input_mode(std::int32_t mode) override {
        on.set_input_mode ? on.set_input_mode(*window_, mode) : core_->set_input_mode(mode);
    }
    void toggle_screen_wall_connection() override {
        on.toggle_screen_wall_connection ? on.toggle_screen_wall_connection(*window_)
                                         : core_->toggle_screen_wall_connection();
    }
    void generate_agent_setup() override {
        on.generate_agent_setup ? on.generate_agent_setup(*window_) : core_->generate_agent_setup();
    }
    void run_main_command(std::int32_t mode) override {
        on.run_main_command ? on.run_main_command(*window_, mode) : core_->run_main_command(mode);
    }
    void scroll_wall_to(std::int32_t position) override {
        on.scroll_wall_to ? on.scroll_wall_to(*window_, position) : core_->scroll_wall_to(position);
    }
    // The file list is forwarded by const reference, so the paths stay the caller's for the whole
    // call.
    void send_files_to_wall(std::int32_t slot,
                            const std::vector<std::filesystem::path>& files) override {
        on.send_files_to_wall ? on.send_files_to_wall(*window_, slot, files)
                              : core_->send_files_to_wall(slot, files);
    }
    void update_slot_hit_rects() override {
        on.update_slot_hit_rects ? on.update_slot_hit_rects(*window_)
                                 : core_->update_slot_hit_rects();
    }
    void toggle_slot_selection(std::int32_t slot) override {
        on.toggle_slot_selection ? on.toggle_slot_selection(*window_, slot)
                                 : core_->toggle_slot_selection(slot);
    }
    // The caller gets focus_slot's result from the side that ran.
    bool focus_slot(std::int32_t slot) override {
        return on.focus_slot ? on.focus_slot(*window_, slot) : core_->focus_slot(slot);
    }
    // Slot, position and gesture are forwarded in the same order as in the core's signature.
    void queue_viewer_open(std::int32_t slot, std::int32_t x, std::int32_t y,
                           std::int32_t gesture) override {
        on.queue_viewer_open ? on.queue_viewer_open(*window_, slot, x, y, gesture)
                             : core_->queue_viewer_open(slot, x, y, gesture);
    }
    bool run_queued_viewer_open() override {
        return on.run_queued_viewer_open ? on.run_queued_viewer_open(*window_)
                                         : core_->run_queued_viewer_open();
    }
    void clear_queued_viewer_open() override {
        on.clear_queued_viewer_open ? on.clear_queued_viewer_open(*window_)
                                    : core_->clear_queued_viewer_open();
    }
    void end_tile_input() override {
        on.end_tile_input ? on.end_tile_input(*window_) : core_->end_tile_input();
    }
    // Whether the pointer event was taken is decided by the override when one is set, otherwise by
    // the core.
    bool pointer_event(const WallPointerEvent& event) override {
        return on.pointer_event ? on.pointer_event(*window_, event) : core_->pointer_event(event);
    }
    bool key_event(const WallKeyEvent& event) override {
        return on.key_event ? on.key_event(*window_, event) : core_->key_event(event);
    }
    void open_slot_fullscreen_monitor(std::int32_t slot) override {
        on.open_slot_fullscreen_monitor ? on.open_slot_fullscreen_monitor(*window_, slot)
                                        : core_->open_slot_fullscreen_monitor(slot);
    }
    // In this const method window_ is still a pointer to a non-const window, and it binds to the
    // override's const parameter.
    std::uint64_t count_command_targets(const Devices& devices) const override {
        return on.count_command_targets ? on.count_command_targets(*window_, devices)
                                        : core_->count_command_targets(devices);
    }
    void run_quick_action(const Devices& devices, std::string_view action) override {
        on.run_quick_action ? on.run_quick_action(*window_, devices, action)
                            : core_->run_quick_action(devices, action);
    }
    void remove_offline_device_records(const Devices& devices) override {
        on.remove_offline_device_records ? on.remove_offline_device_records(*window_, devices)
                                         : core_->remove_offline_device_records(devices);
    }
    void move_devices_to_group(const Devices& devices, const std::string& group_key) override {
        on.move_devices_to_group ? on.move_devices_to_group(*window_, devices, group_key)
                                 : core_->move_devices_to_group(devices, group_key);
    }
    // The exception is passed by reference, so the override sees the original object rather than a
    // sliced copy.
    void show_operation_error(const std::exception& error) override {
        on.show_operation_error ? on.show_operation_error(*window_, error)
                                : core_->show_operation_error(error);
    }

    // Public, so a test can fill it in after wrap; it is read on every call.
    Overrides on;

  private:
    // Null until wrap; every command dereferences it, so calling wrap is a precondition of any
    // command.
    LauncherCommands* core_ = nullptr;
    // The window record handed to each override as its first argument.
    LauncherWindow* window_ = nullptr;
};

}  // namespace brenmarlow::launcher::test
