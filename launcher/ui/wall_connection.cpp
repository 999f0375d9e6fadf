/*
 * Connects and disconnects the screen wall and opens fullscreen monitors for its slots.
 * connect_screen_wall takes one of two paths: in account mode it refreshes the tiles and account
 * devices; otherwise it reads the server settings, saves config, checks the LAN server and applies
 * the relay change. Both paths write the status line and repaint. Monitor work goes to a driver
 * hook when one is installed, otherwise through WallMonitorWindow, a stack adapter over the
 * launcher's child processes. Failures from opening a monitor are reported through
 * show_operation_error.
 */
#include "launcher/ui/wall_connection.h"

#include <stdexcept>
#include <utility>

#include "launcher/build_flavor.h"
#include "launcher/fullscreen_monitors.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/lan_relay_child.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/screen_wall.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/video_policy.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {
namespace {

// A missing window reads as empty text, so lan_only treats it as having no server and no token
// file.
std::u16string control_text(WindowPort* port, ControlId id) {
    return port == nullptr ? std::u16string{} : port->text(id);
}

void set_connect_label(WindowPort* port, bool paused) {
    if (port == nullptr) {
        return;
    }
    // The button names the next action: "Connect" while paused.
    port->set_text(ControlId::connect_button, paused ? u"连接 / Connect" : u"断开连接");
    port->invalidate(ControlId::connect_button, true);
}

// The monitors' view of the launcher window.
class WallMonitorWindow final : public MonitorWindow {
  public:
    // Only references are held; each instance lives on the stack for one monitor call and must not
    // outlive the wall, view or children.
    WallMonitorWindow(ScreenWall& wall, const WallMonitorView& view, LauncherChildren& children)
        : wall_(wall), view_(view), children_(children) {}

    bool account_mode() override { return view_.account_mode; }
    AgentRouteKind preferred_agent_route(std::string_view agent_id) override {
        return static_cast<AgentRouteKind>(
            wall_.preferred_agent_route(view_.account_mode, agent_id));
    }
    LauncherConnectionSettings connection_settings() override {
        return wall_.connection_settings(view_.port, view_.context);
    }
    void write_stream_policy(const std::filesystem::path& path, std::string_view target,
                             std::string_view viewer_id) override {
        // Video settings are read from the controls at each call, so a monitor gets the policy
        // selected when its file is written.
        const WallVideoSettings video = wall_video_settings(view_.port);
        write_viewer_stream_policy(path, target, utf8_to_wide(viewer_id), video.codec, video.fps,
                                   video.preset);
    }
    void ensure_lan_relay_ready(const LauncherConnectionSettings& settings) override {
        ensure_lan_server_ready(children_, settings, LanOperation::fullscreen_monitor_launch);
    }
    std::int32_t focus_monitor_window(std::uint32_t pid) override {
        return launcher::focus_monitor_window(pid);
    }
    void set_status_text(std::u16string_view text) override {
        launcher::set_status_text(view_.port, text);
    }

  private:
    ScreenWall& wall_;
    const WallMonitorView& view_;
    LauncherChildren& children_;
};

}  // namespace

void ScreenWall::reconcile_wall_monitors(const WallMonitorView& view,
                                         const std::vector<std::string>& device_ids) {
    // An installed hook takes precedence. Without a hook and without children, nothing is
    // reconciled.
    if (driver.hooks.reconcile_fullscreen_monitors) {
        driver.hooks.reconcile_fullscreen_monitors(device_ids);
    } else if (driver.children != nullptr) {
        WallMonitorWindow monitors(*this, view, *driver.children);
        reconcile_fullscreen_monitors(*driver.children, monitors, device_ids);
    }
}

void ScreenWall::connect_screen_wall(WallWindow& window) {
    WindowPort* const port = window.port();
    wall_paused = false;
    // The account path returns after its repaint; it neither saves client config nor applies a
    // relay change.
    if (window.account_mode()) {
        wall_refresh_running = true;
        wall_refresh_interval_ms = 0;
        const WallVideoSettings video = wall_video_settings(port);
        refresh_screen_wall(window, video.codec, video.fps, video.preset);
        start_device_refresh(window.account_session(), port);
        set_status_text(port,
                        u"正在刷新账号设备并连接中心 Relay / Refreshing account devices and "
                        u"central Relay...");
        repaint_screen_wall(port);
        return;
    }
    const std::u16string server = control_text(port, ControlId::server_edit);
    // Only a blank server (after trimming) together with an empty token file counts as LAN-only;
    // that skips the config save and later opens the connection settings.
    const bool lan_only = trim_ascii_whitespace(wide_to_utf8(server)).empty() &&
                          control_text(port, ControlId::token_file_edit).empty();
    const LauncherConnectionSettings settings = connection_settings(port, window.context());
    const WallVideoSettings video = wall_video_settings(port);
    if (!lan_only) {
        // With a LAN relay token, the server box is overwritten with the advertised endpoint
        // before saving, so the saved config matches the endpoint in use.
        if (settings.uses_lan_relay_token && server != settings.lan_advertise_endpoint &&
            port != nullptr) {
            port->set_text(ControlId::server_edit, settings.lan_advertise_endpoint);
        }
        window.save_client_config_and_profile();
    }
    const bool public_configured = settings.public_probe.has_value();
    set_status_text(port, public_configured
                              ? u"正在自动选择当前最快连接 / Selecting the fastest available "
                                u"connection..."
                              : u"正在刷新画面并校验本地服务 / Refreshing screens and verifying "
                                u"the local server...");
    // The status text is painted now, so it is visible while the following steps run on this
    // thread.
    if (port != nullptr) port->update_now();
    std::string failure;
    // The failure text is shown only when a public relay is configured and the LAN server is not
    // ready.
    const bool lan_ready = ensure_lan_server(settings, LanOperation::manual_refresh, &failure);
    if (lan_only) {
        window.show_connection_settings(settings.lan_advertise_endpoint, video.codec, video.fps,
                                        video.preset.key);
    }
    const auto& change = driver.hooks.apply_relay_connection_change;
    // By the time this throws, the LAN check and any config save have already happened.
    if (!change) {
        throw std::logic_error("The relay connection change is not available.");
    }
    change(settings);
    if (public_configured && !lan_ready) {
        set_status_text(port,
                        u"本地 Relay 未启动，已使用公网 Relay / Local Relay unavailable; using "
                        u"public Relay. " +
                            utf8_to_wide(failure));
    } else if (public_configured) {
        set_status_text(port,
                        u"画面已刷新，已自动选择当前最快连接 / Screens refreshed with the fastest "
                        u"available connection.");
    } else {
        set_status_text(port, u"画面已刷新 / Screens refreshed.");
    }
    repaint_screen_wall(port);
}

