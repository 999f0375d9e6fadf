#include "launcher/ui/wall_input.h"

#include <algorithm>

#include "launcher/ui/wall_file_batch.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

namespace {

using client::ViewerInputEvent;
using client::ViewerInputEventType;

constexpr std::uint32_t keyboard_modifier_bits = 0x07;

bool in_range(std::int32_t slot) { return slot >= 0 && slot < screen_wall_slot_count; }

std::size_t index(std::int32_t slot) { return static_cast<std::size_t>(slot); }

ScreenWallSession* session_of(const LauncherWindow& window, std::size_t slot) {
    return window.wall.slot_records[slot].session.get();
}

std::uint8_t button_code(std::uint8_t button) { return button > 5 ? 0 : button; }

std::uint64_t key_identity(const WallKeyEvent& event) {
    return static_cast<std::uint64_t>(event.vk) |
           (static_cast<std::uint64_t>(event.scan & 0x7fffffffU) << 32) |
           (event.extended ? (std::uint64_t{1} << 63) : 0);
}

void focus_window(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->focus_main_window();
    }
}

void release_capture_if_held(LauncherWindow& window) {
    if (window.port != nullptr && window.port->has_mouse_capture()) {
        window.port->release_mouse();
    }
}

bool any_button_active(const LauncherWindow& window) {
    return std::any_of(window.wall.held_buttons.begin(), window.wall.held_buttons.end(),
                       [](const HeldButton& b) { return b.active; });
}

}  // namespace

SlotFlags input_targets(const LauncherWindow& window) {
    SlotFlags targets{};
    if (window.view_only || !in_range(window.wall.focused_slot)) {
        return targets;
    }
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        if (!window.group_control && slot != index(window.wall.focused_slot)) {
            continue;
        }
        const ScreenWallSession* session = session_of(window, slot);
        if (window.wall.slot_records[slot].device_id.empty() || session == nullptr) {
            continue;
        }
        const ScreenWallTileView view = session->view();
        targets[slot] = view.connected && view.has_frame;
    }
    return targets;
}

void request_control_on_targets(LauncherWindow& window, const SlotFlags& targets) {
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        if (targets[slot] && session_of(window, slot) != nullptr) {
            request_remote_control(*session_of(window, slot));
        }
    }
}

bool focus_slot(LauncherWindow& window, std::int32_t slot) {
    if (!in_range(slot) || window.wall.slot_records[index(slot)].device_id.empty() ||
        session_of(window, index(slot)) == nullptr) {
        return false;
    }
    if (slot != window.wall.focused_slot) {
        end_tile_input(window);
        window.wall.focused_slot = slot;
        window.pointer_valid = false;
    }
    update_send_files_button(window, file_batch_in_progress(window));
    focus_window(window);
    if (!window.view_only) {
        request_control_on_targets(window, input_targets(window));
    }
    if (window.view_only) {
        set_status_text(window,
                        u"已选中查看画面，不会下发输入 / View-only screen selected; no "
                        u"input will be sent.");
    } else if (window.group_control) {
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
    window.view_only = view_only;
    window.group_control = group && !view_only;
    if (!view_only) {
        request_control_on_targets(window, input_targets(window));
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
    } else if (window.group_control) {
        set_status_text(window,
                        u"群控模式已开启，操作会同步到当前可见的在线画面 / Group control "
                        u"is on; input broadcasts to visible online screens.");
    } else {
        set_status_text(window, u"已切换到单控模式 / Direct control mode enabled.");
    }
    repaint_screen_wall(window);
    focus_window(window);
}

std::optional<RemotePoint> map_point_to_remote(const LauncherWindow& window, std::int32_t slot,
                                               std::int32_t x, std::int32_t y) {
    if (!in_range(slot) || session_of(window, index(slot)) == nullptr) {
        return std::nullopt;
    }
    const LayoutRect area = window.wall.slot_records[index(slot)].body_rect;
    if (area.width <= 2 || area.height <= 2) {
        return std::nullopt;
    }
    const ScreenWallTileView view = session_of(window, index(slot))->view();
    if (!view.connected || !view.has_frame || view.frame_width == 0 || view.frame_height == 0) {
        return std::nullopt;
    }
    const auto width = static_cast<std::int32_t>(view.frame_width);
    const auto height = static_cast<std::int32_t>(view.frame_height);
    const LayoutRect fitted = fit_picture_rect(area.width - 2, area.height - 2, width, height);
    const std::optional<PicturePoint> point =
        picture_point_at(fitted, width, height, x - area.x - 1, y - area.y - 1);
    if (!point) {
        return std::nullopt;
    }
    return RemotePoint{point->x, point->y, width, height};
}

SlotFlags send_input_to_targets(LauncherWindow& window, const SlotFlags& targets,
                                const ViewerInputEvent& event, std::int32_t source_width,
                                std::int32_t source_height) {
    SlotFlags sent{};
    const bool pointer = client::is_pointer_input_event(event.type);
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        ScreenWallSession* session = session_of(window, slot);
        if (!targets[slot] || session == nullptr) {
            continue;
        }
        ViewerInputEvent copy = event;
        if (pointer) {
            const ScreenWallTileView view = session->view();
            if (!view.connected || !view.has_frame || view.frame_width == 0 ||
                view.frame_height == 0) {
                continue;
            }
            const PicturePoint point =
                clamped_picture_point(event.x, event.y, source_width, source_height,
                                      static_cast<std::int32_t>(view.frame_width),
                                      static_cast<std::int32_t>(view.frame_height));
            copy.x = point.x;
            copy.y = point.y;
        }
        sent[slot] = queue_wall_input(*session, copy);
    }
    return sent;
}

