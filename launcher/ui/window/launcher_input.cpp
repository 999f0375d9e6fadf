// Pointer, wheel, key, drop and paste input of the control product's canvas, turned into the
// wall's neutral events and routed: sidebar and tile hit tests first, then the focused tile.
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyleHints>
#include <QUrl>
#include <QWheelEvent>
#include <cstdlib>

#include "input/qt_keys/viewer_key_map.h"
#include "launcher/build_flavor.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/window/inline_edits.h"
#include "launcher/ui/window/launcher_dispatch.h"
#include "launcher/ui/window/launcher_menus.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {
namespace {

// Maps Qt buttons to the wall's codes 1 to 5 (left, right, middle, back, forward); any other
// button gives 0.
std::int32_t button_code(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 1;
        case Qt::RightButton:
            return 2;
        case Qt::MiddleButton:
            return 3;
        case Qt::BackButton:
            return 4;
        case Qt::ForwardButton:
            return 5;
        default:
            return 0;
    }
}

// Packs the held buttons as bits at code minus one, so left and middle held give 1 | 4 = 5. The
// callers shift this left by 3, above the keyboard modifier bits.
std::uint32_t held_buttons(Qt::MouseButtons buttons) {
    std::uint32_t bits = 0;
    for (Qt::MouseButton button :
         {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
        if (buttons.testFlag(button)) {
            bits |= 1U << (button_code(button) - 1);
        }
    }
    return bits;
}

// The event position is a float; toPoint rounds it to whole pixels.
QPoint point_of(const QMouseEvent& event) { return event.position().toPoint(); }

// Local files only: a remote or non-file URL never becomes a path to send.
std::vector<std::filesystem::path> local_file_paths(const QMimeData* data) {
    std::vector<std::filesystem::path> paths;
    if (data == nullptr || !data->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (!path.isEmpty()) {
                paths.emplace_back(path.toStdString());
            }
        }
    }
    return paths;
}

}  // namespace

// Missing style hints give zero for all three values, and a negative interval becomes 0. The
// double-click distance is passed for both axes, and so is the drag distance.
ClickLimits system_click_limits() {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const int interval = hints != nullptr ? hints->mouseDoubleClickInterval() : 0;
    const int distance = hints != nullptr ? hints->mouseDoubleClickDistance() : 0;
    const int drag = hints != nullptr ? hints->startDragDistance() : 0;
    return launcher::click_limits(static_cast<std::uint64_t>(std::max(0, interval)), distance,
                                  distance, drag, drag);
}

std::uint64_t LauncherDispatcher::now_ms(std::uint64_t event_ms) const {
    // An injected clock overrides event timestamps; without one, the event's own time is used.
    return clock_ms ? clock_ms() : event_ms;
}

void LauncherDispatcher::send_pointer(client::ViewerInputEventType type, std::int32_t button,
                                      const QMouseEvent& event) {
    WallPointerEvent input;
    input.type = type;
    input.button = static_cast<std::uint8_t>(button);
    input.modifiers =
        client::keyboard_modifier_bits(event.modifiers()) | (held_buttons(event.buttons()) << 3);
    input.x = point_of(event).x();
    input.y = point_of(event).y();
    input.timestamp_ms = now_ms(static_cast<std::uint64_t>(event.timestamp()));
    commands_.pointer_event(input);
}

void LauncherDispatcher::on_mouse_move(QMouseEvent& event) {
    if (is_control_build(window_.context.flavor) && !destroyed_) {
        send_pointer(client::ViewerInputEventType::move, 0, event);
    }
}

