/*
 * Sends mouse and keyboard input from the screen wall window to tile sessions. input_targets picks
 * the receiving slots: none in view-only mode, the focused slot alone, or in group control every
 * slot with a device and a connected session that has a frame. Pointer positions are mapped from
 * window pixels into the focused tile's frame and then rescaled to each target's frame size. Held
 * buttons and keys remember which slots took the press, so the release goes to the same slots even
 * after focus or mode changes. end_input sends releases for everything still held, and
 * set_input_mode and focus_slot call it before changing the mode or the focus.
 */
#include <algorithm>

#include "launcher/text_utilities.h"
#include "launcher/ui/screen_wall.h"
#include "launcher/ui/wall_input.h"
#include "launcher/wall/picture_fit.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

namespace {

using client::ViewerInputEvent;
using client::ViewerInputEventType;

// Key events keep only these modifier bits; pointer events pass modifiers through unchanged.
constexpr std::uint32_t keyboard_modifier_bits = 0x07;

bool in_range(std::int32_t slot) { return slot >= 0 && slot < screen_wall_slot_count; }

std::size_t index(std::int32_t slot) { return static_cast<std::size_t>(slot); }

// Codes above 5 become 0, and code 0 is never recorded in held_buttons.
std::uint8_t button_code(std::uint8_t button) { return button > 5 ? 0 : button; }

// vk fills the low word, scan with its top bit cleared fills bits 32 to 62, and extended sets bit
// 63. For example, vk 0x41 and scan 0x1E, not extended, give 0x0000001E00000041. Two events with
// the same three fields match as one held key.
std::uint64_t key_identity(const WallKeyEvent& event) {
    return static_cast<std::uint64_t>(event.vk) |
           (static_cast<std::uint64_t>(event.scan & 0x7fffffffU) << 32) |
           (event.extended ? (std::uint64_t{1} << 63) : 0);
}

void release_capture_if_held(WindowPort* port) {
    if (port != nullptr && port->has_mouse_capture()) {
        port->release_mouse();
    }
}

}  // namespace

// There is no bounds check; callers pass indices below the slot count.
ScreenWallSession* ScreenWall::session_of(std::size_t slot) const {
    return slot_records[slot].session.get();
}

bool ScreenWall::any_button_active() const {
    return std::any_of(held_buttons.begin(), held_buttons.end(),
                       [](const HeldButton& b) { return b.active; });
}

SlotFlags ScreenWall::input_targets() const {
    SlotFlags targets{};
    if (view_only || !in_range(focused_slot)) {
        return targets;
    }
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        // Outside group control only the focused slot can be a target.
        if (!group_control && slot != index(focused_slot)) {
            continue;
        }
        const ScreenWallSession* session = session_of(slot);
        if (slot_records[slot].device_id.empty() || session == nullptr) {
            continue;
        }
        const ScreenWallTileView view = session->view();
        // A slot without a connected session and a frame gets no input.
        targets[slot] = view.connected && view.has_frame;
    }
    return targets;
}

void ScreenWall::request_control_on_targets(const SlotFlags& targets) {
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        if (targets[slot] && session_of(slot) != nullptr) {
            request_remote_control(*session_of(slot));
        }
    }
}

std::optional<RemotePoint> ScreenWall::map_point_to_remote(std::int32_t slot, std::int32_t x,
                                                           std::int32_t y) const {
    if (!in_range(slot) || session_of(index(slot)) == nullptr) {
        return std::nullopt;
    }
    // The tile body has a one-pixel border, so the picture area is two pixels smaller and starts
    // one pixel in. For example, with body x=100 and width 402, a click at x=101 is local x 0 in a
    // 400-wide area.
    const LayoutRect area = slot_records[index(slot)].body_rect;
    if (area.width <= 2 || area.height <= 2) {
        return std::nullopt;
    }
    const ScreenWallTileView view = session_of(index(slot))->view();
    if (!view.connected || !view.has_frame || view.frame_width == 0 || view.frame_height == 0) {
        return std::nullopt;
    }
    const auto width = static_cast<std::int32_t>(view.frame_width);
    const auto height = static_cast<std::int32_t>(view.frame_height);
    const LayoutRect fitted = fit_picture_rect(area.width - 2, area.height - 2, width, height);
    const std::optional<PicturePoint> point =
        picture_point_at(fitted, width, height, x - area.x - 1, y - area.y - 1);
    // A point outside the fitted picture yields no position.
    if (!point) {
        return std::nullopt;
    }
    return RemotePoint{point->x, point->y, width, height};
}

