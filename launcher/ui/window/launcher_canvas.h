#pragma once
// The launcher window's client area: a QWidget that implements `WindowPort`. It makes the child
// controls (once each, through the control factory), reaches them by id, carries the window's
// posted messages as custom events and its timers as QTimers, and hands paints and input to the
// dispatcher. Layout is in device pixels (device-pixel ratio 1).
//
// Threads: everything but `post`, `post_owned` and `post_tile_notice` belongs to the UI thread.
// Those three may be called from any thread; once the canvas is gone they answer false, and events
// still queued are purged with what they own.

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <mutex>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window/launcher_control_factory.h"
#include "launcher/ui/window/launcher_seams.h"
#include "launcher/ui/window/paint/paint_primitives.h"
#include "launcher/ui/window_port.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QScrollBar;
class QTimer;

namespace brenmarlow::launcher {

class LauncherDispatcher;
class WallPaintStats;

// What a control reports to the window, in the window's own terms.
enum class ControlNotification { clicked, selection_changed, focus_in, focus_out, text_changed };

// One posted window message; it owns its payload.
class LauncherMessageEvent final : public QEvent {
  public:
    static QEvent::Type type_of(WindowMessage message);
    LauncherMessageEvent(WindowMessage message, std::unique_ptr<PostedPayload> payload);
    WindowMessage message() const { return message_; }
    std::unique_ptr<PostedPayload> take_payload() { return std::move(payload_); }

  private:
    WindowMessage message_;
    std::unique_ptr<PostedPayload> payload_;
};

// One tile notice on its way to the UI thread: a value, so a frame's notice owns nothing.
class TileNoticeEvent final : public QEvent {
  public:
    // Below the window messages' types (QEvent::User + their number - 0x8000).
    static constexpr QEvent::Type event_type = static_cast<QEvent::Type>(QEvent::User + 0x13);
    explicit TileNoticeEvent(const TileNotice& notice) : QEvent(event_type), notice_(notice) {}
    const TileNotice& notice() const { return notice_; }

  private:
    TileNotice notice_;
};

class LauncherCanvas final : public QWidget, public WindowPort {
  public:
    LauncherCanvas(LauncherWindow& window, LauncherCanvasContext context, QWidget* parent);
    ~LauncherCanvas() override;

    void set_dispatcher(LauncherDispatcher* dispatcher) { dispatcher_ = dispatcher; }
    void set_dialogs(LauncherDialogs* dialogs) { dialogs_ = dialogs; }
    LauncherWindow& window() { return window_; }
    // What the canvas makes its controls and paints with; tests replace parts of it.
    LauncherCanvasContext& context() { return context_; }
    const PaintFonts& fonts() const { return paint_fonts(); }
    // Events the canvas let through, for tests that drive it directly.
    bool deliver_message(LauncherMessageEvent& event);
    // From the start of the window's shutdown on, posts answer false.
    void close_posts();
    // Measuring programs only: every paint event is reported to `stats` (null stops it).
    void set_paint_stats(WallPaintStats* stats) { paint_stats_ = stats; }

    // Control creation: each id is made once; a second call returns the existing control.
    QLineEdit* create_edit(ControlId id, const QString& text);
    QAbstractButton* create_button(ControlId id, const QString& text);
    QComboBox* create_combo(ControlId id);
    QLabel* create_label(ControlId id, const QString& text, QWidget* parent = nullptr);
    QCheckBox* create_check_box(ControlId id);
    QScrollBar* create_scroll_bar(ControlId id);
    // A control made elsewhere (the status bar below the canvas) joins the id table.
    void adopt_control(ControlId id, QWidget* widget);
    QWidget* control(ControlId id) const;
    std::size_t control_count() const { return controls_.size(); }
    std::uint64_t controls_made() const { return controls_made_; }
    bool timer_active(WindowTimer timer) const;
    std::int32_t timer_interval(WindowTimer timer) const;

    // WindowPort.
    std::optional<LayoutRect> client_rect() const override;
    bool has_control(ControlId id) const override;
    std::u16string text(ControlId id) const override;
    void set_text(ControlId id, std::u16string_view text) override;
    void show(ControlId id, bool visible) override;
    void move(ControlId id, const LayoutRect& rect) override;
    bool is_enabled(ControlId id) const override;
    void enable(ControlId id, bool enabled) override;
    bool is_checked(ControlId id) const override;
    void set_checked(ControlId id, bool checked) override;
    void destroy(ControlId id) override;
    bool is_combo_box(ControlId id) const override;
    std::int32_t add_combo_item(ControlId id, std::u16string_view text) override;
    void set_combo_item_data(ControlId id, std::int32_t index, std::int64_t data) override;
    std::int32_t combo_count(ControlId id) const override;
    std::optional<std::int64_t> combo_item_data(ControlId id, std::int32_t index) const override;
    std::u16string combo_item_text(ControlId id, std::int32_t index) const override;
    std::int32_t combo_selection(ControlId id) const override;
    void set_combo_selection(ControlId id, std::int32_t index) override;
    void set_combo_dropped_width(ControlId id, std::int32_t width) override;
    void set_scroll_bar(ControlId id, const ScrollBarState& state) override;
    void invalidate(ControlId id, bool erase) override;
    void invalidate_rect(const LayoutRect& rect, bool erase) override;
    bool post(WindowMessage message) override;
    bool post_owned(WindowMessage message, std::unique_ptr<PostedPayload> payload) override;
    bool post_tile_notice(const TileNotice& notice) override;
    bool set_timer(WindowTimer timer, std::uint32_t interval_ms) override;
    void kill_timer(WindowTimer timer) override;
    MessageBoxAnswer message_box(std::u16string_view text, std::u16string_view caption,
                                 MessageBoxIcon icon, MessageBoxButtons buttons) override;
    // The implicit grab of a held button stands for the capture.
    bool has_mouse_capture() const override { return mouse_captured_; }
    void capture_mouse() override { mouse_captured_ = true; }
    void release_mouse() override { mouse_captured_ = false; }
    void update_now() override { repaint(); }
    void discard_posted(WindowMessage message) override;
    void relayout_console_controls() override;
    void begin_group_name_edit(std::int32_t group_index) override;
    void cancel_group_name_edit() override;
    void focus_main_window() override { setFocus(); }

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct PostTarget {
        std::mutex mutex;
        QObject* target = nullptr;
    };
    void register_control(ControlId id, QWidget* widget);
    void notify(ControlId id, ControlNotification notification);
    QComboBox* combo(ControlId id) const;
    bool post_event(std::unique_ptr<QEvent> event);

    LauncherWindow& window_;
    LauncherCanvasContext context_;
    LauncherDispatcher* dispatcher_ = nullptr;
    std::map<ControlId, QPointer<QWidget>> controls_;
    std::uint64_t controls_made_ = 0;
    std::map<WindowTimer, QTimer*> timers_;
    LauncherDialogs* dialogs_ = nullptr;
    bool mouse_captured_ = false;
    WallPaintStats* paint_stats_ = nullptr;
    std::shared_ptr<PostTarget> post_target_;
};

}  // namespace brenmarlow::launcher
