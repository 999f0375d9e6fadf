/*
 * Routes the launcher window's events to the commands and dialogs that own them. Creation loads
 * the saved titles and workspace, builds the controls and, when there is an account session,
 * starts the account timer and a first device refresh. Destruction runs a fixed teardown once and
 * sets a flag that stops the message, timer, command and tile-notice handlers from then on. Posted
 * messages, timers and control notifications are switched on their ids. Each command runs in
 * guarded_command or a local try, so its exception ends either in the operation error or on the
 * status line with a bilingual prefix.
 */
#include "launcher/ui/window/launcher_dispatch.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QWidget>
#include <filesystem>
#include <stdexcept>

#include "account/account_session.h"
#include "launcher/build_flavor.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/tile_notifications.h"
#include "launcher/ui/window/inline_edits.h"
#include "launcher/ui/window/launcher_controls.h"
#include "launcher/ui/window/launcher_menus.h"
#include "launcher/ui/window_files.h"

namespace brenmarlow::launcher {
namespace {

// Builds status text as the prefix followed by the exception's message; for example, the prefix
// "...failed: " and the message "timeout" give "...failed: timeout".
std::u16string with_exception(std::u16string_view prefix, const std::exception& error) {
    std::u16string text(prefix);
    text += exception_message(error);
    return text;
}

}  // namespace

// limits_ is read from the Qt style once, here. cursor_position defaults to the global cursor so
// popup menus open under the pointer, and the owner may replace it. close_window and clock_ms stay
// empty until the owner sets them, so by default now_ms uses event timestamps.
LauncherDispatcher::LauncherDispatcher(LauncherWindow& window, LauncherCanvas& canvas,
                                       LauncherCommands& commands, LauncherDialogs& dialogs)
    : window_(window),
      canvas_(canvas),
      commands_(commands),
      dialogs_(dialogs),
      limits_(system_click_limits()) {
    cursor_position = [] { return QCursor::pos(); };
}

// Forwards to the commands object, which decides how an operation error is shown.
void LauncherDispatcher::show_operation_error(const std::exception& error) {
    commands_.show_operation_error(error);
}

// Failures of periodic or background work go to the status line as prefix plus message, not
// through the operation error.
void LauncherDispatcher::status_failure(std::u16string_view prefix, const std::exception& error) {
    set_status_text(window_, with_exception(prefix, error));
}

// Only std::exception is caught; anything else thrown propagates to the caller.
void LauncherDispatcher::guarded_command(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        show_operation_error(error);
    }
}

// A failure to load the files is not fatal, but a failed account timer or a failed first refresh
// returns false and fails the window's creation.
bool LauncherDispatcher::on_create() {
    try {
        load_window_files_for_create();
    } catch (const std::exception& error) {
        // A damaged titles or workspace file leaves the defaults; the window still opens.
        set_status_text(window_, exception_message(error));
    }
    create_launcher_controls(canvas_, *this);
    // Only with an account session: the timer repeats the device refresh every
    // account_check_interval_ms (60 s), and the first refresh starts now rather than on the first
    // tick.
    if (window_.account_session != nullptr) {
        if (!canvas_.set_timer(WindowTimer::account_check, account_check_interval_ms)) {
            return false;
        }
        try {
            commands_.start_device_refresh();
        } catch (const std::exception&) {
            // Killed so that no account tick outlives the failed creation.
            canvas_.kill_timer(WindowTimer::account_check);
            return false;
        }
    }
    // Only the control product takes keyboard focus and file drops on the canvas; on_drag_enter
    // and on_drop check the flavor as well.
    if (is_control_build(window_.context.flavor)) {
        canvas_.setFocus();
        canvas_.setAcceptDrops(true);
    }
    return true;
}

// Titles load before the workspace; if the titles throw, the workspace load is skipped too, and
// on_create reports the error.
void LauncherDispatcher::load_window_files_for_create() {
    load_screen_wall_titles(window_.devices, window_.context);
    load_screen_wall_workspace(window_.devices, window_.context);
}