SlotFlags ScreenWall::send_input_to_targets(const SlotFlags& targets, const ViewerInputEvent& event,
                                            std::int32_t source_width, std::int32_t source_height) {
    SlotFlags sent{};
    // Only pointer events need a usable frame. Key events go to every target with a session,
    // whatever its view.
    const bool pointer = client::is_pointer_input_event(event.type);
    for (std::size_t slot = 0; slot < targets.size(); ++slot) {
        ScreenWallSession* session = session_of(slot);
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
            // The point is rescaled from the source frame size to this target's frame size, so
            // group control can drive tiles of different resolutions.
            const PicturePoint point =
                clamped_picture_point(event.x, event.y, source_width, source_height,
                                      static_cast<std::int32_t>(view.frame_width),
                                      static_cast<std::int32_t>(view.frame_height));
            copy.x = point.x;
            copy.y = point.y;
        }
        // The result marks the slots where the event was queued; callers record it as the slots
        // that must later get the release.
        sent[slot] = queue_wall_input(*session, copy);
    }
    return sent;
}

bool ScreenWall::pointer_event(WindowPort* port, const WallPointerEvent& input) {
    if (view_only || !in_range(focused_slot)) {
        return false;
    }
    std::optional<RemotePoint> position = map_point_to_remote(focused_slot, input.x, input.y);
    const std::uint8_t code = button_code(input.button);
    // A button-up counts as a release only if this button was recorded as down.
    const bool release =
        input.type == ViewerInputEventType::button_up && code != 0 && held_buttons[code].active;
    // A release outside the picture still goes out, using the last pointer position or, if there
    // is none, the press position, so the remote button is not left down.
    if (!position && release) {
        const HeldButton& held = held_buttons[code];
        position = pointer_valid ? RemotePoint{pointer_x, pointer_y, pointer_frame_width,
                                               pointer_frame_height}
                                 : RemotePoint{held.down.x, held.down.y, held.width, held.height};
    }
    if (!position) {
        return false;
    }
    pointer_x = position->x;
    pointer_y = position->y;
    pointer_frame_width = position->width;
    pointer_frame_height = position->height;
    pointer_valid = true;

    ViewerInputEvent event;
    event.type = input.type;
    event.button = static_cast<client::RemoteMouseButton>(input.button);
    event.x = position->x;
    event.y = position->y;
    event.modifiers = input.modifiers;
    event.wheel_delta = input.wheel_delta;
    event.timestamp = input.timestamp_ms;
    // A release goes to the slots that took the press, not to the current targets.
    const SlotFlags targets = release ? held_buttons[code].targets : input_targets();
    const SlotFlags sent = send_input_to_targets(targets, event, position->width, position->height);
    if (input.type == ViewerInputEventType::button_down && code != 0) {
        // The press is stored with the slots it reached, and the mouse is captured so the release
        // can still be handled.
        held_buttons[code] = HeldButton{true, event, position->width, position->height, sent};
        if (port != nullptr && !port->has_mouse_capture()) {
            port->capture_mouse();
        }
    } else if (release) {
        held_buttons[code] = HeldButton{};
        // Capture is kept while any other button is still down.
        if (!any_button_active()) {
            release_capture_if_held(port);
        }
    }
    return true;
}

