#pragma once
// The whole state of the launcher window as one record, without widgets: controls are reached by
// id through `port`, painting state (brushes, fonts) lives in the window folder. The screen
// wall's own state (slots, tiles, probes, driver) is the `wall` member, the device list and page
// it shows the `devices` member; the wall's refresh and connection members are handed the window
// as `wall_window`, which gives them `devices` and the few steps that read the whole window.
//
// Threads: every member belongs to the UI thread. The record is made before the window exists
// (then `port` may be null and every layout sees a 960 x 640 client area) and outlives it; it is
// never copied or moved.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "account/account_session.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_records.h"
#include "launcher/layout_rect.h"
#include "launcher/ui/online_device_ids.h"
#include "launcher/ui/relay_probes.h"
#include "launcher/ui/screen_wall.h"
#include "launcher/ui/wall_device_list.h"
#include "launcher/ui/wall_input_state.h"
#include "launcher/ui/wall_layout.h"
#include "launcher/ui/window_port.h"
#include "launcher/ui/workspace_file.h"

namespace brenmarlow::account {
class AccountSession;
struct ReleaseConfig;
}  // namespace brenmarlow::account

namespace brenmarlow::launcher {

struct TransferStripBatch;

// Hit record of one group row of the sidebar, refilled by each sidebar paint.
struct DeviceListRowHit {
    LayoutRect rect;
    std::string group_key;          // "all", "online", "offline", "ungrouped" or a group key
    std::int32_t group_index = -1;  // -1 for the four built-in rows
};

struct LauncherWindow;

// The window as the wall's refresh and connection see it; the window holds one as `wall_window`.
class LauncherWallWindow final : public WallWindow {
  public:
    explicit LauncherWallWindow(LauncherWindow& window) : window_(window) {}

    WindowPort* port() const override;
    const LauncherContext& context() const override;
    WallDeviceList& devices() override;
    const std::shared_ptr<account::AccountSession>& account_session() const override;
    const std::shared_ptr<const account::ReleaseConfig>& release_config() const override;
    bool settings_panel_open() const override;
    ScreenWallLayout layout(std::uint64_t tile_cap) const override;
    void commit_title_edit() override;
    void save_profile() override;
    void save_client_config_and_profile() override;
    void show_connection_settings(std::u16string_view server, std::string_view codec,
                                  std::int32_t fps, std::string_view quality_key) override;

  private:
    LauncherWindow& window_;
};

struct LauncherWindow {
    LauncherWindow();
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;
    ~LauncherWindow();

    WindowPort* port = nullptr;  // not owned; null until the window exists
    // The product, its data folder and the signed-in account's folders: every file path and
    // flavor switch reads them.
    LauncherContext context;

    std::u16string input_request_policy;  // kept only to be saved again

    LayoutRect paint_clip;
    bool paint_clip_valid = false;

    // The device list and the page the wall shows (wall_device_list.h).
    WallDeviceList devices;
    std::vector<DeviceListRowHit> group_row_hits;
    std::int32_t group_scroll = 0;

    std::int32_t launcher_mode = 0;  // 1 = agent mode

    std::uint64_t agent_client_started_ms = 0;
    std::uint64_t agent_client_next_restart_ms = 0;
    std::uint32_t agent_client_failures = 0;
    bool agent_client_watchdog_on = false;
    bool agent_client_check_reported = false;
    bool has_authorization_pipe = false;
    bool relay_stop_pending = false;
    std::u16string relay_launch_signature;

    std::int32_t title_edit_slot = -1;
    std::int64_t title_edit_index = -1;
    bool title_edit_closing = false;
    std::int32_t group_edit_index = -1;
    bool group_edit_closing = false;

    ScreenWallClick pending_press;
    ScreenWallClick last_click;
    bool settings_panel_open = false;
    bool sidebar_collapsed = false;
    std::uint64_t next_file_batch_id = 1;
    bool agent_client_autostart = false;

    // Account mode (control build only).
    std::shared_ptr<account::AccountSession> account_session;
    std::shared_ptr<const account::ReleaseConfig> release_config;
    std::uint64_t account_devices_used = 0;
    bool logged_out = false;

    account::AccountSessionSnapshot account_snapshot;

    // The slots, tiles, probes, driver and account device refresh (screen_wall.h). Declared
    // where the tiles always were: what follows (file batch, held presses' users) ends first.
    ScreenWall wall;
    // What the wall's refresh and connection members are handed of this window.
    LauncherWallWindow wall_window{*this};

    // Wall commands (device_group_commands.h, wall_view_commands.h, live_policy_sync.h): steps
    // of the launcher core and of the file batches that the window program wires. Unset, the
    // monitors are stopped through the wall driver's children (without them a relay change that
    // needs a stop fails) and no file batch is running.
    // Stops the monitor of a slot and clears the slot; throws when the process does not end.
    std::function<void(std::int32_t slot, std::string_view reason)> stop_fullscreen_monitor;
    std::function<bool()> file_batch_in_progress;
    // Wall control: the file batch (wall_file_batch.h).
    ScreenWallFileBatch file_batch;
    // Painting: the current file batch's figures for the transfer strip (unset or empty = no
    // active batch; the file batch code provides them).
    std::function<std::optional<TransferStripBatch>(const LauncherWindow&)> file_batch_figures;
};

// Both the session and the release configuration are present.
bool is_account_mode(const LauncherWindow& window);
void set_status_text(LauncherWindow& window, std::u16string_view text);

}  // namespace brenmarlow::launcher

namespace brenmarlow::launcher {

// Writes a profile into the controls and the window's page and search state.
void show_launcher_profile(LauncherWindow& window, const LauncherProfile& profile);

// Save and close the inline edits; a save failure passes to the caller.
void commit_screen_title_edit(LauncherWindow& window);
void commit_group_name_edit(LauncherWindow& window);

// `file_batch_running`: the current file batch is still in progress.
void update_send_files_button(LauncherWindow& window, bool file_batch_running);
void update_quick_actions_button(LauncherWindow& window);

}  // namespace brenmarlow::launcher
