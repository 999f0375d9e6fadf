/*
 * Creates, places and shows the launcher's child controls on a canvas, either as the console
 * layout (control builds) or as the sharing home page. Each place_* helper goes through the
 * canvas's create_* call, which returns the existing control on a later call, so the layout
 * functions can run again on every relayout; fillers and one-time setup run only when has_control
 * was false before creation. Settings a page does not show are still made, parked off-screen and
 * hidden, so their values stay readable by id. The FPS edit gets an event filter that turns Enter,
 * the arrow keys and the wheel into steps reported to the dispatcher.
 */
#include "launcher/ui/window/launcher_controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <string>

#include "account/account_session.h"
#include "launcher/build_flavor.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/window/launcher_dispatch.h"
#include "launcher/ui/window_geometry.h"
#include "launcher/viewer_identities.h"

namespace brenmarlow::launcher {
namespace {

// Parking spot for controls that only hold a value: far outside the client area, and make_hidden
// also hides them.
constexpr LayoutRect off_screen{-5000, -5000, 120, 24};
// Height forced onto single-line edits and combos, whatever height the given rect has.
constexpr std::int32_t edit_height = 24;
// Two characters cap a typed frame rate at 99.
constexpr int fps_max_length = 2;
constexpr int search_max_length = 120;

// The length is passed, so the view need not end in a null.
QString q(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString q_path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Skips null widgets and fonts already in place, so repeated layout passes leave unchanged
// controls alone.
void set_font(QWidget* widget, const QFont& font) {
    if (widget != nullptr && widget->font() != font) {
        widget->setFont(font);
    }
}

// The FPS edit's keys and wheel: every committed step reads to the window like leaving the field.
class FpsEditFilter final : public QObject {
  public:
    // Parented to the edit, so the filter is deleted with it; the canvas and dispatcher it refers
    // to must outlive that edit.
    FpsEditFilter(LauncherCanvas& canvas, LauncherDispatcher& dispatcher, QObject* parent)
        : QObject(parent), canvas_(canvas), dispatcher_(dispatcher) {}

  protected:
    // Focus-out only normalises and lets the event through, so the edit still loses focus
    // normally; Enter, Up and Down are swallowed so the line edit never sees them, and each
    // commits once.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::FocusOut:
                normalise();
                break;
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                    normalise();
                    commit();
                    return true;
                }
                if (key == Qt::Key_Up || key == Qt::Key_Down) {
                    step_capture_fps(canvas_, ControlId::capture_fps_edit,
                                     key == Qt::Key_Up ? 1 : -1);
                    commit();
                    return true;
                }
                break;
            }
            // The wheel event is consumed even with zero vertical delta, such as a purely
            // horizontal scroll, so it never reaches the widgets behind the edit.
            case QEvent::Wheel: {
                const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
                if (delta != 0) {
                    step_capture_fps(canvas_, ControlId::capture_fps_edit, delta > 0 ? 1 : -1);
                    commit();
                }
                return true;  // one step per wheel event, whatever its size
            }
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    // Reads the value and writes it back, so whatever read_capture_fps makes of the typed text
    // replaces that text.
    void normalise() {
        write_capture_fps(canvas_, ControlId::capture_fps_edit,
                          read_capture_fps(canvas_, ControlId::capture_fps_edit));
    }
    // Reports a focus_out, the same notification leaving the field gives, so each Enter or step
    // reaches the dispatcher as a finished edit.
    void commit() {
        dispatcher_.on_command(ControlId::capture_fps_edit, ControlNotification::focus_out);
    }