// The destroyed_ guard makes a second call do nothing. Posts are closed and the account timer
// killed before the refresh worker is joined, so neither can start refresh work once the worker is
// joined and its pending results are discarded. Inline edits are cancelled, not committed. The
// other timers stop before relay probes, tiles and owned processes are shut down.
void LauncherDispatcher::on_destroy() {
    if (destroyed_) {
        return;
    }
    // Set before any teardown step, so a handler reached during teardown already sees the window
    // as gone.
    destroyed_ = true;
    canvas_.close_posts();
    canvas_.kill_timer(WindowTimer::account_check);
    commands_.join_device_refresh_worker();
    commands_.discard_pending_refresh_results();
    canvas_.setAcceptDrops(false);
    cancel_screen_title_edit(canvas_);
    cancel_group_name_edit(canvas_);
    canvas_.kill_timer(WindowTimer::wall_refresh);
    canvas_.kill_timer(WindowTimer::agent_client_watchdog);
    canvas_.kill_timer(WindowTimer::search_delay);
    commands_.stop_relay_probes();
    commands_.stop_all_screen_wall_tiles();
    commands_.shutdown_owned_processes();
}

void LauncherDispatcher::on_tile_notice(const TileNotice& notice) {
    if (!destroyed_) {
        launcher::on_tile_notice(window_, notice);
    }
}

void LauncherDispatcher::on_message(LauncherMessageEvent& event) {
    if (destroyed_) {
        return;
    }
    // Restoring the wall connection is a control-product action; the sharing product ignores that
    // message.
    const bool control = is_control_build(window_.context.flavor);
    switch (event.message()) {
        case WindowMessage::start_agent_client:
            guarded_command([&] { commands_.start_agent_client(); });
            break;
        case WindowMessage::restore_wall:
            if (control) {
                guarded_command([&] { commands_.restore_wall_connection(); });
            }
            break;
        case WindowMessage::commit_title_edit:
            guarded_command([&] { commit_screen_title_edit(window_); });
            break;
        case WindowMessage::cancel_title_edit:
            cancel_screen_title_edit(canvas_);
            break;
        case WindowMessage::commit_group_edit:
            guarded_command([&] { commit_group_name_edit(window_); });
            break;
        case WindowMessage::cancel_group_edit:
            cancel_group_name_edit(canvas_);
            break;
        case WindowMessage::probe_results:
            // Probe results are dropped while the wall refresh is stopped or paused. The header
            // and the wall repaint only when apply_probe_results reports a change.
            if (!window_.wall.wall_refresh_running || window_.wall.wall_paused) {
                break;
            }
            try {
                if (commands_.apply_probe_results()) {
                    invalidate_wall_header(window_);
                    invalidate_screen_wall(window_);
                }
            } catch (const std::exception& error) {
                status_failure(u"画面墙刷新失败 / Screen wall refresh failed: ", error);
            }
            break;
        case WindowMessage::account_refresh:
            on_account_refresh(event);
            break;
        case WindowMessage::lan_startup_connect:
            // The startup LAN connect runs only outside account mode and only when both the server
            // and token-file fields are blank after trimming ASCII whitespace. A server text of "
            // " still counts as blank, while any entered value skips the connect.
            if (is_account_mode(window_) ||
                !trim_ascii_whitespace(wide_to_utf8(canvas_.text(ControlId::server_edit)))
                     .empty() ||
                !trim_ascii_whitespace(wide_to_utf8(canvas_.text(ControlId::token_file_edit)))
                     .empty()) {
                break;
            }
            guarded_command([&] {
                commands_.connect_screen_wall();
                set_status_text(window_, u"局域网转发服务已就绪 / LAN relay is ready.");
            });
            break;
    }
}

void LauncherDispatcher::on_account_refresh(LauncherMessageEvent& event) {
    // The result is owned here and freed on every path; one of another kind counts as none.
    std::unique_ptr<PostedPayload> payload = event.take_payload();
    // The payload is taken before this check, so in the sharing product it is still freed, unread.
    if (!is_control_build(window_.context.flavor)) {
        return;
    }
    std::unique_ptr<DeviceRefreshResult> result;
    // Ownership moves to the typed pointer only when the cast succeeds. release comes before reset
    // so the object is not owned, and freed, twice.
    if (auto* typed = dynamic_cast<DeviceRefreshResult*>(payload.get())) {
        payload.release();
        result.reset(typed);
    }
    // If the payload was of another kind, an empty result is passed on. The initial value is never
    // read when the call throws, because that path returns.
    DeviceRefreshOutcome outcome = DeviceRefreshOutcome::session_ended;
    try {
        outcome = handle_device_refresh_result(window_, std::move(result));
    } catch (const std::exception& error) {
        status_failure(u"画面墙刷新失败 / Screen wall refresh failed: ", error);
        return;
    }
    // applied repaints the whole window without erasing; session_ended closes the window only when
    // a closer is set; any other outcome does nothing here.
    if (outcome == DeviceRefreshOutcome::applied) {
        canvas_.invalidate(ControlId::window, false);
    } else if (outcome == DeviceRefreshOutcome::session_ended && close_window) {
        close_window();
    }
}

