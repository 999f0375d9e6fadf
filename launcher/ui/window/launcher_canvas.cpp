/*
 * Implements the launcher window's canvas widget, which owns its child controls by id, its timers
 * and its posted messages, and hands input, paint and notifications to a dispatcher. Each create
 * function makes a control once per id and returns the existing one on later calls; the table
 * holds guarded pointers, so a deleted widget reads as absent, and destroy takes an entry out
 * before hiding it. Window messages and tile notices travel as custom Qt events through a shared,
 * mutex-guarded post target that close_posts clears, after which posting fails. event() routes
 * those events to the dispatcher, and the input and notification paths skip the dispatcher when
 * none is set.
 */
#include "launcher/ui/window/launcher_canvas.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <stdexcept>

#include "launcher/ui/window/inline_edits.h"
#include "launcher/ui/window/launcher_controls.h"
#include "launcher/ui/window/launcher_dispatch.h"
#include "launcher/ui/window/wall_paint_stats.h"

namespace brenmarlow::launcher {
namespace {

// type_of subtracts this from each message value: a message whose value equals it maps to
// QEvent::User, the next value to QEvent::User + 1.
constexpr int message_base = 0x8000;

QString to_qstring(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The size is taken in UTF-16 code units, the same units as the buffer, so surrogate pairs are
// copied whole.
std::u16string to_u16(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                          static_cast<std::size_t>(text.size()));
}

// Failure texts of the status line stand out in red; the others keep the text colour.
bool is_failure_text(std::u16string_view text) {
    // Case-sensitive matches anywhere in the text on three markers; an all-capitals variant of the
    // English word does not match.
    return text.find(u"失败") != std::u16string_view::npos ||
           text.find(u"failed") != std::u16string_view::npos ||
           text.find(u"Failed") != std::u16string_view::npos;
}

}  // namespace

// The mapping keeps message values in order and without gaps, which lets event() recognise
// messages by a range test between two of them.
QEvent::Type LauncherMessageEvent::type_of(WindowMessage message) {
    return static_cast<QEvent::Type>(QEvent::User + static_cast<int>(message) - message_base);
}

LauncherMessageEvent::LauncherMessageEvent(WindowMessage message,
                                           std::unique_ptr<PostedPayload> payload)
    : QEvent(type_of(message)), message_(message), payload_(std::move(payload)) {}

// Opaque painting is possible because paintEvent fills every rectangle it repaints; strong focus
// lets the canvas receive keys, and mouse tracking delivers move events with no button pressed.
LauncherCanvas::LauncherCanvas(LauncherWindow& window, LauncherCanvasContext context,
                               QWidget* parent)
    : QWidget(parent),
      window_(window),
      context_(std::move(context)),
      post_target_(std::make_shared<PostTarget>()) {
    post_target_->target = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setFont(paint_fonts().body);
}

// Clearing under the lock means a post_event already holding it finishes first, and any later post
// sees no target and returns false.
void LauncherCanvas::close_posts() {
    std::lock_guard lock(post_target_->mutex);
    post_target_->target = nullptr;
}

// Posts are closed before the queue is purged, so no message can be queued after the purge; the
// removed events are deleted, and their payloads with them.
LauncherCanvas::~LauncherCanvas() {
    close_posts();
    // Queued messages go with the window, and with them what they own.
    QCoreApplication::removePostedEvents(this);
    for (auto& [id, timer] : timers_) {
        timer->stop();
    }
}

// controls_made_ counts every control made through the create functions; adopt_control registers a
// widget without counting it.
void LauncherCanvas::register_control(ControlId id, QWidget* widget) {
    controls_[id] = widget;
    ++controls_made_;
}

// Null both when the id was never registered and when its widget has already been deleted, since
// the table holds guarded pointers.
QWidget* LauncherCanvas::control(ControlId id) const {
    auto found = controls_.find(id);
    return found == controls_.end() ? nullptr : found->second.data();
}

void LauncherCanvas::adopt_control(ControlId id, QWidget* widget) { controls_[id] = widget; }

void LauncherCanvas::notify(ControlId id, ControlNotification notification) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_command(id, notification);
    }
}

// An existing edit is returned as it is, so the text argument applies only when the edit is first
// made. The canvas filters the edit's events so focus in and out reach the dispatcher as
// notifications.
QLineEdit* LauncherCanvas::create_edit(ControlId id, const QString& text) {
    if (auto* existing = qobject_cast<QLineEdit*>(control(id))) {
        return existing;
    }
    auto* edit = new QLineEdit(text, this);
    edit->setFont(paint_fonts().body);
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::textChanged, this,
            [this, id] { notify(id, ControlNotification::text_changed); });
    register_control(id, edit);
    edit->show();
    return edit;
}

