#include "launcher/ui/launcher_window.h"

#include "launcher/ui/paint_rules.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

LauncherWindow::LauncherWindow() = default;

LauncherWindow::~LauncherWindow() = default;

bool is_account_mode(const LauncherWindow& window) {
    return window.account_session != nullptr && window.release_config != nullptr;
}

WallMonitorView wall_monitor_view(const LauncherWindow& window) {
    return WallMonitorView{window.port, window.context, is_account_mode(window),
                           window.devices.screen_titles};
}

void set_status_text(LauncherWindow& window, std::u16string_view text) {
    if (window.port != nullptr) {
        window.port->set_text(ControlId::status_label, text);
    }
}

}  // namespace brenmarlow::launcher