// Hit rects are refreshed before any test. Non-left buttons go elsewhere, and a left press that
// repeats the last one within the double-click limits runs the double click at once. Otherwise the
// press is remembered and then tested in turn: the open settings panel, the search placeholder, a
// group row, a tile checkbox, a tile menu button, and finally the tile itself.
void LauncherDispatcher::on_mouse_press(QMouseEvent& event) {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    const QPoint at = point_of(event);
    const std::int32_t x = at.x();
    const std::int32_t y = at.y();
    const std::int32_t button = button_code(event.button());
    call_update_hit_rects();
    if (button != 1) {
        on_other_button_press(event, button);
        return;
    }
    // A press that Qt will report again as a double click is that double click, as the
    // window system of the original delivers it: one gesture, one queued open.
    if (is_double_press(event)) {
        double_press_pending_ = true;
        run_double_click(x, y);
        return;
    }
    remember_press(event);
    const std::int32_t slot = hit_test_slot(window_, x, y);
    // A press off every tile clears the pending press and the last click, so a later click cannot
    // pair with an earlier one.
    if (slot < 0) {
        window_.pending_press = {};
        window_.last_click = {};
    }
    // While the panel is open, a press never reaches the wall; it closes the panel only when it
    // lands outside the panel.
    if (window_.settings_panel_open) {
        window_.pending_press = {};
        window_.last_click = {};
        if (!connection_settings_panel_rect(window_).contains(x, y)) {
            set_settings_panel_open(false);
        }
        return;
    }
    const DeviceSidebarLayout sidebar = layout_device_sidebar(window_);
    if (window_.devices.search_placeholder && !window_.sidebar_collapsed &&
        sidebar.search.contains(x, y)) {
        window_.devices.search_placeholder = false;
        canvas_.show(ControlId::search_edit, true);
        if (QWidget* edit = canvas_.control(ControlId::search_edit)) {
            edit->setFocus();
        }
        canvas_.update();
        return;
    }
    if (const std::optional<DeviceListRowHit> row = hit_test_group_row(window_, x, y)) {
        guarded_command([&] { commands_.select_device_group(row->group_key); });
        return;
    }
    if (const std::int32_t box = hit_test_slot_checkbox(window_, x, y); box >= 0) {
        window_.pending_press = {};
        window_.last_click = {};
        guarded_command([&] { commands_.toggle_slot_selection(box); });
        return;
    }
    if (const std::int32_t menu = hit_test_slot_menu_button(window_, x, y); menu >= 0) {
        window_.pending_press = {};
        window_.last_click = {};
        guarded_command([&] { show_slot_context_menu(*this, canvas_, menu); });
        return;
    }
    if (canvas_.has_control(ControlId::title_edit)) {
        canvas_.setFocus();  // the open title edit loses the focus and so commits
        guarded_command([&] { commit_screen_title_edit(window_); });
    }
    const std::int32_t cell = hit_test_slot_cell(window_, x, y);
    // Only a press on the cell of the same slot counts as a click. A second click within the
    // limits queues a double-click open (gesture 2) without sending the press; otherwise the click
    // is kept for the release.
    if (cell >= 0 && cell == slot) {
        const ScreenWallClick click = make_screen_wall_click(
            window_, slot, x, y, now_ms(static_cast<std::uint64_t>(event.timestamp())));
        if (is_double_click(window_, click, limits_)) {
            window_.pending_press = {};
            queue_open(slot, x, y, 2);
            return;
        }
        window_.pending_press = click;
    }
    // The press goes to the tile only when focus_slot accepts that slot.
    if (slot >= 0 && commands_.focus_slot(slot)) {
        send_pointer(client::ViewerInputEventType::button_down, 1, event);
    }
}

void LauncherDispatcher::on_other_button_press(QMouseEvent& event, std::int32_t button) {
    const QPoint at = point_of(event);
    const std::int32_t cell = hit_test_slot_cell(window_, at.x(), at.y());
    // A right press on the tile of an offline device opens its menu instead of going to the tile,
    // and only when the online state is complete, so an unknown state is never treated as offline.
    if (button == 2 && cell >= 0) {
        const std::string& device =
            window_.wall.slot_records[static_cast<std::size_t>(cell)].device_id;
        if (!device.empty() && window_.devices.online_state_complete &&
            !is_agent_online(window_.devices, device)) {
            window_.pending_press = {};
            window_.last_click = {};
            guarded_command([&] { show_slot_context_menu(*this, canvas_, cell); });
            return;
        }
    }
    if (cell >= 0 && commands_.focus_slot(cell)) {
        send_pointer(client::ViewerInputEventType::button_down, button, event);
    }
}

// A left release first runs any queued open, and if one ran the release is not sent. Otherwise the
// click is completed. The button-up then goes out in every remaining case, including for buttons
// with code 0.
void LauncherDispatcher::on_mouse_release(QMouseEvent& event) {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    const std::int32_t button = button_code(event.button());
    if (button == 1) {
        bool opened = false;
        guarded_command([&] { opened = commands_.run_queued_viewer_open(); });
        if (opened) {
            return;
        }
        const QPoint at = point_of(event);
        complete_click(window_, at.x(), at.y(),
                       now_ms(static_cast<std::uint64_t>(event.timestamp())), limits_);
    }
    send_pointer(client::ViewerInputEventType::button_up, button, event);
}