QAbstractButton* LauncherCanvas::create_button(ControlId id, const QString& text) {
    if (auto* existing = qobject_cast<QAbstractButton*>(control(id))) {
        return existing;
    }
    // The factory decides the button's concrete type; a null result is thrown as an error rather
    // than registered.
    QAbstractButton* button = context_.factory.make_button(this, id);
    if (button == nullptr) {
        throw std::runtime_error("Could not create a launcher control.");
    }
    button->setText(text);
    button->setFont(paint_fonts().body);
    connect(button, &QAbstractButton::clicked, this,
            [this, id] { notify(id, ControlNotification::clicked); });
    register_control(id, button);
    button->show();
    return button;
}

QComboBox* LauncherCanvas::create_combo(ControlId id) {
    if (auto* existing = qobject_cast<QComboBox*>(control(id))) {
        return existing;
    }
    QComboBox* made = context_.factory.make_combo(this, id);
    if (made == nullptr) {
        throw std::runtime_error("Could not create a launcher control.");
    }
    made->setFont(paint_fonts().body);
    // Only a choice of the user counts as a change, as with a selection change notification.
    connect(made, &QComboBox::activated, this,
            [this, id] { notify(id, ControlNotification::selection_changed); });
    register_control(id, made);
    made->show();
    return made;
}

QLabel* LauncherCanvas::create_label(ControlId id, const QString& text, QWidget* parent) {
    if (auto* existing = qobject_cast<QLabel*>(control(id))) {
        return existing;
    }
    // A label may be parented to another widget but is still registered here and reached by id;
    // labels get no event filter or notifications.
    auto* label = new QLabel(text, parent != nullptr ? parent : this);
    label->setFont(paint_fonts().body);
    register_control(id, label);
    label->show();
    return label;
}

QCheckBox* LauncherCanvas::create_check_box(ControlId id) {
    if (auto* existing = qobject_cast<QCheckBox*>(control(id))) {
        return existing;
    }
    auto* box = new QCheckBox(this);
    box->setFont(paint_fonts().body);
    register_control(id, box);
    box->show();
    return box;
}

QScrollBar* LauncherCanvas::create_scroll_bar(ControlId id) {
    if (auto* existing = qobject_cast<QScrollBar*>(control(id))) {
        return existing;
    }
    auto* bar = new QScrollBar(Qt::Vertical, this);
    // The thumb applies on release: line and page moves come as actions, dragging does not.
    bar->setTracking(false);
    // Scroll actions go straight to the dispatcher; the value itself is not reported by this
    // connection.
    connect(bar, &QScrollBar::actionTriggered, this, [this](int action) {
        if (dispatcher_ != nullptr) {
            dispatcher_->on_scroll_action(action);
        }
    });
    register_control(id, bar);
    bar->show();
    return bar;
}

// An id that never had a timer reads as inactive, and its interval as 0.
bool LauncherCanvas::timer_active(WindowTimer id) const {
    auto found = timers_.find(id);
    return found != timers_.end() && found->second->isActive();
}

std::int32_t LauncherCanvas::timer_interval(WindowTimer id) const {
    auto found = timers_.find(id);
    return found == timers_.end() ? 0 : found->second->interval();
}

std::optional<LayoutRect> LauncherCanvas::client_rect() const {
    return LayoutRect{0, 0, width(), height()};
}

bool LauncherCanvas::has_control(ControlId id) const { return control(id) != nullptr; }

// Line edits, buttons (check boxes included, as buttons), combo boxes by current text and labels
// give their text; any other control or an unknown id gives an empty string.
std::u16string LauncherCanvas::text(ControlId id) const {
    QWidget* widget = control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        return to_u16(edit->text());
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        return to_u16(button->text());
    }
    if (auto* box = qobject_cast<QComboBox*>(widget)) {
        return to_u16(box->currentText());
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return to_u16(label->text());
    }
    return {};
}

