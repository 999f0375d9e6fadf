#pragma once
// The screen wall as one object: its 100 slots (device, route, hit rectangles, fullscreen
// monitor, notice gates and tile session of each), the display order, the two relay probes with
// the route table they feed, the wall driver's state, the wall's input holds and account mode's
// device refresh worker. Its members take only the wall, the `WindowPort` (controls, status line,
// timers; may be null) and what the caller hands in (data folder, account session, whether
// devices are checked); the device refresh and the connection, which also rewrite the window's
// device list and page, take it through a `WallWindow` (the list itself and the few steps that
// read the whole window), the fullscreen monitors read the titles through a `WallMonitorView`.
// The handling of a device refresh's result (account_device_refresh.h) is still a free function
// of the window.
//
// Threading: the launcher window's thread owns every member. The tiles' connection threads reach
// the window only through their gates and posted notices, the probes' workers and the refresh
// worker only through posted messages; of the wall the refresh worker reads only its stop flag.
// Destruction order is the declaration order reversed and is relied on: the refresh worker is
// stopped and joined first, then the probes stop, then the driver's state goes, and the tiles
// (in `slot_records`, declared first) are joined last, each before the gates it posts through.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "launcher/layout_rect.h"
#include "launcher/ui/agent_route_merge.h"
#include "launcher/ui/relay_probes.h"
#include "launcher/ui/wall_device_list.h"
#include "launcher/ui/wall_driver.h"
#include "launcher/ui/wall_input_state.h"
#include "launcher/ui/wall_layout.h"
#include "launcher/ui/wall_slot.h"
#include "launcher/ui/window_port.h"

namespace brenmarlow::account {
class AccountSession;
struct AccountDeviceList;
struct ReleaseConfig;
}  // namespace brenmarlow::account

namespace brenmarlow::launcher {

class FramePublishObserver;

// The account device refresh worker's thread and the flag that asks it not to post any more;
// the wall's destruction sets the flag and joins, so no worker outlives the wall.
struct DeviceRefreshWorker {
    DeviceRefreshWorker() = default;
    DeviceRefreshWorker(const DeviceRefreshWorker&) = delete;
    DeviceRefreshWorker& operator=(const DeviceRefreshWorker&) = delete;
    ~DeviceRefreshWorker();

    std::atomic<bool> stop{false};
    std::thread thread;
};

inline constexpr std::uint32_t wall_refresh_interval_fast_ms = 1000;
inline constexpr std::uint32_t wall_refresh_interval_slow_ms = 5000;
// From this many known devices timer 41 runs at the slow interval.
inline constexpr std::size_t wall_refresh_slow_device_count = 1000;

// The relay that reaches an agent in the route table.
enum class RelaySource : std::int32_t {
    lan = lan_relay_source,
    public_relay = public_relay_source
};

// What one probe answer made of the route table.
struct ProbeIntake {
    bool merged = false;                  // some relay has answered: the table was rebuilt
    std::vector<std::string> online_ids;  // the rebuilt table's agents, LAN first
    bool complete = false;                // every configured relay has answered
    std::uint64_t viewer_total = 0;       // viewers the answered relays report
};

// The gesture codes of a fullscreen open.
inline constexpr std::int32_t viewer_open_double_click = 1;
inline constexpr std::int32_t viewer_open_capture_fallback = 2;
std::u16string viewer_open_gesture_name(std::int32_t gesture);

// What the fullscreen monitors' operations read beside the wall: the port (may be null), the
// product and its folders, account mode and the device titles (by device index).
struct WallMonitorView {
    WindowPort* port = nullptr;
    const LauncherContext& context;
    bool account_mode = false;
    const std::vector<std::u16string>& screen_titles;
};

// What the wall's refresh and connection use of the window beside the wall: its port (may be
// null), context, device list and page, and account, and the steps that need the whole window.
class WallWindow {
  public:
    virtual ~WallWindow() = default;
    virtual WindowPort* port() const = 0;
    virtual const LauncherContext& context() const = 0;
    virtual WallDeviceList& devices() = 0;
    // Both set in account mode only.
    virtual const std::shared_ptr<account::AccountSession>& account_session() const = 0;
    virtual const std::shared_ptr<const account::ReleaseConfig>& release_config() const = 0;
    virtual bool settings_panel_open() const = 0;
    // The tile grid of the window's wall area and layout choice, at most `tile_cap` tiles.
    virtual ScreenWallLayout layout(std::uint64_t tile_cap) const = 0;
    // Saves and closes the inline title edit; a save failure passes to the caller.
    virtual void commit_title_edit() = 0;
    // Writes the profile read from the controls.
    virtual void save_profile() = 0;
    // Writes the client configuration and the profile read from the controls;
    // std::invalid_argument for an empty configuration path.
    virtual void save_client_config_and_profile() = 0;
    // Writes the LAN relay settings and the given video settings into the controls, then saves
    // as save_client_config_and_profile does.
    virtual void show_connection_settings(std::u16string_view server, std::string_view codec,
                                          std::int32_t fps, std::string_view quality_key) = 0;