bool ScreenWall::key_event(const WallKeyEvent& input) {
    if (view_only || !in_range(focused_slot)) {
        return false;
    }
    ViewerInputEvent event;
    event.type = input.down ? ViewerInputEventType::key_down : ViewerInputEventType::key_up;
    event.vk = input.vk;
    event.scan = input.scan;
    event.modifiers = input.modifiers & keyboard_modifier_bits;
    event.timestamp = input.timestamp_ms;
    event.extended = input.extended;
    // The repeat flag is set only on key-down.
    event.repeated = input.down && input.auto_repeat;
    const std::uint64_t identity = key_identity(input);
    const auto held = std::find_if(held_keys.begin(), held_keys.end(),
                                   [identity](const HeldKey& k) { return k.identity == identity; });
    SlotFlags targets{};
    // A known key reuses its stored targets. A new key-down takes the current targets. A key-up
    // for an unknown key reaches no slot but still returns true.
    if (held != held_keys.end()) {
        targets = held->targets;
    } else if (input.down) {
        targets = input_targets();
    }
    const SlotFlags sent = send_input_to_targets(targets, event, 0, 0);
    if (!input.down) {
        if (held != held_keys.end()) {
            held_keys.erase(held);
        }
    } else if (held != held_keys.end()) {
        // On auto-repeat, newly reached slots are added to the record so the release reaches every
        // slot that got a down.
        for (std::size_t slot = 0; slot < sent.size(); ++slot) {
            held->targets[slot] = held->targets[slot] || sent[slot];
        }
    } else if (std::find(sent.begin(), sent.end(), true) != sent.end()) {
        held_keys.push_back(HeldKey{identity, event, sent});
    }
    return true;
}

void ScreenWall::end_input(WindowPort* port, std::uint64_t now_ms) {
    // held_keys is cleared explicitly after the move so it is surely empty before any release is
    // sent.
    std::vector<HeldKey> keys = std::move(held_keys);
    held_keys.clear();
    for (const HeldKey& key : keys) {
        ViewerInputEvent up = key.down;
        up.type = ViewerInputEventType::key_up;
        // Releases carry no modifiers and no repeat flag.
        up.modifiers = 0;
        up.repeated = false;
        up.timestamp = now_ms;
        send_input_to_targets(key.targets, up, 0, 0);
    }
    for (HeldButton& held : held_buttons) {
        if (!held.active) {
            continue;
        }
        ViewerInputEvent up = held.down;
        up.type = ViewerInputEventType::button_up;
        up.modifiers = 0;
        up.timestamp = now_ms;
        // A button's release uses the last pointer position when one is known and the press
        // position otherwise.
        if (pointer_valid) {
            up.x = pointer_x;
            up.y = pointer_y;
            held.width = pointer_frame_width;
            held.height = pointer_frame_height;
        }
        // The slot is cleared before sending, so the record is not left active whatever the send
        // does.
        const HeldButton record = held;
        held = HeldButton{};
        send_input_to_targets(record.targets, up, record.width, record.height);
    }
    release_capture_if_held(port);
}

void ScreenWall::end_tile_input(WindowPort* port) {
    end_input(port, steady_now_ms());
    paste_in_progress = false;
}

void ScreenWall::release_input(WindowPort* port) {
    // The hook replaces end_tile_input completely, so paste_in_progress is then not reset here.
    if (driver.hooks.end_tile_input) {
        driver.hooks.end_tile_input();
    } else {
        end_tile_input(port);
    }
}

