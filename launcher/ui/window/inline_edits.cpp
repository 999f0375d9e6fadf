/*
 * Opens and cancels the window's two inline rename edits, one over a wall tile's title and one
 * over a custom group row. Each begin function checks its index, commits any title edit (and for
 * groups any group edit) already open, works out the edit's rectangle, opens a pre-filled, fully
 * selected line edit through open_edit, then records the slot or group being edited in the window
 * record. A key filter on each edit turns Return and Escape into posted commit and cancel
 * messages, so those handlers run later from the canvas queue. The cancel functions clear the
 * recorded indices and destroy the control, with a closing flag that makes a nested cancel return
 * at once.
 */
#include "launcher/ui/window/inline_edits.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>

#include "launcher/ui/device_group_commands.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/window_geometry.h"

namespace brenmarlow::launcher {
namespace {

// Height in pixels of both edits, used for the fallback title rectangle and for every group row
// edit.
constexpr std::int32_t edit_height = 24;
constexpr int title_edit_max_length = 32767;  // the control's own limit: no limit of ours

// Return and Escape never reach the edit: they become the window's commit and cancel messages.
class InlineEditKeys final : public QObject {
  public:
    InlineEditKeys(LauncherCanvas& canvas, WindowMessage commit, WindowMessage cancel,
                   QObject* parent)
        : QObject(parent), canvas_(canvas), commit_(commit), cancel_(cancel) {}

  protected:
    // Returning true consumes the key so the edit never sees it; the commit or cancel then runs
    // when the canvas handles the posted message. Both the main Return key and the keypad Enter
    // commit, and every other event goes on to the default filter.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                canvas_.post(commit_);
                return true;
            }
            if (key == Qt::Key_Escape) {
                canvas_.post(cancel_);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    LauncherCanvas& canvas_;
    WindowMessage commit_;
    WindowMessage cancel_;
};

// The edit is made through the canvas so it is registered under id and reports focus and text
// changes there; the key filter is parented to the edit and so is deleted with it.
QLineEdit* open_edit(LauncherCanvas& canvas, ControlId id, const std::u16string& text,
                     const LayoutRect& at, WindowMessage commit, WindowMessage cancel,
                     int max_length) {
    QLineEdit* edit = canvas.create_edit(
        id, QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
    edit->setFont(canvas.fonts().body);
    edit->setFrame(true);
    // Before the selection: a new limit re-sets the text and with it the selection.
    edit->setMaxLength(max_length);
    edit->installEventFilter(new InlineEditKeys(canvas, commit, cancel, edit));
    canvas.move(id, at);
    edit->show();
    edit->setFocus();
    edit->selectAll();  // after the focus, which may move the cursor
    return edit;
}

}  // namespace

void begin_screen_title_edit(LauncherCanvas& canvas, std::int32_t slot) {
    LauncherWindow& window = canvas.window();
    // Slots outside the wall's fixed slot count are ignored before any record is touched.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return;
    }
    // Commits any open title edit before this one takes its place, so at most one title edit is
    // open.
    commit_screen_title_edit(window);
    // A slot without a title gives a negative index, and an index past the titles list is rejected
    // too, so both bounds are checked before the titles are read.
    const std::int64_t index = title_index_of_slot(window, slot);
    if (index < 0 || static_cast<std::uint64_t>(index) >= window.devices.screen_titles.size()) {
        return;
    }
    LayoutRect at = window.wall.slot_records[static_cast<std::size_t>(slot)].title_rect;
    // Without a laid-out title rectangle the edit sits inside the tile: a cell at x 100, y 50,
    // width 300 gives {114, 58, 212, 24}; a 150-wide cell would give 62, which the minimum raises
    // to 120.
    if (at.width <= 0 || at.height <= 0) {
        const LayoutRect cell = window.wall.slot_records[static_cast<std::size_t>(slot)].rect;
        at = {cell.x + 14, cell.y + 8, std::max(120, cell.width - 88), edit_height};
    }
    open_edit(canvas, ControlId::title_edit,
              window.devices.screen_titles[static_cast<std::size_t>(index)], at,
              WindowMessage::commit_title_edit, WindowMessage::cancel_title_edit,
              title_edit_max_length);
    // Recorded only after the edit is open, so a rejected slot leaves the previous values.
    window.title_edit_slot = slot;
    window.title_edit_index = index;
}

void begin_group_name_edit(LauncherCanvas& canvas, std::int32_t group_index) {
    LauncherWindow& window = canvas.window();
    if (group_index < 0 ||
        static_cast<std::size_t>(group_index) >= window.devices.workspace.groups.size()) {
        return;
    }
    commit_screen_title_edit(window);
    commit_group_name_edit(window);
    // Scrolls first so group_scroll is final before the row is computed: group 7 with scroll 3
    // lands on row 4, at list.y + 34 * 4 + 5, that is list.y + 141.
    scroll_group_row_into_view(window, group_index);
    const LayoutRect list = layout_device_sidebar(window).custom_groups;
    const std::int32_t row = group_index - window.group_scroll;
    const LayoutRect at{list.x + 10, list.y + group_row_height_px * row + 5,
                        std::max(80, list.width - 20), edit_height};
    open_edit(canvas, ControlId::group_edit,
              window.devices.workspace.groups[static_cast<std::size_t>(group_index)].name, at,
              WindowMessage::commit_group_edit, WindowMessage::cancel_group_edit,
              group_name_max_length);
    window.group_edit_index = group_index;
    canvas.update();
}

void cancel_screen_title_edit(LauncherCanvas& canvas) {
    LauncherWindow& window = canvas.window();
    if (!canvas.has_control(ControlId::title_edit) || window.title_edit_closing) {
        return;
    }
    // The closing flag makes a cancel reached again while the control is being destroyed return at
    // once, and the indices are reset before the destroy so nothing reacting to it sees an edit in
    // progress.
    window.title_edit_closing = true;
    window.title_edit_slot = -1;
    window.title_edit_index = -1;
    canvas.destroy(ControlId::title_edit);  // out of the table first: its focus loss saves nothing
    window.title_edit_closing = false;
    canvas.update();
}

void cancel_group_name_edit(LauncherCanvas& canvas) {
    LauncherWindow& window = canvas.window();
    if (!canvas.has_control(ControlId::group_edit) || window.group_edit_closing) {
        return;
    }
    // Same guard and order as the title edit: flag up, index cleared, control destroyed, flag
    // down.
    window.group_edit_closing = true;
    window.group_edit_index = -1;
    canvas.destroy(ControlId::group_edit);
    window.group_edit_closing = false;
    canvas.update();
}

}  // namespace brenmarlow::launcher
