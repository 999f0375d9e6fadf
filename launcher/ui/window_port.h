#pragma once
// The narrow interface through which the window-free launcher code reaches the window: child
// controls by id, the client size, repaints and posted messages. The Qt window implements it; tests
// use `FakeWindowPort`.
//
// Threads: every call but `post` belongs to the UI thread. `post` may be called from any thread
// and returns false once the window is gone, so a worker can stop notifying.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/layout_rect.h"
#include "launcher/wall/tile_notice.h"

namespace brenmarlow::launcher {

// The window's child controls; ids keep the numbers that the window's own tables use.
enum class ControlId : std::int32_t {
    window = 0,  // the main window itself (repaint, focus)
    config_path_edit = 1001,
    server_edit = 1003,
    token_file_edit = 1004,
    token_browse_button = 1005,
    transport_encryption_combo = 1006,
    transport_secret_edit = 1007,
    secret_browse_button = 1008,
    device_id_edit = 1009,
    device_token_edit = 1010,
    target_id_edit = 1012,
    allowed_viewers_edit = 1013,
    input_grantees_edit = 1014,
    disable_input_checkbox = 1015,
    capture_backend_combo = 1016,
    video_codec_combo = 1017,
    capture_fps_edit = 1018,
    video_quality_combo = 1019,
    layout_combo = 1020,
    sort_combo = 1021,
    search_edit = 1022,
    select_all_button = 1023,
    invert_selection_button = 1024,
    quick_actions_button = 1025,
    new_group_button = 1026,
    rename_group_button = 1027,
    delete_group_button = 1028,
    group_edit = 1029,
    settings_button = 1030,
    sidebar_button = 1031,
    mode_single_button = 1032,
    mode_view_button = 1033,
    density_down_button = 1034,
    density_up_button = 1035,
    connect_button = 1036,
    wall_scrollbar = 1037,
    receive_dir_edit = 1038,
    send_file_edit = 1039,
    save_button = 1041,
    primary_action_button = 1042,
    viewer_action_button = 1043,  // the generic launcher's second main button
    refresh_button = 1044,
    agent_setup_button = 1045,
    mode_group_button = 1046,
    send_files_button = 1047,
    title_edit = 1048,
    status_label = 1049,
    account_button = 1050,
    fps_down_button = 1051,
    fps_up_button = 1052,
};

// Messages that background threads and the window post to the window.
// The wall tiles' notices travel as typed `TileNotice`s instead (`post_tile_notice`).
enum class WindowMessage : std::uint32_t {
    start_agent_client = 0x8015,
    restore_wall = 0x8016,
    commit_title_edit = 0x8017,
    cancel_title_edit = 0x8018,
    probe_results = 0x8019,
    commit_group_edit = 0x801A,
    cancel_group_edit = 0x801B,
    account_refresh = 0x801D,
    lan_startup_connect = 0x801E,
};

struct ScrollBarState {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t page = 1;
    std::int32_t position = 0;
    bool arrows_enabled = false;
    friend bool operator==(const ScrollBarState&, const ScrollBarState&) = default;
};

// The window's timers; ids keep the numbers of the window's own tables.
enum class WindowTimer : std::int32_t {
    wall_refresh = 41,
    agent_client_watchdog = 42,
    search_delay = 43,
    account_check = 44,
};

enum class MessageBoxIcon : std::int32_t { error = 0, warning = 1, information = 2, question = 3 };
// yes_no boxes default to No.
enum class MessageBoxButtons : std::int32_t { ok = 0, yes_no = 1 };
enum class MessageBoxAnswer : std::int32_t { ok = 0, yes = 1, no = 2 };

// What a posted message may own: freed with the message, also when the message is dropped unread.
class PostedPayload {
  public:
    virtual ~PostedPayload() = default;
};

class WindowPort : public TileNoticeSink {
  public:
    virtual ~WindowPort() = default;

    // The main window's client area; none while no window exists.
    virtual std::optional<LayoutRect> client_rect() const = 0;