    bool account_mode() const { return account_session() && release_config(); }
    WallMonitorView monitor_view() {
        return WallMonitorView{port(), context(), account_mode(), devices().screen_titles};
    }
};

struct RemotePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // the remote picture the point lies in
    std::int32_t height = 0;
    friend bool operator==(const RemotePoint&, const RemotePoint&) = default;
};

class ScreenWall {
  public:
    ScreenWall();
    ScreenWall(const ScreenWall&) = delete;
    ScreenWall& operator=(const ScreenWall&) = delete;
    ~ScreenWall();

    // Every slot without a device index.
    void clear_device_indexes();
    // True while any slot has a tile session.
    bool has_live_tile() const;
    // Tells every tile to stop, then joins and drops each, so their waits overlap.
    void stop_tiles();
    void stop_probes();

    // Starts a tile for `agent_id` in `slot` (0..99) with the slot's gates through the driver's
    // tile starter, and records it there.
    void start_tile(std::int32_t slot, const std::string& agent_id, ScreenWallViewerConfig config,
                    std::int32_t route_kind);
    // Starts a tile in `slot` (0..99, else std::invalid_argument) over the central relay in
    // account mode (`session` and `release` both set), else over the route table's relay
    // (std::runtime_error when none reaches the agent); its notices are posted to `port`
    // (wall_refresh.cpp).
    void start_screen_wall_viewer_slot(WindowPort* port,
                                       const std::shared_ptr<account::AccountSession>& session,
                                       const std::shared_ptr<const account::ReleaseConfig>& release,
                                       std::int32_t slot, const std::string& agent_id,
                                       const std::string& codec, std::int32_t fps,
                                       const VideoQualityPreset& preset);
    // Joins and drops the slot's tile and forgets its device and route.
    void clear_slot(std::int32_t slot);

    // Account mode's device refresh worker. Starts one unless there is no session, one is out
    // (its result still to be handled) or the wall is closing; its result is posted to `port`.
    // std::system_error when the thread cannot be made.
    void start_device_refresh(std::shared_ptr<account::AccountSession> session, WindowPort* port);
    void join_device_refresh();
    // Drops the queued results unread, freeing them.
    void discard_device_refresh_results(WindowPort* port);
    // The closing window's part: no more posts, the worker joined, queued results freed.
    void shut_down_device_refresh(WindowPort* port);

    // The device refresh (wall_refresh.cpp): the probes' answers and the account's device list
    // go into the window's device list, which lays out the page and starts, keeps, re-tunes or
    // stops the tiles. Periodic failures go to the status line after
    // "画面墙刷新失败 / Screen wall refresh failed: ".
    // The probes' message, while the wall runs and is not paused: takes the LAN result, then the
    // public one, and applies each; true when either changed something (the wall was repainted).
    bool on_probe_results(WallWindow& window);
    // One probe answer into the route table and the online list; newly listed devices join the
    // device list (the workspace saved), then the wall is refreshed. True when anything the
    // wall shows changed.
    bool apply_probe_results(WallWindow& window, bool public_relay,
                             const std::optional<protocol::ServerStatus>& status,
                             const std::string& codec, std::int32_t fps,
                             const VideoQualityPreset& preset);
    // The account's devices become the device list (refused ids logged) with their online
    // state, checks of vanished devices go, then the wall is refreshed; true when the list or
    // the online state changed (the workspace saved).
    bool apply_account_device_list(WallWindow& window, const account::AccountDeviceList& list,
                                   const std::string& codec, std::int32_t fps,
                                   const VideoQualityPreset& preset);
    // Lays out the page of the visible devices and assigns it to slots; unless paused, reconciles
    // the monitors and starts, keeps, re-tunes or stops each slot's tile.
    void refresh_screen_wall(WallWindow& window, const std::string& codec, std::int32_t fps,
                             const VideoQualityPreset& preset);
    // After a view or group command: commits the title edit, refreshes with the controls' video
    // settings, asks the relays or the account again when `reprobe`, saves the profile and
    // repaints.
    void refresh_wall_now(WallWindow& window, bool reprobe);
    // Connecting (wall_connection.cpp): connects or refreshes the wall; exceptions reach the
    // caller with `wall_paused` cleared. May block while the LAN relay starts.
    void connect_screen_wall(WallWindow& window);
    // Connect when paused, else disconnect; button 1036 then names what a click does next, also
    // when the connect failed.
    void toggle_screen_wall_connection(WallWindow& window);

