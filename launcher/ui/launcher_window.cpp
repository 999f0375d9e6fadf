#include "launcher/ui/launcher_window.h"

#include "launcher/ui/paint_rules.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

LauncherWindow::LauncherWindow() {
    init_slot_title_indexes(*this);
    init_visible_slot_order(*this);
}

LauncherWindow::~LauncherWindow() = default;

Slot::Slot() = default;
Slot::~Slot() = default;

void init_slot_title_indexes(LauncherWindow& window) {
    for (Slot& slot : window.slot_records) {
        slot.device_index = no_device_index;
    }
}

void init_visible_slot_order(LauncherWindow& window) { window.visible_slot_order.fill(-1); }

bool is_account_mode(const LauncherWindow& window) {
    return window.account_session != nullptr && window.release_config != nullptr;
}

void set_status_text(LauncherWindow& window, std::u16string_view text) {
    if (window.port != nullptr) {
        window.port->set_text(ControlId::status_label, text);
    }
}

}  // namespace brenmarlow::launcher