bool pointer_event(LauncherWindow& window, const WallPointerEvent& input) {
    if (window.view_only || !in_range(window.wall.focused_slot)) {
        return false;
    }
    std::optional<RemotePoint> position =
        map_point_to_remote(window, window.wall.focused_slot, input.x, input.y);
    const std::uint8_t code = button_code(input.button);
    const bool release = input.type == ViewerInputEventType::button_up && code != 0 &&
                         window.wall.held_buttons[code].active;
    if (!position && release) {
        const HeldButton& held = window.wall.held_buttons[code];
        position = window.pointer_valid
                       ? RemotePoint{window.pointer_x, window.pointer_y, window.pointer_frame_width,
                                     window.pointer_frame_height}
                       : RemotePoint{held.down.x, held.down.y, held.width, held.height};
    }
    if (!position) {
        return false;
    }
    window.pointer_x = position->x;
    window.pointer_y = position->y;
    window.pointer_frame_width = position->width;
    window.pointer_frame_height = position->height;
    window.pointer_valid = true;

    ViewerInputEvent event;
    event.type = input.type;
    event.button = static_cast<client::RemoteMouseButton>(input.button);
    event.x = position->x;
    event.y = position->y;
    event.modifiers = input.modifiers;
    event.wheel_delta = input.wheel_delta;
    event.timestamp = input.timestamp_ms;
    const SlotFlags targets =
        release ? window.wall.held_buttons[code].targets : input_targets(window);
    const SlotFlags sent =
        send_input_to_targets(window, targets, event, position->width, position->height);
    if (input.type == ViewerInputEventType::button_down && code != 0) {
        window.wall.held_buttons[code] =
            HeldButton{true, event, position->width, position->height, sent};
        if (window.port != nullptr && !window.port->has_mouse_capture()) {
            window.port->capture_mouse();
        }
    } else if (release) {
        window.wall.held_buttons[code] = HeldButton{};
        if (!any_button_active(window)) {
            release_capture_if_held(window);
        }
    }
    return true;
}

bool key_event(LauncherWindow& window, const WallKeyEvent& input) {
    if (window.view_only || !in_range(window.wall.focused_slot)) {
        return false;
    }
    ViewerInputEvent event;
    event.type = input.down ? ViewerInputEventType::key_down : ViewerInputEventType::key_up;
    event.vk = input.vk;
    event.scan = input.scan;
    event.modifiers = input.modifiers & keyboard_modifier_bits;
    event.timestamp = input.timestamp_ms;
    event.extended = input.extended;
    event.repeated = input.down && input.auto_repeat;
    const std::uint64_t identity = key_identity(input);
    const auto held = std::find_if(window.wall.held_keys.begin(), window.wall.held_keys.end(),
                                   [identity](const HeldKey& k) { return k.identity == identity; });
    SlotFlags targets{};
    if (held != window.wall.held_keys.end()) {
        targets = held->targets;
    } else if (input.down) {
        targets = input_targets(window);
    }
    const SlotFlags sent = send_input_to_targets(window, targets, event, 0, 0);
    if (!input.down) {
        if (held != window.wall.held_keys.end()) {
            window.wall.held_keys.erase(held);
        }
    } else if (held != window.wall.held_keys.end()) {
        for (std::size_t slot = 0; slot < sent.size(); ++slot) {
            held->targets[slot] = held->targets[slot] || sent[slot];
        }
    } else if (std::find(sent.begin(), sent.end(), true) != sent.end()) {
        window.wall.held_keys.push_back(HeldKey{identity, event, sent});
    }
    return true;
}

void repaint_screen_wall(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->invalidate(ControlId::window, false);
    }
}

void end_tile_input(LauncherWindow& window) { end_tile_input(window, steady_now_ms()); }

void end_tile_input(LauncherWindow& window, std::uint64_t now_ms) {
    std::vector<HeldKey> keys = std::move(window.wall.held_keys);
    window.wall.held_keys.clear();
    for (const HeldKey& key : keys) {
        ViewerInputEvent up = key.down;
        up.type = ViewerInputEventType::key_up;
        up.modifiers = 0;
        up.repeated = false;
        up.timestamp = now_ms;
        send_input_to_targets(window, key.targets, up, 0, 0);
    }
    for (HeldButton& held : window.wall.held_buttons) {
        if (!held.active) {
            continue;
        }
        ViewerInputEvent up = held.down;
        up.type = ViewerInputEventType::button_up;
        up.modifiers = 0;
        up.timestamp = now_ms;
        if (window.pointer_valid) {
            up.x = window.pointer_x;
            up.y = window.pointer_y;
            held.width = window.pointer_frame_width;
            held.height = window.pointer_frame_height;
        }
        const HeldButton record = held;
        held = HeldButton{};
        send_input_to_targets(window, record.targets, up, record.width, record.height);
    }
    release_capture_if_held(window);
    window.paste_in_progress = false;
}

}  // namespace brenmarlow::launcher
