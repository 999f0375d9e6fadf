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
        end_tile_input(window);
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
    repaint_screen_wall(window);
    return true;
}

void set_input_mode(LauncherWindow& window, bool group, bool view_only) {
    end_tile_input(window);
    window.wall.view_only = view_only;
    window.wall.group_control = group && !view_only;
    if (!view_only) {
        window.wall.request_control_on_targets(window.wall.input_targets());
    }
    if (window.port != nullptr) {
        for (const ControlId id : {ControlId::mode_single_button, ControlId::mode_group_button,
                                   ControlId::mode_view_button}) {
            window.port->invalidate(id, false);
        }
    }
    if (view_only) {
        set_status_text(window,
                        u"已切换到查看模式，不会下发鼠标和键盘 / View mode enabled; mouse "
                        u"and keyboard input are disabled.");
    } else if (window.wall.group_control) {
        set_status_text(window,
                        u"群控模式已开启，操作会同步到当前可见的在线画面 / Group control "
                        u"is on; input broadcasts to visible online screens.");
    } else {
        set_status_text(window, u"已切换到单控模式 / Direct control mode enabled.");
    }
    repaint_screen_wall(window);
    focus_window(window);
}

void repaint_screen_wall(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->invalidate(ControlId::window, false);
    }
}

void end_tile_input(LauncherWindow& window) { end_tile_input(window, steady_now_ms()); }

void end_tile_input(LauncherWindow& window, std::uint64_t now_ms) {
    window.wall.end_input(window.port, now_ms);
    window.paste_in_progress = false;
}

}  // namespace brenmarlow::launcher
