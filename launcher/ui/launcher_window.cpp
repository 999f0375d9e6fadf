/*
 * Out-of-line construction of `LauncherWindow` and the bodies of its `WallWindow` adapter. Each
 * adapter method either reads one member of the referenced window or hands the whole window to a
 * free function, so wall code reaches the window only through this interface. The adapter keeps a
 * reference and owns nothing, so it is valid only as long as the window it refers to.
 */
#include "launcher/ui/launcher_window.h"

#include "launcher/launcher_profile.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_files.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

LauncherWindow::LauncherWindow() = default;

LauncherWindow::~LauncherWindow() = default;

// Account mode is answered by the adapter rather than by the window's own fields, so window code
// and wall code use the same test.
bool is_account_mode(const LauncherWindow& window) { return window.wall_window.account_mode(); }

void set_status_text(LauncherWindow& window, std::u16string_view text) {
    set_status_text(window.port, text);
}

WindowPort* LauncherWallWindow::port() const { return window_.port; }

const LauncherContext& LauncherWallWindow::context() const { return window_.context; }

WallDeviceList& LauncherWallWindow::devices() { return window_.devices; }

const std::shared_ptr<account::AccountSession>& LauncherWallWindow::account_session() const {
    return window_.account_session;
}

const std::shared_ptr<const account::ReleaseConfig>& LauncherWallWindow::release_config() const {
    return window_.release_config;
}

bool LauncherWallWindow::settings_panel_open() const { return window_.settings_panel_open; }

// The tile cap is passed through unchanged; the layout is computed from the whole window record.
ScreenWallLayout LauncherWallWindow::layout(std::uint64_t tile_cap) const {
    return compute_wall_layout(window_, tile_cap);
}

void LauncherWallWindow::commit_title_edit() { commit_screen_title_edit(window_); }

void LauncherWallWindow::save_profile() {
    // The profile is built from what the controls show now, so any unsaved edit in a control is
    // written along with it.
    write_launcher_profile(window_.context, launcher_profile_from_controls(window_));
}

void LauncherWallWindow::save_client_config_and_profile() {
    launcher::save_client_config_and_profile(window_);
}

void LauncherWallWindow::show_connection_settings(std::u16string_view server,
                                                  std::string_view codec, std::int32_t fps,
                                                  std::string_view quality_key) {
    launcher::show_connection_settings(window_, server, codec, fps, quality_key);
}

}  // namespace brenmarlow::launcher