void ScreenWall::toggle_screen_wall_connection(WallWindow& window) {
    // The destructor runs on every exit, exceptions included, and reads wall_paused through a
    // reference, so the button label matches the state left after either branch.
    struct Relabel {
        WallWindow& window;
        const bool& paused;
        ~Relabel() { set_connect_label(window.port(), paused); }
    } relabel{window, wall_paused};
    if (wall_paused) {
        connect_screen_wall(window);
    } else {
        disconnect_screen_wall(window.port());
    }
}

bool ScreenWall::run_queued_viewer_open(const WallMonitorView& view) {
    if (queued_open_slot < 0) {
        return false;
    }
    const std::int32_t slot = queued_open_slot;
    const std::int32_t x = queued_open_x;
    const std::int32_t y = queued_open_y;
    const std::int32_t gesture = queued_open_gesture;
    // The queued request is copied and cleared before opening, so a failing or re-entrant open
    // cannot run it twice.
    clear_queued_viewer_open();
    // Mouse capture is released before the monitor opens.
    if (view.port != nullptr && view.port->has_mouse_capture()) {
        view.port->release_mouse();
    }
    open_viewer_for_gesture(view, slot, x, y, viewer_open_gesture_name(gesture));
    return true;
}

void ScreenWall::open_viewer_for_gesture(const WallMonitorView& view, std::int32_t slot,
                                         std::int32_t x, std::int32_t y,
                                         std::u16string_view gesture_name) {
    // Each attempt is logged. Errors from opening are shown to the user, not thrown.
    log_viewer_open(view.context.data_directory, u"viewer_open gesture=", gesture_name, slot, x, y);
    try {
        open_slot_fullscreen_monitor(view, slot);
    } catch (const std::exception& error) {
        show_operation_error(view.port, view.context, error);
    }
}

void ScreenWall::open_slot_fullscreen_monitor(const WallMonitorView& view, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count ||
        slot_records[static_cast<std::size_t>(slot)].device_id.empty()) {
        set_status_text(view.port,
                        u"该画面槽位还未接入 Agent / This screen slot has no Agent yet.");
        return;
    }
    const auto index = static_cast<std::size_t>(slot);
    const std::string device_id = slot_records[index].device_id;
    const std::vector<std::u16string>& titles = view.screen_titles;
    std::optional<std::size_t> title_index;
    // Title choice: the device's own index if it lies within the title list, else the slot index,
    // else the device id. An empty title becomes the free-slot label for that index. Example: 4
    // titles, device_index 7, slot 2 gives titles[2].
    if (slot_records[index].device_index < titles.size()) {
        title_index = slot_records[index].device_index;
    } else if (index < titles.size()) {
        title_index = index;
    }
    std::u16string title;
    if (title_index) {
        title = titles[*title_index];
        if (title.empty()) {
            title = free_slot_label(static_cast<std::int64_t>(*title_index));
        }
    } else {
        title = utf8_to_wide(device_id);
    }
    // An installed hook takes precedence; children are required only without one.
    if (driver.hooks.open_fullscreen_monitor) {
        driver.hooks.open_fullscreen_monitor(slot, device_id, title);
        return;
    }
    if (driver.children == nullptr) {
        throw std::logic_error("The launcher's child processes are not available.");
    }
    WallMonitorWindow monitors(*this, view, *driver.children);
    open_fullscreen_monitor(*driver.children, monitors, slot, device_id, title);
}

void show_operation_error(WindowPort* port, const LauncherContext& context,
                          const std::exception& error) {
    const std::u16string text = operation_failed_message(error);
    // The status line is always set; the error box appears only when a window exists.
    set_status_text(port, text);
    if (port != nullptr) {
        port->message_box(text, product_display_name(context.flavor), MessageBoxIcon::error,
                          MessageBoxButtons::ok);
    }
}

}  // namespace brenmarlow::launcher