    LauncherCanvas& canvas_;
    LauncherDispatcher& dispatcher_;
};

// Creates the edit on first use or reuses it, then moves it with its height forced to edit_height
// and gives it the body font.
QLineEdit* place_edit(LauncherCanvas& canvas, ControlId id, const QString& text,
                      const LayoutRect& at) {
    QLineEdit* edit = canvas.create_edit(id, text);
    canvas.move(id, {at.x, at.y, at.width, edit_height});
    set_font(edit, canvas.fonts().body);
    return edit;
}

// The text is set again when it differs because the button may exist from an earlier pass, and
// labels such as the connect button's change between passes.
QAbstractButton* place_button(LauncherCanvas& canvas, ControlId id, const QString& text,
                              const LayoutRect& at, const QFont& font) {
    QAbstractButton* button = canvas.create_button(id, text);
    if (button->text() != text) {
        button->setText(text);
    }
    canvas.move(id, at);
    set_font(button, font);
    return button;
}

using ComboFiller = void (*)(WindowPort&, ControlId);

QComboBox* place_combo(LauncherCanvas& canvas, ControlId id, const LayoutRect& at,
                       ComboFiller filler) {
    // Taken before create_combo, so the filler runs only on the pass that makes the combo and
    // items are never added twice.
    const bool made = !canvas.has_control(id);
    QComboBox* combo = canvas.create_combo(id);
    if (made && filler != nullptr) {
        filler(canvas, id);
    }
    // The height of a drop-down list is its own; the given one counts the dropped list.
    canvas.move(id, {at.x, at.y, at.width, edit_height});
    set_font(combo, canvas.fonts().body);
    return combo;
}

// Item data is the item's index: disabled 0, optional 1, required 2; the first is selected.
void fill_transport_encryption_combo(WindowPort& port, ControlId id) {
    std::int64_t data = 0;
    for (const char16_t* text : {u"disabled", u"optional", u"required"}) {
        add_combo_item(port, id, text, data++);
    }
    port.set_combo_selection(id, 0);
}

// Same scheme: data 0 to 3 in list order, auto selected.
void fill_capture_backend_combo(WindowPort& port, ControlId id) {
    std::int64_t data = 0;
    for (const char16_t* text : {u"auto", u"desktop-duplication", u"gdi", u"dxgi"}) {
        add_combo_item(port, id, text, data++);
    }
    port.set_combo_selection(id, 0);
}

// The control keeps its value while parked, so it can still be read by id.
void make_hidden(LauncherCanvas& canvas, ControlId id, QWidget* widget) {
    (void)widget;
    canvas.move(id, off_screen);
    canvas.show(id, false);
}

// Here search_placeholder is only ever switched on, when the edit is empty and unfocused; while it
// is set the edit stays hidden even with the sidebar shown.
void place_search_box(LauncherCanvas& canvas, LauncherWindow& window, const LayoutRect& at,
                      bool sidebar) {
    QLineEdit* search = place_edit(canvas, ControlId::search_edit, QString(), at);
    search->setMaxLength(search_max_length);
    search->setPlaceholderText(q(search_cue_text));
    search->setTextMargins(8, 0, 8, 0);
    if (!window.devices.search_placeholder && search->text().isEmpty() && !search->hasFocus()) {
        window.devices.search_placeholder = true;
    }
    canvas.show(ControlId::search_edit, sidebar && !window.devices.search_placeholder);
}

}  // namespace

// The filter is installed only when this call makes the edit, so placing it again on every
// relayout adds no second filter; 30 is only its starting text.
void place_fps_edit(LauncherCanvas& canvas, LauncherDispatcher& dispatcher, const LayoutRect& at) {
    const bool made = !canvas.has_control(ControlId::capture_fps_edit);
    QLineEdit* edit = place_edit(canvas, ControlId::capture_fps_edit, QStringLiteral("30"), at);
    if (made) {
        edit->setMaxLength(fps_max_length);
        edit->setAlignment(Qt::AlignCenter);
        edit->installEventFilter(new FpsEditFilter(canvas, dispatcher, edit));
    }
}