    // `port` may be null from here on.
    // Timer 41 (wall_refresh.cpp): a device refresh in account mode, else a probe cycle that
    // leaves a probe still busy with its previous request alone (so a relay that never answers
    // is still reported). A failure goes to the status line.
    void on_wall_refresh_timer(WindowPort* port, bool account_mode,
                               const std::shared_ptr<account::AccountSession>& session);
    // Stopping (screen_wall_driver.cpp). Stops the refresh, the probes and every tile and pauses
    // the wall; lists, groups and monitors stay.
    void disconnect_screen_wall(WindowPort* port);
    // Stops a slot's tile (0..99; others are ignored), releasing the input first when it is the
    // focused one. `devices_checked`: the sidebar has checked devices (the send files button's
    // other target).
    void stop_screen_wall_slot(WindowPort* port, std::int32_t slot, bool devices_checked);
    // Tells every tile to stop, then stops each slot, so their waits overlap.
    void stop_all_screen_wall_tiles(WindowPort* port, bool devices_checked);
    // The fullscreen monitors (wall_connection.cpp), through the driver's hooks or, when those
    // are empty, its children. On the button release: opens what was queued; false when
    // nothing was.
    bool run_queued_viewer_open(const WallMonitorView& view);
    // Logs and opens; failures go to the status line and an error box.
    void open_viewer_for_gesture(const WallMonitorView& view, std::int32_t slot, std::int32_t x,
                                 std::int32_t y, std::u16string_view gesture_name);
    void open_slot_fullscreen_monitor(const WallMonitorView& view, std::int32_t slot);
    void reconcile_wall_monitors(const WallMonitorView& view,
                                 const std::vector<std::string>& device_ids);
    // The send files button (screen_wall_driver.cpp) is usable while a tile is focused or
    // devices are checked, the wall runs and no file batch does.
    void update_send_files_button(WindowPort* port, bool devices_checked,
                                  bool file_batch_running) const;
    // Focuses a slot that has a tile (false otherwise; screen_wall_input.cpp), asks for control
    // unless in view only and names the input mode on the status line.
    bool focus_slot(WindowPort* port, std::int32_t slot, bool devices_checked,
                    bool file_batch_running);
    // The refresh timer, the probes and the route table (screen_wall_driver.cpp). Starts both
    // probes and timer 41 at the fast interval; throws std::runtime_error when the timer cannot
    // be set (the probes stopped again).
    void start_refresh_timer(WindowPort* port);
    // The slow interval from wall_refresh_slow_device_count known devices; std::runtime_error
    // when the timer cannot be changed.
    void update_refresh_interval(WindowPort* port, std::size_t device_count);
    // Submits the LAN request, then the public one; true when the public probe was submitted.
    // `skip_busy`: a probe still working on an earlier request keeps it (the timer's path).
    bool submit_probes(bool skip_busy);
    // Takes a probe's answer (none: the relay did not answer) into its relay's host list, up to
    // screen_wall_device_limit ids; `refuse` sees each unacceptable id. Then rebuilds the route
    // table from the relays that answered.
    ProbeIntake take_probe_answer(bool public_relay,
                                  const std::optional<protocol::ServerStatus>& status,
                                  const std::function<void(std::string_view id)>& refuse);
    // Forgets what the relays answered (hosts, routes, viewer counts); the requests stay.
    void forget_routes();
    // The route table's relay for an agent; null when none.
    const ScreenWallServerProbeRequest* relay_route_for_agent(std::string_view agent_id) const;
    // route_lan, route_public or route_none from the route table.
    std::int32_t table_route(std::string_view agent_id) const;
    // route_central in account mode, else table_route.
    std::int32_t preferred_agent_route(bool account_mode, std::string_view agent_id) const;
    // The connection fields of the controls (none without a port) checked against the LAN
    // addresses of the driver's source, else the system's.
    LauncherConnectionSettings connection_settings(WindowPort* port,
                                                   const LauncherContext& context) const;
    // Makes sure the LAN relay runs for `operation`, through the driver's hook or its children;
    // std::logic_error when neither is there.
    bool ensure_lan_server(const LauncherConnectionSettings& settings, LanOperation operation,
                           std::string* failure);
    // One runtime log line through the driver's log hook, else the launcher log in
    // `data_directory`.
    void log_line(const std::filesystem::path& data_directory, std::u16string_view line) const;