void LauncherDispatcher::on_mouse_double_click(QMouseEvent& event) {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    // A double click of any other button is handled as one more press.
    if (event.button() != Qt::LeftButton) {
        on_mouse_press(event);
        return;
    }
    if (double_press_pending_) {
        double_press_pending_ = false;  // its press already ran the double click
        return;
    }
    call_update_hit_rects();
    run_double_click(point_of(event).x(), point_of(event).y());
}

// Clears all pairing state. A double click on a group row with a non-negative index starts a
// rename, on a title starts a title edit, on a checkbox or menu button does nothing, and on
// another part of a tile queues an open with gesture 1.
void LauncherDispatcher::run_double_click(std::int32_t x, std::int32_t y) {
    window_.pending_press = {};
    window_.last_click = {};
    last_press_ms_ = 0;  // a third quick press starts a new gesture
    if (const std::optional<DeviceListRowHit> row = hit_test_group_row(window_, x, y)) {
        if (row->group_index >= 0) {
            begin_group_name_edit(canvas_, row->group_index);
        }
        return;
    }
    if (const std::int32_t title = hit_test_slot_title(window_, x, y); title >= 0) {
        begin_screen_title_edit(canvas_, title);
        return;
    }
    if (hit_test_slot_checkbox(window_, x, y) >= 0 ||
        hit_test_slot_menu_button(window_, x, y) >= 0) {
        return;
    }
    if (const std::int32_t cell = hit_test_slot_cell(window_, x, y); cell >= 0) {
        queue_open(cell, x, y, 1);
    }
}

void LauncherDispatcher::queue_open(std::int32_t slot, std::int32_t x, std::int32_t y,
                                    std::int32_t gesture) {
    guarded_command([&] { commands_.queue_viewer_open(slot, x, y, gesture); });
}

// Compares against the last remembered press with Qt's current interval and distance. A timestamp
// earlier than that press never pairs. With a 400 ms interval, presses at 1000 and 1350 pair, but
// 1000 and 1400 do not, because the test is strict.
bool LauncherDispatcher::is_double_press(const QMouseEvent& event) const {
    if (last_press_ms_ == 0) {
        return false;
    }
    const QStyleHints* hints = QGuiApplication::styleHints();
    const auto interval = static_cast<std::uint64_t>(hints->mouseDoubleClickInterval());
    const auto stamp = static_cast<std::uint64_t>(event.timestamp());
    const QPoint at = point_of(event);
    const int distance = hints->mouseDoubleClickDistance();
    return stamp >= last_press_ms_ && stamp - last_press_ms_ < interval &&
           std::abs(at.x() - last_press_point_.x()) <= distance &&
           std::abs(at.y() - last_press_point_.y()) <= distance;
}

void LauncherDispatcher::remember_press(const QMouseEvent& event) {
    // 0 means "no press"; a real timestamp of 0 only loses one double click.
    last_press_ms_ = static_cast<std::uint64_t>(event.timestamp());
    last_press_point_ = point_of(event);
}

void LauncherDispatcher::call_update_hit_rects() { commands_.update_slot_hit_rects(); }

// Moves the list by exactly one row per wheel event, whatever the size of the delta; a negative
// delta scrolls forward. The range is 0 to groups minus visible rows, so 12 groups in 5 rows allow
// 0 to 7.
void LauncherDispatcher::scroll_group_list(std::int32_t delta) {
    const DeviceSidebarLayout sidebar = layout_device_sidebar(window_);
    const auto groups = static_cast<std::int32_t>(window_.devices.workspace.groups.size());
    const std::int32_t rows = std::max(1, sidebar.custom_groups.height / group_row_height_px);
    const std::int32_t most = std::max(0, groups - rows);
    const std::int32_t step = delta < 0 ? 1 : -1;
    window_.group_scroll = std::clamp(window_.group_scroll + step, 0, most);
    // The group rows move, so an open rename edit would no longer sit over its row.
    cancel_group_name_edit(canvas_);
    canvas_.update();
}