void ScreenWall::set_input_mode(WindowPort* port, bool group, bool view_only_mode) {
    // Input is ended before the mode changes, so held input is released to the old targets.
    end_tile_input(port);
    view_only = view_only_mode;
    // View-only always turns group control off.
    group_control = group && !view_only_mode;
    if (!view_only_mode) {
        // Remote control is requested only on the slots that the new mode would send input to.
        request_control_on_targets(input_targets());
    }
    if (port == nullptr) {
        return;
    }
    for (const ControlId id : {ControlId::mode_single_button, ControlId::mode_group_button,
                               ControlId::mode_view_button}) {
        // Redraws the three mode buttons to match the new mode.
        port->invalidate(id, false);
    }
    if (view_only_mode) {
        set_status_text(port,
                        u"已切换到查看模式，不会下发鼠标和键盘 / View mode enabled; mouse "
                        u"and keyboard input are disabled.");
    } else if (group_control) {
        set_status_text(port,
                        u"群控模式已开启，操作会同步到当前可见的在线画面 / Group control "
                        u"is on; input broadcasts to visible online screens.");
    } else {
        set_status_text(port, u"已切换到单控模式 / Direct control mode enabled.");
    }
    repaint_screen_wall(port);
    port->focus_main_window();
}

std::u16string viewer_open_gesture_name(std::int32_t gesture) {
    switch (gesture) {
        // Unrecognised gestures are logged as unknown.
        case viewer_open_double_click:
            return u"wm_lbuttondblclk";
        case viewer_open_capture_fallback:
            return u"capture_fallback";
        default:
            return u"unknown";
    }
}

void ScreenWall::log_viewer_open(const std::filesystem::path& data_directory,
                                 std::u16string_view prefix, std::u16string_view gesture,
                                 std::int32_t slot, std::int32_t x, std::int32_t y) const {
    // The slot is logged one-based, so slot 0 appears as visible_slot=1.
    log_line(data_directory, std::u16string(prefix) + std::u16string(gesture) + u" visible_slot=" +
                                 decimal_text(slot + 1) + u" x=" + decimal_text(x) + u" y=" +
                                 decimal_text(y));
}

void ScreenWall::queue_viewer_open(WindowPort* port, const std::filesystem::path& data_directory,
                                   std::int32_t slot, std::int32_t x, std::int32_t y,
                                   std::int32_t gesture) {
    // Only one open is kept; a new request replaces any earlier one.
    queued_open_slot = slot;
    queued_open_x = x;
    queued_open_y = y;
    queued_open_gesture = gesture;
    log_viewer_open(data_directory, u"viewer_open queued gesture=",
                    viewer_open_gesture_name(gesture), slot, x, y);
    if (port != nullptr && !port->has_mouse_capture()) {
        port->capture_mouse();
    }
}

void ScreenWall::clear_queued_viewer_open() {
    // A slot of -1 means nothing is queued.
    queued_open_slot = -1;
    queued_open_x = 0;
    queued_open_y = 0;
    queued_open_gesture = 0;
}

bool ScreenWall::focus_slot(WindowPort* port, std::int32_t slot, bool devices_checked,
                            bool file_batch_running) {
    // Only a slot with a device and a session can take focus.
    if (!in_range(slot) || slot_records[index(slot)].device_id.empty() ||
        slot_records[index(slot)].session == nullptr) {
        return false;
    }
    // Focusing the same slot again keeps held input and the pointer position. A new slot first
    // releases input to the old one.
    if (slot != focused_slot) {
        end_tile_input(port);
        focused_slot = slot;
        pointer_valid = false;
    }
    update_send_files_button(port, devices_checked, file_batch_running);
    if (port != nullptr) {
        port->focus_main_window();
    }
    if (!view_only) {
        request_control_on_targets(input_targets());
    }
    // Without a port, focus still changes and control is still requested; only the status text and
    // repaint are skipped.
    if (port == nullptr) {
        return true;
    }
    if (view_only) {
        set_status_text(port,
                        u"已选中查看画面，不会下发输入 / View-only screen selected; no "
                        u"input will be sent.");
    } else if (group_control) {
        set_status_text(port,
                        u"已选中操作源，将同步到当前可见的在线画面 / Sync source selected; "
                        u"broadcasting to visible online screens.");
    } else {
        set_status_text(port, u"已选中单画面控制 / Direct screen control selected.");
    }
    repaint_screen_wall(port);
    return true;
}

}  // namespace brenmarlow::launcher