    // False for a control that was never made or was destroyed (an inline edit that is closed).
    virtual bool has_control(ControlId id) const = 0;
    virtual std::u16string text(ControlId id) const = 0;
    virtual void set_text(ControlId id, std::u16string_view text) = 0;
    virtual void show(ControlId id, bool visible) = 0;
    virtual void move(ControlId id, const LayoutRect& rect) = 0;
    virtual bool is_enabled(ControlId id) const = 0;
    virtual void enable(ControlId id, bool enabled) = 0;
    virtual bool is_checked(ControlId id) const = 0;
    virtual void set_checked(ControlId id, bool checked) = 0;
    virtual void destroy(ControlId id) = 0;

    // Combo boxes: items carry an integer item data; indexes are list positions.
    virtual bool is_combo_box(ControlId id) const = 0;
    // The new item's index, or -1 when it could not be added.
    virtual std::int32_t add_combo_item(ControlId id, std::u16string_view text) = 0;
    virtual void set_combo_item_data(ControlId id, std::int32_t index, std::int64_t data) = 0;
    virtual std::int32_t combo_count(ControlId id) const = 0;
    // None when the index is outside the list.
    virtual std::optional<std::int64_t> combo_item_data(ControlId id, std::int32_t index) const = 0;
    virtual std::u16string combo_item_text(ControlId id, std::int32_t index) const = 0;
    virtual std::int32_t combo_selection(ControlId id) const = 0;  // -1 none
    virtual void set_combo_selection(ControlId id, std::int32_t index) = 0;
    virtual void set_combo_dropped_width(ControlId id, std::int32_t width) = 0;

    virtual void set_scroll_bar(ControlId id, const ScrollBarState& state) = 0;

    // Repaints a control, or with `ControlId::window` the whole client area.
    virtual void invalidate(ControlId id, bool erase) = 0;
    virtual void invalidate_rect(const LayoutRect& rect, bool erase) = 0;

    // Any thread. False once the window is gone.
    virtual bool post(WindowMessage message) = 0;

    // The window's timers, boxes, mouse capture and owned messages. The defaults stand for a
    // window without them (a timer cannot be set, a box answers No or OK, an owned post is
    // refused and its payload freed); the real window overrides every one.

    // Timers (UI thread). Setting a running timer restarts it with the new interval; false when
    // the timer could not be set.
    virtual bool set_timer(WindowTimer, std::uint32_t /*interval_ms*/) { return false; }
    virtual void kill_timer(WindowTimer) {}

    // A modal box owned by the window (UI thread).
    virtual MessageBoxAnswer message_box(std::u16string_view /*text*/,
                                         std::u16string_view /*caption*/, MessageBoxIcon,
                                         MessageBoxButtons buttons) {
        return buttons == MessageBoxButtons::yes_no ? MessageBoxAnswer::no : MessageBoxAnswer::ok;
    }

    // Mouse capture of the main window (UI thread).
    virtual bool has_mouse_capture() const { return false; }
    virtual void capture_mouse() {}
    virtual void release_mouse() {}

    // Paints what is invalid now, before a blocking step (UI thread).
    virtual void update_now() {}

    // Any thread: posts a message that owns `payload`. False once the window is gone; the payload
    // is then freed here.
    virtual bool post_owned(WindowMessage, std::unique_ptr<PostedPayload>) { return false; }
    // UI thread: drops every queued message of this kind unread, freeing what they own.
    virtual void discard_posted(WindowMessage) {}

    // Wall commands: the window-side steps of the group commands (UI thread). The defaults stand
    // for a window without console controls or inline edits; the real window overrides them.
    // Lays the console controls out again (the group buttons follow the current group).
    virtual void relayout_console_controls() {}
    // Opens the inline name edit over a group's sidebar row, pre-filled and focused.
    virtual void begin_group_name_edit(std::int32_t /*group_index*/) {}
    // Closes an open group name edit without saving it.
    virtual void cancel_group_name_edit() {}
    // Gives the keyboard focus to the main window (UI thread), so keys reach the wall.
    virtual void focus_main_window() {}
};

// Enables or disables a control that exists, repainting it only when its state changes.
inline void set_button_enabled(WindowPort* port, ControlId id, bool enabled) {
    if (port == nullptr || !port->has_control(id) || port->is_enabled(id) == enabled) {
        return;
    }
    port->enable(id, enabled);
    port->invalidate(id, true);
}

// Writes the status line when there is a window.
inline void set_status_text(WindowPort* port, std::u16string_view text) {
    if (port != nullptr) {
        port->set_text(ControlId::status_label, text);
    }
}

}  // namespace brenmarlow::launcher