    // Remote input (screen_wall_input.cpp). `port` (may be null) holds the mouse capture.
    // The focused tile, or in group control every visible tile with a picture; none in view only.
    SlotFlags input_targets() const;
    void request_control_on_targets(const SlotFlags& targets);
    std::optional<RemotePoint> map_point_to_remote(std::int32_t slot, std::int32_t x,
                                                   std::int32_t y) const;
    // Pointer events are rescaled from source_width x source_height to each tile's picture; the
    // result flags the tiles that queued the event.
    SlotFlags send_input_to_targets(const SlotFlags& targets, const client::ViewerInputEvent& event,
                                    std::int32_t source_width, std::int32_t source_height);
    // False when the window should handle the event itself (an unhandled wheel scrolls the wall).
    bool pointer_event(WindowPort* port, const WallPointerEvent& event);
    bool key_event(const WallKeyEvent& event);
    // Releases every held key and button on the tiles that took the press, and the capture.
    void end_input(WindowPort* port, std::uint64_t now_ms);
    // end_input now, and no paste running any more.
    void end_tile_input(WindowPort* port);
    // The driver's end_tile_input hook when set, else end_tile_input.
    void release_input(WindowPort* port);
    // Ends the input in flight and switches among single control, group control (every visible
    // online tile) and view only, with the mode buttons and the status line.
    void set_input_mode(WindowPort* port, bool group, bool view_only);
    // A fullscreen open waits for the button's release; logged, and the mouse captured so the
    // release comes here.
    void queue_viewer_open(WindowPort* port, const std::filesystem::path& data_directory,
                           std::int32_t slot, std::int32_t x, std::int32_t y, std::int32_t gesture);
    void clear_queued_viewer_open();
    void log_viewer_open(const std::filesystem::path& data_directory, std::u16string_view prefix,
                         std::u16string_view gesture, std::int32_t slot, std::int32_t x,
                         std::int32_t y) const;

    PerSlot<Slot> slot_records;
    // Display position -> slot; -1 = empty. Indexed by position, not by slot.
    std::array<std::int32_t, screen_wall_slot_count> visible_slot_order{};
    // Remote input: the focused tile, the input mode, the last remote pointer position and the
    // keys and buttons held through the wall, so every release reaches the tiles the press did.
    std::int32_t focused_slot = -1;
    bool group_control = false;
    bool view_only = false;
    bool pointer_valid = false;
    std::int32_t pointer_x = 0;
    std::int32_t pointer_y = 0;
    std::int32_t pointer_frame_width = 0;
    std::int32_t pointer_frame_height = 0;
    std::vector<HeldKey> held_keys;
    std::array<HeldButton, held_button_count> held_buttons{};
    // A Ctrl+V held through the wall whose release has not come yet.
    bool paste_in_progress = false;
    // A fullscreen open waiting for the button's release (queue_viewer_open); slot -1 = none.
    std::int32_t queued_open_slot = -1;
    std::int32_t queued_open_x = 0;
    std::int32_t queued_open_y = 0;
    std::int32_t queued_open_gesture = 0;

    // The route table the probes feed: the hosts each relay lists and the route of every agent.
    std::optional<ScreenWallServerProbeRequest> lan_relay_request;
    std::optional<ScreenWallServerProbeRequest> public_relay_request;
    std::vector<std::string> lan_relay_hosts;
    std::vector<std::string> public_relay_hosts;
    std::unordered_map<std::string, std::int32_t> agent_routes;
    bool lan_probe_answered = false;
    bool public_probe_answered = false;
    std::uint64_t lan_relay_viewers = 0;
    std::uint64_t public_relay_viewers = 0;
    bool wall_refresh_running = false;
    // Disconnected by the operator: no tile runs, the lists and groups stay.
    bool wall_paused = false;
    std::uint32_t wall_refresh_interval_ms = 0;

    // Measuring programs only: given to every tile the wall starts; outlives the tiles.
    FramePublishObserver* publish_observer = nullptr;
    WallDriverState driver;
    std::unique_ptr<ScreenWallServerProbe> lan_probe = make_screen_wall_server_probe();
    std::unique_ptr<ScreenWallServerProbe> public_probe = make_screen_wall_server_probe();
    bool device_refresh_running = false;
    DeviceRefreshWorker device_refresh;

  private:
    ScreenWallSession* session_of(std::size_t slot) const;
    bool any_button_active() const;
    // Logs a refused id once per wall, escaped so it cannot forge or break a log line.
    void refuse_device_id(const LauncherContext& context, std::string_view source,
                          std::string_view id);
};

}  // namespace brenmarlow::launcher