// Each tick's failure is caught and ends on the status line, so the repeating timers keep running
// and try again on their next tick.
void LauncherDispatcher::on_timer(WindowTimer timer) {
    if (destroyed_) {
        return;
    }
    switch (timer) {
        case WindowTimer::wall_refresh:
            try {
                commands_.wall_refresh_tick();
            } catch (const std::exception& error) {
                status_failure(u"画面墙刷新失败 / Screen wall refresh failed: ", error);
            }
            break;
        case WindowTimer::agent_client_watchdog:
            try {
                commands_.agent_client_watchdog_tick();
            } catch (const std::exception& error) {
                status_failure(u"共享服务监控失败 / Agent client watchdog failed: ", error);
            }
            break;
        case WindowTimer::search_delay:
            // Killed before the search runs, so the delay fires once per last text change even
            // when apply_search throws.
            canvas_.kill_timer(WindowTimer::search_delay);
            try {
                commands_.apply_search();
            } catch (const std::exception& error) {
                status_failure(u"画面墙搜索失败 / Screen wall search failed: ", error);
            }
            break;
        case WindowTimer::account_check:
            try {
                // Here a failed start leaves the timer running for the next try, unlike on_create,
                // where the same failure fails the window.
                commands_.start_device_refresh();
            } catch (const std::exception& error) {
                status_failure(u"账号状态检查启动失败 / Account check failed: ", error);
            }
            break;
    }
}

void LauncherDispatcher::on_command(ControlId id, ControlNotification notification) {
    if (destroyed_) {
        return;
    }
    guarded_command([&] { run_command(id, notification); });
}

// Two passes. The first switch takes the combos, edits, FPS steppers and browse buttons and
// returns for them whatever the notification was. Every other control reaches the second switch
// only on a click, so a focus_out on connect_button does nothing.
void LauncherDispatcher::run_command(ControlId id, ControlNotification notification) {
    const bool clicked = notification == ControlNotification::clicked;
    const bool changed = notification == ControlNotification::selection_changed;
    switch (id) {
        case ControlId::token_browse_button:
        case ControlId::secret_browse_button:
            if (clicked) {
                on_browse(id);
            }
            return;
        case ControlId::video_codec_combo:
        case ControlId::video_quality_combo:
            if (changed) {
                commands_.sync_live_video_policy();
            }
            return;
        case ControlId::capture_fps_edit:
            if (notification == ControlNotification::focus_out) {
                // A step button keeps the commit for its own click.
                QWidget* focus = QApplication::focusWidget();
                if (focus != nullptr && (focus == canvas_.control(ControlId::fps_down_button) ||
                                         focus == canvas_.control(ControlId::fps_up_button))) {
                    return;
                }
                // Leaving the edit for anything other than a stepper pushes the typed rate into
                // the live video policy.
                commands_.sync_live_video_policy();
            }
            return;
        case ControlId::fps_down_button:
        case ControlId::fps_up_button:
            if (clicked) {
                // Up steps the edit by +1 and down by -1, and the new rate is pushed at once.
                step_capture_fps(canvas_, ControlId::capture_fps_edit,
                                 id == ControlId::fps_up_button ? 1 : -1);
                commands_.sync_live_video_policy();
            }
            return;
        case ControlId::layout_combo:
            if (changed) {
                commands_.apply_wall_density();
            }
            return;
        case ControlId::sort_combo:
            if (changed) {
                on_sort_changed();
            }
            return;
        case ControlId::search_edit:
            on_search_notification(notification);
            return;
        case ControlId::group_edit:
            if (notification == ControlNotification::focus_out) {
                commit_group_name_edit(window_);
            }
            return;
        case ControlId::title_edit:
            if (notification == ControlNotification::focus_out) {
                commit_screen_title_edit(window_);
            }
            return;
        default:
            break;
    }
    if (!clicked) {
        return;
    }
    switch (id) {
        case ControlId::select_all_button:
            commands_.select_all_in_view();
            break;
        case ControlId::invert_selection_button:
            commands_.invert_selection_in_view();
            break;
        case ControlId::quick_actions_button:
            show_quick_actions_menu(*this, canvas_);
            break;
        case ControlId::new_group_button:
            commands_.create_device_group();
            break;
        case ControlId::rename_group_button:
            // Renames the group that is current in the workspace, found by its key.
            begin_group_name_edit(
                canvas_,
                find_group_index(window_.devices, window_.devices.workspace.current_group));
            break;
        case ControlId::delete_group_button:
            commands_.delete_device_group();
            break;
        case ControlId::settings_button:
            // Open inline edits are committed first so their text is kept before the console is
            // laid out again.
            commit_group_name_edit(window_);
            commit_screen_title_edit(window_);
            set_settings_panel_open(!window_.settings_panel_open);
            break;
        case ControlId::sidebar_button:
            toggle_sidebar();
            break;
        case ControlId::mode_single_button:
        case ControlId::mode_group_button:
        case ControlId::mode_view_button:
            // The three mode buttons map to input modes 0, 1 and 2, in the order single, group,
            // view.
            commands_.set_input_mode(id == ControlId::mode_single_button  ? 0
                                              : id == ControlId::mode_group_button ? 1
                                                                                   : 2);
            break;
        case ControlId::density_down_button:
        case ControlId::density_up_button:
            commands_.step_wall_density(id == ControlId::density_up_button ? 1 : -1);
            break;
        case ControlId::connect_button:
            commands_.toggle_screen_wall_connection();
            break;
        case ControlId::save_button:
            on_save();
            break;
        case ControlId::primary_action_button:
        case ControlId::viewer_action_button:
            // The viewer action runs main command 1; the primary action runs 0.
            commands_.run_main_command(id == ControlId::viewer_action_button ? 1 : 0);
            break;
        case ControlId::refresh_button:
            commands_.connect_screen_wall();
            break;
        case ControlId::agent_setup_button:
            commands_.generate_agent_setup();
            break;
        case ControlId::send_files_button:
            on_send_files();
            break;
        case ControlId::account_button:
            on_account_button();
            break;
        default:
            break;
    }
}