// Makes each settings control a page lacks, parked off-screen and hidden; controls the page
// already placed keep their spot and visibility, so this runs after the page's own controls.
void ensure_settings_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher) {
    LauncherWindow& window = canvas.window();
    // Control builds get a viewer device id and the input grantees edit; other builds get a host
    // device id and no grantees edit.
    const bool control = is_control_build(window.context.flavor);
    auto edit = [&](ControlId id, const QString& text) {
        if (!canvas.has_control(id)) {
            make_hidden(canvas, id, canvas.create_edit(id, text));
        }
    };
    auto combo = [&](ControlId id, ComboFiller filler) {
        if (!canvas.has_control(id)) {
            make_hidden(canvas, id, place_combo(canvas, id, off_screen, filler));
        }
    };
    edit(ControlId::config_path_edit, q_path(client_config_path(window.context)));
    combo(ControlId::transport_encryption_combo, fill_transport_encryption_combo);
    edit(ControlId::transport_secret_edit, QString());
    edit(ControlId::device_id_edit,
         QString::fromStdString(control ? default_viewer_device_id() : default_host_device_id()));
    edit(ControlId::device_token_edit, QString());
    edit(ControlId::target_id_edit, QStringLiteral("host-001"));
    edit(ControlId::allowed_viewers_edit, q(default_allowed_viewers()));
    if (control) {
        edit(ControlId::input_grantees_edit, q(default_allowed_viewers()));
    }
    if (!canvas.has_control(ControlId::disable_input_checkbox)) {
        make_hidden(canvas, ControlId::disable_input_checkbox,
                    canvas.create_check_box(ControlId::disable_input_checkbox));
    }
    combo(ControlId::capture_backend_combo, fill_capture_backend_combo);
    combo(ControlId::video_codec_combo, fill_codec_combo);
    // Made through place_fps_edit so it gets its key filter even when first created here
    // off-screen.
    if (!canvas.has_control(ControlId::capture_fps_edit)) {
        place_fps_edit(canvas, dispatcher, off_screen);
        canvas.show(ControlId::capture_fps_edit, false);
    }
    combo(ControlId::video_quality_combo, fill_quality_combo);
    edit(ControlId::receive_dir_edit, q_path(receive_directory(window.context)));
    edit(ControlId::send_file_edit, QString());
    // The control product keeps these off-screen: it never shows them, yet saves them.
    if (control) {
        for (ControlId id : {ControlId::config_path_edit, ControlId::device_id_edit,
                             ControlId::device_token_edit, ControlId::target_id_edit,
                             ControlId::allowed_viewers_edit, ControlId::input_grantees_edit,
                             ControlId::disable_input_checkbox, ControlId::capture_backend_combo,
                             ControlId::receive_dir_edit, ControlId::send_file_edit}) {
            canvas.show(id, false);
        }
    }
}

// Home page of non-control builds: four edit rows in the home steps, then the parked settings, the
// action buttons and the status label.
void create_sharing_home_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher) {
    LauncherWindow& window = canvas.window();
    const PaintFonts& fonts = canvas.fonts();
    struct Field {
        ControlId id;
        QString text;
        bool browse;
    };
    const Field fields[] = {
        {ControlId::device_id_edit, QString::fromStdString(default_host_device_id()), false},
        {ControlId::allowed_viewers_edit, QString::fromStdString(default_viewer_device_id()),
         false},
        {ControlId::server_edit, QString(), false},
        {ControlId::token_file_edit, QString(), true},
    };
    // Edits start 454 pixels into each step; only the token file row leaves room for a browse
    // button.
    for (std::int32_t row = 0; row < 4; ++row) {
        const Field& field = fields[row];
        const LayoutRect step = home_step_rect(row);
        // With step.width 900, the token row's edit spans 454 to 812 and its button starts at 820;
        // the other rows are 72 wider, ending at 884.
        const std::int32_t width = step.width - 542 + (field.browse ? 0 : 72);
        place_edit(canvas, field.id, field.text, {step.x + 454, step.y + 16, width, edit_height});
        if (field.browse) {
            place_button(canvas, ControlId::token_browse_button, QStringLiteral("..."),
                         {step.right() - 80, step.y + 16, 64, 24}, fonts.body);
        }
    }
    // One edit serves as both lists here: the console that may watch may also control.
    canvas.adopt_control(ControlId::input_grantees_edit,
                         canvas.control(ControlId::allowed_viewers_edit));
    // Runs after the four rows, so only the settings this page does not show are parked.
    ensure_settings_controls(canvas, dispatcher);
    // The save button follows the action buttons: at 322 after one, at 598 after two.
    std::int32_t save_x = 322;
    if (is_product_build(window.context.flavor)) {
        place_button(canvas, ControlId::primary_action_button,
                     q(primary_action_label(window.context.flavor)), {46, 530, 260, 32},
                     fonts.heading);
    } else {
        // The generic launcher shares nothing itself: its two buttons open the two products.
        place_button(canvas, ControlId::primary_action_button,
                     QStringLiteral("打开被控端 Agent / Open Controlled Agent"), {46, 530, 260, 32},
                     fonts.heading);
        place_button(canvas, ControlId::viewer_action_button,
                     QStringLiteral("打开Brenmarlow群控台 / Open Group Console"),
                     {322, 530, 260, 32}, fonts.heading);
        save_x = 598;
    }
    place_button(canvas, ControlId::save_button, QStringLiteral("保存设置 / Save settings"),
                 {save_x, 531, 156, 30}, fonts.body);
    QLabel* status =
        canvas.create_label(ControlId::status_label, QStringLiteral("已就绪 / Ready."));
    canvas.move(ControlId::status_label, {42, 602, 876, 20});
    set_font(status, fonts.body);
}