// Combo boxes and unknown ids are left unchanged. The status label's colour is chosen again on
// every set, so a later non-failure text turns it back from red.
void LauncherCanvas::set_text(ControlId id, std::u16string_view text) {
    QWidget* widget = control(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(to_qstring(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(to_qstring(text));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(to_qstring(text));
        if (id == ControlId::status_label) {
            label->setStyleSheet(is_failure_text(text) ? QStringLiteral("color: rgb(222,77,85);")
                                                       : QStringLiteral("color: rgb(23,27,36);"));
        }
    }
}

void LauncherCanvas::show(ControlId id, bool visible) {
    if (QWidget* widget = control(id)) {
        widget->setVisible(visible);
    }
}

void LauncherCanvas::move(ControlId id, const LayoutRect& rect) {
    if (QWidget* widget = control(id)) {
        widget->setGeometry(rect.x, rect.y, rect.width, rect.height);
    }
}

bool LauncherCanvas::is_enabled(ControlId id) const {
    // ControlId::window stands for the canvas itself, which has no entry in the control table.
    if (id == ControlId::window) {
        return isEnabled();
    }
    QWidget* widget = control(id);
    return widget != nullptr && widget->isEnabled();
}

void LauncherCanvas::enable(ControlId id, bool enabled) {
    if (QWidget* widget = control(id)) {
        widget->setEnabled(enabled);
    }
}

bool LauncherCanvas::is_checked(ControlId id) const {
    auto* button = qobject_cast<QAbstractButton*>(control(id));
    return button != nullptr && button->isChecked();
}

void LauncherCanvas::set_checked(ControlId id, bool checked) {
    if (auto* button = qobject_cast<QAbstractButton*>(control(id))) {
        button->setChecked(checked);
    }
}

void LauncherCanvas::destroy(ControlId id) {
    auto found = controls_.find(id);
    if (found == controls_.end()) {
        return;
    }
    // Out of the table first, so the focus loss the hiding causes finds no open control.
    QPointer<QWidget> widget = found->second;
    controls_.erase(found);
    // The guard skips a widget already deleted elsewhere; removing the filter first keeps the
    // hiding's focus events from reaching eventFilter, and the widget is deleted once control
    // returns to the event loop.
    if (widget) {
        widget->removeEventFilter(this);
        widget->hide();
        widget->deleteLater();
    }
}

QComboBox* LauncherCanvas::combo(ControlId id) const {
    return qobject_cast<QComboBox*>(control(id));
}

bool LauncherCanvas::is_combo_box(ControlId id) const { return combo(id) != nullptr; }

// Returns the new item's index, which is the last one, or -1 when the id is not a combo box.
std::int32_t LauncherCanvas::add_combo_item(ControlId id, std::u16string_view text) {
    QComboBox* box = combo(id);
    if (box == nullptr) {
        return -1;
    }
    box->addItem(to_qstring(text));
    return box->count() - 1;
}

void LauncherCanvas::set_combo_item_data(ControlId id, std::int32_t index, std::int64_t data) {
    if (QComboBox* box = combo(id); box != nullptr && index >= 0 && index < box->count()) {
        box->setItemData(index, QVariant::fromValue<qlonglong>(data));
    }
}

std::int32_t LauncherCanvas::combo_count(ControlId id) const {
    QComboBox* box = combo(id);
    return box == nullptr ? 0 : box->count();
}

// A missing combo box or an index out of range gives nullopt, while a valid item without numeric
// data gives 0.
std::optional<std::int64_t> LauncherCanvas::combo_item_data(ControlId id,
                                                            std::int32_t index) const {
    QComboBox* box = combo(id);
    if (box == nullptr || index < 0 || index >= box->count()) {
        return std::nullopt;
    }
    const QVariant data = box->itemData(index);
    bool ok = false;
    const qlonglong value = data.toLongLong(&ok);
    if (!data.isValid() || !ok) {
        return 0;  // an item without data reads 0, as a fresh list item does
    }
    return value;
}

std::u16string LauncherCanvas::combo_item_text(ControlId id, std::int32_t index) const {
    QComboBox* box = combo(id);
    if (box == nullptr || index < 0 || index >= box->count()) {
        return {};
    }
    return to_u16(box->itemText(index));
}

std::int32_t LauncherCanvas::combo_selection(ControlId id) const {
    QComboBox* box = combo(id);
    return box == nullptr ? -1 : box->currentIndex();
}

void LauncherCanvas::set_combo_selection(ControlId id, std::int32_t index) {
    if (QComboBox* box = combo(id)) {
        box->setCurrentIndex(index);
    }
}

void LauncherCanvas::set_combo_dropped_width(ControlId id, std::int32_t width) {
    if (QComboBox* box = combo(id)) {
        box->view()->setMinimumWidth(width);
    }
}

// Qt's maximum is the last first-visible position, so it is the state's maximum minus the page
// plus one: minimum 0, maximum 99, page 10 give the range 0 to 90. A page of 0 counts as 1, and a
// range shorter than a page collapses to the minimum.
void LauncherCanvas::set_scroll_bar(ControlId id, const ScrollBarState& state) {
    auto* bar = qobject_cast<QScrollBar*>(control(id));
    if (bar == nullptr) {
        return;
    }
    const std::int32_t page = std::max(1, state.page);
    // Signals of the bar are blocked while it is set, so these settings reach no listener.
    const QSignalBlocker quiet(bar);
    bar->setRange(state.minimum, std::max(state.minimum, state.maximum - page + 1));
    bar->setPageStep(page);
    bar->setSingleStep(1);
    bar->setValue(state.position);
    bar->setEnabled(state.arrows_enabled);
}

// The second argument is ignored; the canvas or the control is simply scheduled for repaint.
void LauncherCanvas::invalidate(ControlId id, bool) {
    if (id == ControlId::window) {
        update();
    } else if (QWidget* widget = control(id)) {
        widget->update();
    }
}

void LauncherCanvas::invalidate_rect(const LayoutRect& rect, bool) {
    if (!rect.empty()) {
        update(rect.x, rect.y, rect.width, rect.height);
    }
}

// The lock is held across postEvent so close_posts cannot clear the target mid-post. The event is
// handed to Qt only on success; on failure it is destroyed here with any payload it owns.
bool LauncherCanvas::post_event(std::unique_ptr<QEvent> event) {
    std::lock_guard lock(post_target_->mutex);
    if (post_target_->target == nullptr) {
        return false;
    }
    QCoreApplication::postEvent(post_target_->target, event.release());
    return true;
}

bool LauncherCanvas::post(WindowMessage message) {
    return post_event(std::make_unique<LauncherMessageEvent>(message, nullptr));
}

bool LauncherCanvas::post_owned(WindowMessage message, std::unique_ptr<PostedPayload> payload) {
    return post_event(std::make_unique<LauncherMessageEvent>(message, std::move(payload)));
}

bool LauncherCanvas::post_tile_notice(const TileNotice& notice) {
    return post_event(std::make_unique<TileNoticeEvent>(notice));
}

// Each id gets one timer, made on first use and kept; starting it again restarts it with the new
// interval. The result is always true.
bool LauncherCanvas::set_timer(WindowTimer id, std::uint32_t interval_ms) {
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (dispatcher_ != nullptr) {
                dispatcher_->on_timer(id);
            }
        });
    }
    timer->start(static_cast<int>(interval_ms));
    return true;
}