// Choosing a secret file sets encryption to required. Choosing a token file also looks for
// transport.secret in the token's directory: if it is a regular file it fills the secret and sets
// required; otherwise the secret is cleared and encryption set to disabled.
void LauncherDispatcher::on_browse(ControlId id) {
    const std::filesystem::path chosen = dialogs_.choose_file();
    if (chosen.empty()) {
        return;  // a cancelled dialog changes nothing
    }
    const std::u16string path = utf8_to_wide(chosen.string());
    if (id == ControlId::secret_browse_button) {
        canvas_.set_text(ControlId::transport_secret_edit, path);
        select_combo_text(canvas_, ControlId::transport_encryption_combo, u"required");
        return;
    }
    canvas_.set_text(ControlId::token_file_edit, path);
    const std::filesystem::path secret = chosen.parent_path() / "transport.secret";
    // The error_code overload keeps a filesystem failure from throwing; such a failure counts as
    // no secret file.
    std::error_code error;
    if (std::filesystem::is_regular_file(secret, error)) {
        canvas_.set_text(ControlId::transport_secret_edit, utf8_to_wide(secret.string()));
        select_combo_text(canvas_, ControlId::transport_encryption_combo, u"required");
    } else {
        canvas_.set_text(ControlId::transport_secret_edit, u"");
        select_combo_text(canvas_, ControlId::transport_encryption_combo, u"disabled");
    }
}

// Entering or leaving a checked-filter mode ends tile input and clears the focused slot. Any sort
// change resets paging and scrolling to the start, saves the workspace and refreshes the wall.
void LauncherDispatcher::on_sort_changed() {
    const ScreenWallSortMode mode = selected_sort_mode(canvas_, ControlId::sort_combo);
    if (is_checked_filter_mode(window_.devices.workspace.sort_mode) ||
        is_checked_filter_mode(mode)) {
        commands_.end_tile_input();
        window_.wall.focused_slot = -1;
    }
    window_.devices.workspace.sort_mode = mode;
    window_.devices.page_number = 1;
    window_.devices.first_visible_index = 0;
    window_.devices.scroll_position = 0;
    save_screen_wall_workspace(window_.devices, window_.context);
    commands_.refresh_wall_now();
    set_status_text(window_, u"设备显示已更新 / Device view updated.");
    invalidate_screen_wall(window_);
}

