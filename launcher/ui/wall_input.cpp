#include "launcher/ui/wall_input.h"

#include "launcher/ui/wall_file_batch.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

namespace {

void focus_window(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->focus_main_window();
    }
}

}  // namespace

bool focus_slot(LauncherWindow& window, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count ||
        window.wall.slot_records[static_cast<std::size_t>(slot)].device_id.empty() ||
        window.wall.slot_records[static_cast<std::size_t>(slot)].session == nullptr) {
        return false;
    }
    if (slot != window.wall.focused_slot) {
        window.wall.end_tile_input(window.port);
        window.wall.focused_slot = slot;
        window.wall.pointer_valid = false;
    }
    update_send_files_button(window, file_batch_in_progress(window));
    focus_window(window);
    if (!window.wall.view_only) {
        window.wall.request_control_on_targets(window.wall.input_targets());
    }
    if (window.wall.view_only) {
        set_status_text(window,
                        u"已选中查看画面，不会下发输入 / View-only screen selected; no "
                        u"input will be sent.");
    } else if (window.wall.group_control) {
        set_status_text(window,
                        u"已选中操作源，将同步到当前可见的在线画面 / Sync source selected; "
                        u"broadcasting to visible online screens.");
    } else {
        set_status_text(window, u"已选中单画面控制 / Direct screen control selected.");
    }
    repaint_screen_wall(window.port);
    return true;
}

void repaint_screen_wall(WindowPort* port) {
    if (port != nullptr) {
        port->invalidate(ControlId::window, false);
    }
}

}  // namespace brenmarlow::launcher
