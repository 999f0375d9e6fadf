#pragma once
// The launcher window's message dispatch: posted messages, the four timers, control commands,
// the window's creation and destruction work, and the pointer, wheel, key, drop and paste input
// that the canvas hands over, each routed to the command that owns it. No handler's exception
// leaves the dispatch: commands end in the operation error, periodic work on the status line.
// UI thread.

#include <QPoint>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

#include "launcher/ui/hit_test.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window/launcher_canvas.h"
#include "launcher/ui/window/launcher_seams.h"

class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace brenmarlow::launcher {

inline constexpr std::uint32_t search_delay_ms = 300;
inline constexpr std::uint32_t account_check_interval_ms = 60000;

class LauncherDispatcher {
  public:
    LauncherDispatcher(LauncherWindow& window, LauncherCanvas& canvas, LauncherCommands& commands,
                       LauncherDialogs& dialogs);

    // Ends the window (and so its event loop); set by the window that owns the dispatcher.
    std::function<void()> close_window;
    // Where popup menus open; the cursor position by default.
    std::function<QPoint()> cursor_position;
    // The time of input events in milliseconds (the event's own timestamp by default).
    std::function<std::uint64_t()> clock_ms;

    // Window creation work after the controls exist; false fails the creation.
    bool on_create();
    // The fixed order of shutdown; runs once.
    void on_destroy();

    void on_message(LauncherMessageEvent& event);
    void on_tile_notice(const TileNotice& notice);
    void on_timer(WindowTimer timer);
    void on_command(ControlId id, ControlNotification notification);
    void on_scroll_action(int action);
    void after_paint(const LayoutRect& painted);

    void on_mouse_press(QMouseEvent& event);
    void on_mouse_release(QMouseEvent& event);
    void on_mouse_double_click(QMouseEvent& event);
    void on_mouse_move(QMouseEvent& event);
    void on_wheel(QWheelEvent& event);
    bool on_key(QKeyEvent& event, bool down);  // true: taken
    void on_drag_enter(QDragEnterEvent& event);
    void on_drop(QDropEvent& event);
    // Focus, activation or the held button's grab was lost.
    void on_input_lost();
    void on_resize();

    // The command of the settings button and of a press outside the open panel.
    void set_settings_panel_open(bool open);
    void show_operation_error(const std::exception& error);
    LauncherCommands& commands() { return commands_; }
    LauncherDialogs& dialogs() { return dialogs_; }
    const ClickLimits& click_limits() const { return limits_; }
    bool destroyed() const { return destroyed_; }

  private:
    void run_command(ControlId id, ControlNotification notification);
    void load_window_files_for_create();
    void on_account_refresh(LauncherMessageEvent& event);
    void on_account_button();
    void on_save();
    void on_send_files();
    void on_sort_changed();
    void on_search_notification(ControlNotification notification);
    void on_browse(ControlId id);
    void toggle_sidebar();
    void status_failure(std::u16string_view prefix, const std::exception& error);
    // Runs a command; its exception ends in the operation error.
    void guarded_command(const std::function<void()>& run);
    std::uint64_t now_ms(std::uint64_t event_ms) const;
    void send_pointer(client::ViewerInputEventType type, std::int32_t button,
                      const QMouseEvent& event);
    void scroll_group_list(std::int32_t delta);
    void on_other_button_press(QMouseEvent& event, std::int32_t button);
    void run_double_click(std::int32_t x, std::int32_t y);
    void queue_open(std::int32_t slot, std::int32_t x, std::int32_t y, std::int32_t gesture);
    bool is_double_press(const QMouseEvent& event) const;
    void remember_press(const QMouseEvent& event);
    void call_update_hit_rects();

    LauncherWindow& window_;
    LauncherCanvas& canvas_;
    LauncherCommands& commands_;
    LauncherDialogs& dialogs_;
    ClickLimits limits_;
    bool destroyed_ = false;
    std::uint64_t last_press_ms_ = 0;
    QPoint last_press_point_;
    bool double_press_pending_ = false;
};

// Taken once per process: the Qt style's double-click time and distances with their minimums.
ClickLimits system_click_limits();

}  // namespace brenmarlow::launcher