// While search_placeholder is set, the edit is hidden and the canvas repaints in its place. Focus
// in shows the edit, and focus out with empty text hides it again.
void LauncherDispatcher::on_search_notification(ControlNotification notification) {
    auto* edit = qobject_cast<QLineEdit*>(canvas_.control(ControlId::search_edit));
    if (edit == nullptr) {
        return;
    }
    switch (notification) {
        case ControlNotification::focus_in:
            if (window_.devices.search_placeholder) {
                window_.devices.search_placeholder = false;
                edit->show();
                canvas_.update();
            }
            break;
        case ControlNotification::focus_out:
            if (edit->text().isEmpty()) {
                window_.devices.search_placeholder = true;
                edit->hide();
                canvas_.update();
            }
            break;
        case ControlNotification::text_changed:
            // Only non-empty text clears the flag. An emptied field keeps the cleared flag, so
            // clearing the text while focused still schedules a search.
            if (!edit->text().isEmpty()) {
                window_.devices.search_placeholder = false;
            }
            if (!window_.devices.search_placeholder) {
                // Restarted by every change, so quick typing runs one search.
                canvas_.set_timer(WindowTimer::search_delay, search_delay_ms);
            }
            break;
        default:
            break;
    }
}

// Group row hit rects are cleared because the sidebar's geometry changes; on_resize lays the
// console out again and adapts the wall grid.
void LauncherDispatcher::toggle_sidebar() {
    window_.sidebar_collapsed = !window_.sidebar_collapsed;
    window_.group_row_hits.clear();
    on_resize();
    set_status_text(window_, window_.sidebar_collapsed
                                 ? u"设备分组栏已收起 / Device group sidebar collapsed."
                                 : u"设备分组栏已展开 / Device group sidebar expanded.");
    canvas_.setFocus();
}

// The FPS edit is read and written back first, so the edit holds the value read_capture_fps
// accepts. In the control product with the panel open and no account, saving connects the wall;
// otherwise the client config and profile are saved. The control product then closes the panel.
void LauncherDispatcher::on_save() {
    write_capture_fps(canvas_, ControlId::capture_fps_edit,
                      read_capture_fps(canvas_, ControlId::capture_fps_edit));
    const bool control = is_control_build(window_.context.flavor);
    if (control && window_.settings_panel_open && !is_account_mode(window_)) {
        commands_.connect_screen_wall();
    } else {
        save_client_config_and_profile(window_);
    }
    if (control) {
        set_settings_panel_open(false);
        canvas_.setFocus();
    }
}

void LauncherDispatcher::on_send_files() {
    // Needs a focused slot or at least one checked device. All chosen files go to the focused
    // slot, which is -1 when only checked devices exist; the field shows only the first path.
    if (window_.wall.focused_slot < 0 && window_.devices.checked_devices.empty()) {
        set_status_text(window_,
                        u"请先单击选择一个远程画面 / Select a remote screen before sending files.");
        return;
    }
    const std::vector<std::filesystem::path> files = dialogs_.choose_files();
    if (files.empty()) {
        set_status_text(window_, u"未选择文件 / No file selected.");
        return;
    }
    canvas_.set_text(ControlId::send_file_edit, utf8_to_wide(files.front().string()));
    commands_.send_files_to_wall(window_.wall.focused_slot, files);
}

// Only in account mode. The timer is stopped and the refresh worker joined and drained before the
// session is used, so no refresh runs while the account window is open. A signed-out session just
// closes the window. Result 0 resumes the snapshot, timer, refresh and layout. Any other result
// stops probes, tiles and owned processes and closes, and only 1 also logs out. An exception
// restarts the timer and is rethrown to the guarded command.
void LauncherDispatcher::on_account_button() {
    if (!is_account_mode(window_)) {
        return;
    }
    canvas_.kill_timer(WindowTimer::account_check);
    try {
        commands_.join_device_refresh_worker();
        commands_.discard_pending_refresh_results();
        if (!window_.account_session->is_signed_in()) {
            window_.logged_out = true;
            if (close_window) {
                close_window();
            }
            return;
        }
        const int result = dialogs_.account_window(*window_.account_session);
        if (result == 0) {
            window_.account_snapshot = window_.account_session->snapshot();
            if (!canvas_.set_timer(WindowTimer::account_check, account_check_interval_ms)) {
                // The throw reaches the catch below, which tries the timer once more before the
                // error is shown.
                throw std::runtime_error("Could not restart the account session timer.");
            }
            commands_.start_device_refresh();
            relayout_console_controls(canvas_, *this);
            canvas_.update();
            return;
        }
        commands_.stop_relay_probes();
        commands_.stop_all_screen_wall_tiles();
        commands_.shutdown_owned_processes();
        if (result == 1) {
            window_.account_session->logout();
        }
        window_.logged_out = true;
        if (close_window) {
            close_window();
        }
    } catch (...) {
        canvas_.set_timer(WindowTimer::account_check, account_check_interval_ms);
        throw;
    }
}