// Lays out the console for the current panel and sidebar state on every call; a hide_pass hides
// the page's controls while still making and placing them. Non-control builds get nothing.
void layout_console_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher,
                             bool hide_pass) {
    LauncherWindow& window = canvas.window();
    if (!is_control_build(window.context.flavor)) {
        return;
    }
    const PaintFonts& fonts = canvas.fonts();
    // main: settings panel closed; panel: panel open; sidebar: main with the sidebar expanded; a
    // hide_pass makes all three false.
    const bool main = !window.settings_panel_open && !hide_pass;
    const bool panel = window.settings_panel_open && !hide_pass;
    const bool sidebar = main && !window.sidebar_collapsed;
    const ConnectionSettingsLayout settings = layout_connection_settings_panel(window);
    const SelectionToolbarLayout toolbar =
        layout_selection_toolbar(screen_wall_area_rect(window), window.sidebar_collapsed);
    const DeviceSidebarLayout side = layout_device_sidebar(window);

    // Each helper places or reuses the control, then sets its visibility, so a later pass follows
    // state changes.
    auto button = [&](ControlId id, std::u16string_view text, const LayoutRect& at,
                      const QFont& font, bool shown) {
        place_button(canvas, id, q(text), at, font);
        canvas.show(id, shown);
    };
    auto edit = [&](ControlId id, const LayoutRect& at, bool shown) {
        place_edit(canvas, id, QString(), at);
        canvas.show(id, shown);
    };
    auto combo = [&](ControlId id, const LayoutRect& at, ComboFiller filler, bool shown) {
        place_combo(canvas, id, at, filler);
        canvas.show(id, shown);
    };

    button(ControlId::account_button, account_button_text(window), side.title, fonts.small,
           sidebar);
    edit(ControlId::server_edit, settings.server, panel);
    edit(ControlId::token_file_edit, settings.token_file, panel);
    button(ControlId::token_browse_button, u"...", settings.token_browse, fonts.body, panel);
    // Kept at its panel rect but hidden in every state, like the codec combo below.
    combo(ControlId::transport_encryption_combo, settings.transport_encryption,
          fill_transport_encryption_combo, false);
    edit(ControlId::transport_secret_edit, settings.transport_secret, panel);
    button(ControlId::secret_browse_button, u"...", settings.secret_browse, fonts.body, panel);
    combo(ControlId::video_codec_combo, settings.video_codec, fill_codec_combo, false);
    combo(ControlId::video_quality_combo, settings.video_quality, fill_quality_combo, panel);

    // Minus button at fps.x, edit from fps.x+36, plus at fps.x+42+fps_width; with fps.width 160
    // the edit is 88 wide and plus spans 130 to 160, filling the rect; below 116 the edit stays 44
    // wide and the row runs past fps.width.
    const LayoutRect fps = settings.capture_fps;
    const std::int32_t fps_width = std::max(44, fps.width - 72);
    button(ControlId::fps_down_button, u"-", {fps.x, fps.y, 30, 24}, fonts.heading, panel);
    place_fps_edit(canvas, dispatcher, {fps.x + 36, fps.y, fps_width, edit_height});
    canvas.show(ControlId::capture_fps_edit, panel);
    button(ControlId::fps_up_button, u"+", {fps.x + 42 + fps_width, fps.y, 30, 24}, fonts.heading,
           panel);

    // Checked before creation so the dropped width of 260 is set once, on the pass that makes the
    // combo.
    const bool layout_made = !canvas.has_control(ControlId::layout_combo);
    combo(ControlId::layout_combo, toolbar.density_value, fill_layout_combo, false);
    if (layout_made) {
        canvas.set_combo_dropped_width(ControlId::layout_combo, 260);
    }
    // The workspace's sort mode selects the initial item only on creation; later passes keep the
    // current selection.
    const bool sort_made = !canvas.has_control(ControlId::sort_combo);
    combo(ControlId::sort_combo, toolbar.sort, fill_sort_combo, main);
    if (sort_made) {
        select_sort_mode(canvas, ControlId::sort_combo, window.devices.workspace.sort_mode);
    }
    place_search_box(canvas, window, {side.search.x, side.search.y, side.search.width, 24},
                     sidebar);

    // While the panel is open the button shows even with the sidebar collapsed, and it sits at the
    // panel's close rect instead of the sidebar spot.
    const bool settings_shown =
        !hide_pass && (window.settings_panel_open || !window.sidebar_collapsed);
    button(
        ControlId::settings_button, window.settings_panel_open ? u"\uE711" : u"\uE713",
        window.settings_panel_open ? connection_settings_close_rect(window) : side.settings_button,
        fonts.heading, settings_shown);
    button(ControlId::sidebar_button, window.sidebar_collapsed ? u"\uE8A0" : u"\uE89F",
           side.sidebar_button, fonts.icon, main);
    button(ControlId::mode_single_button, u"单控", toolbar.mode_single, fonts.body, main);
    button(ControlId::mode_group_button, u"群控", toolbar.mode_group, fonts.body, main);
    button(ControlId::mode_view_button, u"查看", toolbar.mode_view, fonts.body, main);
    button(ControlId::refresh_button, u"刷新 / Refresh", toolbar.refresh, fonts.body, main);
    // The label depends on whether the wall is paused and is reapplied each pass by place_button.
    button(ControlId::connect_button, window.wall.wall_paused ? u"连接 / Connect" : u"断开连接",
           toolbar.connect, fonts.body, main);
    button(ControlId::select_all_button, u"全选 / All", toolbar.select_all, fonts.small, main);
    button(ControlId::invert_selection_button, u"反选 / Invert", toolbar.invert_selection,
           fonts.small, main);
    button(ControlId::send_files_button, u"发送文件 / Send", toolbar.send_files, fonts.small, main);
    button(ControlId::quick_actions_button, u"快捷操作 / Quick", toolbar.quick_actions, fonts.small,
           main);
    update_send_files_button(window, file_batch_in_progress(window));
    update_quick_actions_button(window);

    // Rename and delete show only when the current group is found among the named groups.
    const bool named_group =
        find_group_index(window.devices, window.devices.workspace.current_group) >= 0;
    button(ControlId::new_group_button, u"+", side.new_group, fonts.heading, sidebar);
    button(ControlId::rename_group_button, u"改名 / Rename", side.rename_group, fonts.small,
           sidebar && named_group);
    button(ControlId::delete_group_button, u"删除 / Delete", side.delete_group, fonts.small,
           sidebar && named_group);

    // Created and moved on every pass; outside a hide_pass its state is left to
    // update_wall_scrollbar.
    canvas.create_scroll_bar(ControlId::wall_scrollbar);
    canvas.move(ControlId::wall_scrollbar, wall_scrollbar_rect(window));
    if (hide_pass) {
        canvas.show(ControlId::wall_scrollbar, false);
    } else {
        update_wall_scrollbar(window.port, window.devices, window.settings_panel_open);
    }

    button(ControlId::density_down_button, u"-", toolbar.density_down, fonts.heading, main);
    button(ControlId::density_up_button, u"+", toolbar.density_up, fonts.heading, main);
    // After the panel controls, so only settings with no console spot, such as the config path or
    // device id, are parked.
    ensure_settings_controls(canvas, dispatcher);
    button(ControlId::agent_setup_button, u"生成被控端 / Agent EXE", settings.agent_setup,
           fonts.body, panel);
    button(ControlId::save_button, u"保存设置 / Save", settings.save, fonts.body, panel);

    // The status line lives in its own bar below the canvas (made by the window); without one
    // it is a hidden label that still holds the text.
    if (!canvas.has_control(ControlId::status_label)) {
        canvas.create_label(ControlId::status_label,
                            QStringLiteral("全屏群控指挥中心已就绪 / Mission Control ready."));
        // A small hidden label inset 16 pixels into the status rect; it only holds the text.
        const LayoutRect at = status_label_rect(window);
        canvas.move(ControlId::status_label, {at.x + 16, at.y + 1, 32, 16});
        canvas.show(ControlId::status_label, false);
    }
}

// A full pass that shows controls according to the window state.
void relayout_console_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher) {
    layout_console_controls(canvas, dispatcher, false);
}

// Entry point: control builds get the console layout, all others the sharing home page.
void create_launcher_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher) {
    if (is_control_build(canvas.window().context.flavor)) {
        relayout_console_controls(canvas, dispatcher);
    } else {
        create_sharing_home_controls(canvas, dispatcher);
    }
}

}  // namespace brenmarlow::launcher