// The timer is stopped but kept, so a later set_timer for the same id reuses it and its
// connection.
void LauncherCanvas::kill_timer(WindowTimer id) {
    if (auto found = timers_.find(id); found != timers_.end()) {
        found->second->stop();
    }
}

// A yes/no question answers no when no dialogs are set; every other button choice answers ok,
// whether or not a box was shown.
MessageBoxAnswer LauncherCanvas::message_box(std::u16string_view text, std::u16string_view caption,
                                             MessageBoxIcon icon, MessageBoxButtons buttons) {
    if (buttons == MessageBoxButtons::yes_no) {
        const bool yes = dialogs_ != nullptr && dialogs_->ask_yes_no(caption, text);
        return yes ? MessageBoxAnswer::yes : MessageBoxAnswer::no;
    }
    if (dialogs_ != nullptr) {
        dialogs_->message_box(caption, text,
                              icon == MessageBoxIcon::error     ? MessageIcon::error
                              : icon == MessageBoxIcon::warning ? MessageIcon::warning
                                                                : MessageIcon::information);
    }
    return MessageBoxAnswer::ok;
}

// Removes only queued messages of this one type posted to this canvas; others stay queued.
void LauncherCanvas::discard_posted(WindowMessage message) {
    QCoreApplication::removePostedEvents(this, LauncherMessageEvent::type_of(message));
}

void LauncherCanvas::relayout_console_controls() {
    if (dispatcher_ != nullptr) {
        launcher::relayout_console_controls(*this, *dispatcher_);
    }
}

void LauncherCanvas::begin_group_name_edit(std::int32_t group_index) {
    launcher::begin_group_name_edit(*this, group_index);
}

void LauncherCanvas::cancel_group_name_edit() { launcher::cancel_group_name_edit(*this); }

bool LauncherCanvas::deliver_message(LauncherMessageEvent& event) {
    if (dispatcher_ == nullptr) {
        return false;
    }
    dispatcher_->on_message(event);
    return true;
}