// Only the control product scrolls. Steps move one position, pages move scroll_visible positions
// (at least 1), and the ends go to 0 or page_count - 1. The target is not clamped here: position 4
// with scroll_visible 3 gives 1 on page up, and from 1 gives -2.
void LauncherDispatcher::on_scroll_action(int action) {
    if (!is_control_build(window_.context.flavor)) {
        return;
    }
    std::int32_t position = window_.devices.scroll_position;
    const std::int32_t page = std::max(1, window_.devices.scroll_visible);
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub:
            position -= 1;
            break;
        case QAbstractSlider::SliderSingleStepAdd:
            position += 1;
            break;
        case QAbstractSlider::SliderPageStepSub:
            position -= page;
            break;
        case QAbstractSlider::SliderPageStepAdd:
            position += page;
            break;
        case QAbstractSlider::SliderToMinimum:
            position = 0;
            break;
        case QAbstractSlider::SliderToMaximum:
            position = std::max(0, window_.devices.page_count - 1);
            break;
        case QAbstractSlider::SliderMove: {
            // Tracking is off: the move lands once, where the thumb was released.
            auto* bar = qobject_cast<QAbstractSlider*>(canvas_.control(ControlId::wall_scrollbar));
            if (bar == nullptr || bar->isSliderDown()) {
                return;
            }
            position = bar->sliderPosition();
            break;
        }
        // Any other slider action leaves the wall where it is.
        default:
            return;
    }
    try {
        commands_.scroll_wall_to(position);
    } catch (const std::exception& error) {
        status_failure(u"画面墙滚动失败 / Screen wall scrolling failed: ", error);
    }
}

void LauncherDispatcher::after_paint(const LayoutRect& painted) {
    // Notifications whose area was just painted are marked as shown.
    acknowledge_frame_notifications(window_, painted);
    acknowledge_status_notifications(window_, painted);
}

// Inline edits are committed before the layout changes. If the wall refresh is off or the grid is
// unchanged, the new grid is only stored. Otherwise the scroll row is taken from the first visible
// index, so that device's row comes to the top: first index 10 with 4 columns gives row 2 and page
// 3. The wall then refreshes.
void LauncherDispatcher::on_resize() {
    if (!is_control_build(window_.context.flavor) || destroyed_) {
        return;
    }
    guarded_command([&] {
        commit_group_name_edit(window_);
        commit_screen_title_edit(window_);
    });
    relayout_console_controls(canvas_, *this);
    const ScreenWallLayout layout = compute_wall_layout(window_, screen_wall_slot_count);
    const bool unchanged = layout.tiles_per_page == window_.devices.tiles_per_page &&
                           layout.columns == window_.devices.grid_columns &&
                           layout.rows == window_.devices.grid_rows;
    if (!window_.wall.wall_refresh_running || unchanged) {
        window_.devices.tiles_per_page = layout.tiles_per_page;
        window_.devices.grid_columns = layout.columns;
        window_.devices.grid_rows = layout.rows;
    } else {
        window_.devices.scroll_position = static_cast<std::int32_t>(
            window_.devices.first_visible_index /
            static_cast<std::uint64_t>(std::max<std::int32_t>(1, layout.columns)));
        window_.devices.page_number = window_.devices.scroll_position + 1;
        try {
            commands_.refresh_wall_now();
        } catch (const std::exception& error) {
            status_failure(u"画面墙自适应失败 / Screen wall resize failed: ", error);
        }
    }
    canvas_.update();
}

// Does nothing when the panel is already in that state. A hide pass first hides every console
// control and repaints; the real layout then shows the set for the new state, so no control of the
// old state lingers.
void LauncherDispatcher::set_settings_panel_open(bool open) {
    if (window_.settings_panel_open == open) {
        return;
    }
    window_.settings_panel_open = open;
    layout_console_controls(canvas_, *this, true);
    canvas_.update();
    relayout_console_controls(canvas_, *this);
    canvas_.update();
}

}  // namespace brenmarlow::launcher