// A vertical wheel over the visible group list scrolls that list. Otherwise the wheel goes to the
// wall first. Only if no tile takes it does a vertical wheel over the tiles or the scrollbar
// scroll the wall, at one row per 120 units and at least one row; a delta of -240 moves two rows
// down.
void LauncherDispatcher::on_wheel(QWheelEvent& event) {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    const QPoint at = event.position().toPoint();
    const std::int32_t vertical = event.angleDelta().y();
    // X11 reports a wheel tilted right as a negative x; the wall's convention is positive right.
    const std::int32_t horizontal = -event.angleDelta().x();
    const bool is_vertical = vertical != 0;
    if (is_vertical && !window_.sidebar_collapsed && !window_.settings_panel_open &&
        layout_device_sidebar(window_).custom_groups.contains(at.x(), at.y())) {
        scroll_group_list(vertical);
        return;
    }
    WallPointerEvent input;
    input.type = is_vertical ? client::ViewerInputEventType::wheel
                             : client::ViewerInputEventType::horizontal_wheel;
    input.modifiers =
        client::keyboard_modifier_bits(event.modifiers()) | (held_buttons(event.buttons()) << 3);
    input.timestamp_ms = now_ms(static_cast<std::uint64_t>(event.timestamp()));
    input.x = at.x();
    input.y = at.y();
    input.wheel_delta = is_vertical ? vertical : horizontal;
    if (commands_.pointer_event(input)) {
        return;
    }
    // Horizontal wheels, the open panel and a wall that already fits in view end here.
    if (!is_vertical || window_.settings_panel_open ||
        window_.devices.scroll_visible >= window_.devices.scroll_total) {
        return;
    }
    if (!screen_wall_tiles_rect(window_).contains(at.x(), at.y()) &&
        !wall_scrollbar_rect(window_).contains(at.x(), at.y())) {
        return;
    }
    const std::int32_t rows = std::max(1, std::abs(vertical) / 120);
    const std::int32_t target = window_.devices.scroll_position + (vertical > 0 ? -rows : rows);
    try {
        commands_.scroll_wall_to(target);
    } catch (const std::exception& error) {
        status_failure(u"画面墙滚动失败 / Screen wall scrolling failed: ", error);
    }
}

// Ctrl+V with local files on the clipboard sends them to target -1 and takes the key.
// paste_in_progress is set on the first press and cleared on the V release, so repeats and the
// release also stay away from the tile. Other keys are mapped to the wall's key codes, and an
// unmapped key is not taken.
bool LauncherDispatcher::on_key(QKeyEvent& event, bool down) {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return false;
    }
    const bool is_v = event.key() == Qt::Key_V;
    if (down && is_v && event.modifiers().testFlag(Qt::ControlModifier)) {
        const std::vector<std::filesystem::path> files =
            local_file_paths(QApplication::clipboard()->mimeData());
        if (!files.empty()) {
            // Held down, the key repeats; the files go once per press.
            if (!event.isAutoRepeat() && !window_.wall.paste_in_progress) {
                window_.wall.paste_in_progress = true;
                guarded_command([&] { commands_.send_files_to_wall(-1, files); });
            }
            return true;
        }
    }
    if (!down && is_v && window_.wall.paste_in_progress) {
        if (!event.isAutoRepeat()) {
            window_.wall.paste_in_progress = false;
        }
        return true;
    }
    const std::optional<client::ViewerKey> key =
        client::map_qt_key(event.key(), event.modifiers(), event.nativeScanCode());
    if (!key) {
        return false;
    }
    WallKeyEvent input;
    input.down = down;
    input.vk = key->vk;
    input.scan = key->scan;
    input.extended = key->extended;
    input.auto_repeat = event.isAutoRepeat();
    input.modifiers = client::keyboard_modifier_bits(event.modifiers());
    input.timestamp_ms = now_ms(static_cast<std::uint64_t>(event.timestamp()));
    return commands_.key_event(input);
}

void LauncherDispatcher::on_drag_enter(QDragEnterEvent& event) {
    // The drag is accepted only when it carries at least one local file.
    if (is_control_build(window_.context.flavor) && !local_file_paths(event.mimeData()).empty()) {
        event.acceptProposedAction();
    }
}

void LauncherDispatcher::on_drop(QDropEvent& event) {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    const std::vector<std::filesystem::path> files = local_file_paths(event.mimeData());
    if (files.empty()) {
        return;
    }
    // The drop is accepted before the tile test, so a drop off every tile still counts as accepted
    // and only shows the hint.
    event.acceptProposedAction();
    const QPoint at = event.position().toPoint();
    call_update_hit_rects();
    const std::int32_t cell =
        canvas_.rect().contains(at) ? hit_test_slot_cell(window_, at.x(), at.y()) : -1;
    if (cell < 0) {
        set_status_text(
            window_,
            u"请将文件拖到需要接收的远程画面上 / Drop files directly onto a remote screen.");
        return;
    }
    guarded_command([&] { commands_.send_files_to_wall(cell, files); });
}

// Losing input drops any queued open, so a later release cannot run it, and ends the tile's input.
void LauncherDispatcher::on_input_lost() {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    commands_.clear_queued_viewer_open();
    commands_.end_tile_input();
}

}  // namespace brenmarlow::launcher