// Tile notices are consumed even without a dispatcher. Only messages whose values lie from
// start_agent_client to lan_startup_connect are delivered; any other message type falls through to
// QWidget::event.
bool LauncherCanvas::event(QEvent* event) {
    if (event->type() == TileNoticeEvent::event_type) {
        if (dispatcher_ != nullptr) {
            dispatcher_->on_tile_notice(static_cast<TileNoticeEvent&>(*event).notice());
        }
        return true;
    }
    const int first =
        static_cast<int>(LauncherMessageEvent::type_of(WindowMessage::start_agent_client));
    const int last =
        static_cast<int>(LauncherMessageEvent::type_of(WindowMessage::lan_startup_connect));
    if (event->type() >= first && event->type() <= last) {
        deliver_message(static_cast<LauncherMessageEvent&>(*event));
        return true;
    }
    return QWidget::event(event);
}

// Focus changes are matched to a control by a scan of the table and reported; the event then
// continues to the control unchanged.
bool LauncherCanvas::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        for (const auto& [id, widget] : controls_) {
            if (widget.data() == watched) {
                notify(id, event->type() == QEvent::FocusIn ? ControlNotification::focus_in
                                                            : ControlNotification::focus_out);
                break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LauncherCanvas::paintEvent(QPaintEvent* event) {
    // Without paint statistics the start stamp is 0 and is not used.
    const std::int64_t paint_begun = paint_stats_ != nullptr ? paint_stats_->paint_begun() : 0;
    {
        QPainter painter(this);
        const LauncherCanvasPainter& paint = context_.painter;
        // One rectangle of the region at a time: the painters skip what lies outside the bounding
        // box of what they are given, and the box of a few changed tiles scattered over the wall
        // spans most of it, which would repaint every tile in between. Painting all of a box
        // whenever the changes fill much of it feeds itself: a slower paint lets more tiles change
        // before the next, until every paint repaints the whole wall.
        for (const QRect& rect : event->region()) {
            // Each rectangle is filled with the background first, which the opaque-paint attribute
            // requires, before the painter draws over it.
            painter.fillRect(rect, QColor(245, 247, 250));
            if (paint) {
                paint(painter, window_, QRegion(rect));
            }
        }
    }
    if (paint_stats_ != nullptr) {
        // Statistics are recorded after the painter's scope has ended, so the timing covers the
        // whole paint.
        paint_stats_->paint_ended(paint_begun, event->region(), window_.wall.slot_records);
    }
    if (dispatcher_ != nullptr) {
        const QRect bounds = event->region().boundingRect();
        // The dispatcher gets the bounding box of the whole region, not the separate rectangles
        // painted.
        dispatcher_->after_paint({bounds.x(), bounds.y(), bounds.width(), bounds.height()});
    }
}

void LauncherCanvas::mousePressEvent(QMouseEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_mouse_press(*event);
    }
}

void LauncherCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_mouse_release(*event);
    }
}

void LauncherCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_mouse_double_click(*event);
    }
}

void LauncherCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_mouse_move(*event);
    }
}

void LauncherCanvas::wheelEvent(QWheelEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_wheel(*event);
    }
}

void LauncherCanvas::keyPressEvent(QKeyEvent* event) {
    // A key the dispatcher does not handle, or any key when none is set, goes to the default
    // handler.
    if (dispatcher_ == nullptr || !dispatcher_->on_key(*event, true)) {
        QWidget::keyPressEvent(event);
    }
}

void LauncherCanvas::keyReleaseEvent(QKeyEvent* event) {
    if (dispatcher_ == nullptr || !dispatcher_->on_key(*event, false)) {
        QWidget::keyReleaseEvent(event);
    }
}

void LauncherCanvas::focusOutEvent(QFocusEvent* event) {
    if (dispatcher_ != nullptr) {
        // The dispatcher is told before the default handling of the focus loss runs.
        dispatcher_->on_input_lost();
    }
    QWidget::focusOutEvent(event);
}

void LauncherCanvas::dragEnterEvent(QDragEnterEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_drag_enter(*event);
    }
}

void LauncherCanvas::dropEvent(QDropEvent* event) {
    if (dispatcher_ != nullptr) {
        dispatcher_->on_drop(*event);
    }
}

void LauncherCanvas::resizeEvent(QResizeEvent* event) {
    // The default handler runs first; the dispatcher then lays out against the new size, which
    // width() and height() already report.
    QWidget::resizeEvent(event);
    if (dispatcher_ != nullptr) {
        dispatcher_->on_resize();
    }
}

}  // namespace brenmarlow::launcher
