/*
 * Implements the viewer window on Qt: a ViewerWidget paints the newest frame from a
 * ViewerFrameSlot with its cursor and overlay, and turns mouse, wheel, key, drop and paste input
 * into ViewerInputState events or file requests. Other threads submit frames, status, stats and
 * cursors into Private under its mutexes and post one coalesced custom event per kind to the
 * widget. ViewerWindow owns the widget and any QApplication it made; widget and window share
 * Private through a shared_ptr. The GUI thread runs events through run_message_loop or
 * pump_messages_for.
 */
#include "client/viewer/window/viewer_window.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRectF>
#include <QRegion>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string_view>

#include "client/clipboard/clipboard_sync.h"
#include "media/cursor/paint/arrow_cursor.h"
#include "input/qt_keys/viewer_key_map.h"
#include "client/viewer/viewer_frame_telemetry.h"
#include "client/viewer/viewer_input_state.h"
#include "client/viewer/viewer_window_logic.h"
#include "client/viewer/window/viewer_overlay.h"
#include "platform/qt/window_manager_presence.h"
#include "platform/x_display.h"

namespace brenmarlow::client {

namespace {

// Custom events in place of the window messages WM_APP+1..5.
const QEvent::Type frame_ready_event = static_cast<QEvent::Type>(QEvent::User + 1);
const QEvent::Type status_changed_event = static_cast<QEvent::Type>(QEvent::User + 2);
const QEvent::Type stop_loop_event = static_cast<QEvent::Type>(QEvent::User + 3);
const QEvent::Type cursor_changed_event = static_cast<QEvent::Type>(QEvent::User + 4);
const QEvent::Type close_request_event = static_cast<QEvent::Type>(QEvent::User + 6);

// Carries the loop generation current when it was posted, so a stop meant for one loop cannot end
// a later one.
class StopLoopEvent final : public QEvent {
  public:
    explicit StopLoopEvent(std::uint64_t generation)
        : QEvent(stop_loop_event), generation_(generation) {}
    std::uint64_t generation() const { return generation_; }

  private:
    std::uint64_t generation_;
};

// Steady-clock milliseconds used as input timestamps; they compare only with each other, not with
// wall time.
std::uint64_t tick_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

QString from_utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// State shared by ViewerWindow and its widget through a shared_ptr, so it stays valid for
// whichever of them is destroyed last.
struct ViewerWindow::Private {
    ViewerWindowOptions options;
    ViewerFrameSlot frames;
    ViewerInputState input;

    // Guards widget and closing; post and the stop and close requests check and post under it, so
    // the check and the post see the same widget.
    mutable std::mutex state_mutex;
    QPointer<QWidget> widget;  // null once the window is gone
    bool closing = false;

    // Each flag is set by post and cleared by the widget's handler, so any number of submissions
    // between two GUI turns queue only one event of that kind.
    std::atomic<bool> frame_pending{false};
    std::atomic<bool> status_pending{false};
    std::atomic<bool> cursor_pending{false};
    // Raised by each begin_message_loop; a StopLoopEvent is honoured only when its generation
    // equals this.
    std::atomic<std::uint64_t> loop_generation{0};

    mutable std::mutex cursor_mutex;
    std::optional<RemoteCursorState> cursor;

    mutable std::mutex status_mutex;
    std::string status_text = "正在连接 / Connecting...";
    std::optional<ViewerStatsSnapshot> stats;

    mutable std::mutex clipboard_mutex;
    std::optional<std::string> clipboard_text;

    // GUI thread only.
    bool loop_running = false;
    QEventLoop* loop = nullptr;
    std::optional<int> quit_code;
    // Atomic because set_status may collapse the card from any thread while the GUI thread toggles
    // it.
    std::atomic<bool> overlay_expanded{false};
    bool overlay_press = false;
    // Set when a paste press was turned into a file send, so that press's release is swallowed as
    // well.
    bool paste_latch = false;
    RepaintBackoff backoff;

    // compare_exchange lets only the first caller since the last handled event post; when the
    // widget is gone or closing the flag is cleared again so it never stays set with no event
    // queued.
    void post(std::atomic<bool>& pending, QEvent::Type type) {
        bool expected = false;
        if (!pending.compare_exchange_strong(expected, true)) {
            return;
        }
        std::lock_guard lock(state_mutex);
        if (!widget || closing) {
            pending.store(false);
            return;
        }
        QCoreApplication::postEvent(widget.data(), new QEvent(type));
    }

    // quit_code is stored even when no loop is running, so pump_messages_for can still return it.
    void quit_loop(int code) {
        quit_code = code;
        if (loop != nullptr) {
            loop->exit(code);
        }
    }
};

class ViewerWidget final : public QWidget {
  public:
    // WA_OpaquePaintEvent lets Qt skip clearing the background because every paint covers what it
    // is asked to; drops are accepted only when a file handler exists.
    explicit ViewerWidget(std::shared_ptr<ViewerWindow::Private> state) : state_(std::move(state)) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setAcceptDrops(static_cast<bool>(state_->options.file_transfer_handler));
        repaint_timer_.setSingleShot(true);
        // Failed paints retry through this single-shot timer, which schedule_repaint starts with
        // the RepaintBackoff delay.
        QObject::connect(&repaint_timer_, &QTimer::timeout, this, [this] { update(); });
    }

    ViewerRect client_rect() const { return ViewerRect{0, 0, width(), height()}; }

  protected:
    // Any exception from the custom handling falls back to Qt's default handling of the event, so
    // none propagates into Qt's event loop.
    bool event(QEvent* event) override {
        try {
            return handle_event(event);
        } catch (...) {
            return QWidget::event(event);
        }
    }

    // Copies the frame pointer, status, stats and side cursor under their own locks first, so no
    // lock is held while painting.
    void paintEvent(QPaintEvent* event) override {
        QElapsedTimer paint_timer;
        paint_timer.start();
        QPainter painter(this);
        const std::int64_t painter_open_ns = paint_timer.nsecsElapsed();
        const std::shared_ptr<const DecodedFrame> frame = state_->frames.current();
        std::string status;
        std::optional<ViewerStatsSnapshot> stats;
        {
            std::lock_guard lock(state_->status_mutex);
            status = state_->status_text;
            stats = state_->stats;
        }
        std::optional<RemoteCursorState> side_cursor;
        {
            std::lock_guard lock(state_->cursor_mutex);
            side_cursor = state_->cursor;
        }
        bool frame_drawn = false;
        if (frame && !frame->pixels.empty()) {
            const std::optional<ViewerRect> drawn =
                fit_frame_rect(frame->width, frame->height, client_rect());
            // When fit_frame_rect finds no drawable rectangle, the window goes black and a
            // back-off retry is scheduled instead of the series being reset below.
            if (!drawn) {
                painter.fillRect(rect(), Qt::black);
                schedule_repaint();
                end_paint(painter, paint_timer, painter_open_ns);
                return;
            }
            // The opaque picture covers its rectangle: only the letterbox bars need black, which
            // spares a full-window fill per frame.
            const QRect picture_rect(drawn->left, drawn->top, drawn->width(), drawn->height());
            for (const QRect& bar : QRegion(rect()).subtracted(QRegion(picture_rect))) {
                painter.fillRect(bar, Qt::black);
            }
            // The QImage wraps the frame's bytes without copying and is valid while frame holds
            // the DecodedFrame; Format_RGB32 on a little-endian machine reads BGRA bytes and
            // ignores alpha.
            const QImage image(frame->pixels.data(), static_cast<int>(frame->width),
                               static_cast<int>(frame->height),
                               static_cast<qsizetype>(frame->width) * 4, QImage::Format_RGB32);
            // Smoothing only when the picture is scaled; a 1:1 picture is copied pixel for pixel.
            painter.setRenderHint(QPainter::SmoothPixmapTransform,
                                  drawn->width() != static_cast<std::int32_t>(frame->width));
            painter.drawImage(picture_rect, image);
            const std::optional<ViewerRect> cursor_box =
                cursor_box_for(*frame, side_cursor, *drawn);
            if (cursor_box) {
                draw_arrow_cursor(painter, QRectF(cursor_box->left, cursor_box->top,
                                                  cursor_box->width(), cursor_box->height()));
            }
            // Kept so update_changed_parts can repaint the cursor's old place after it moves.
            painted_cursor_box_ = cursor_box;
            if (state_->options.paint_diagnostics) {
                state_->options.paint_diagnostics->note_painted_frame(*frame, *drawn);
            }
            frame_drawn = true;
        } else {
            painter.fillRect(rect(), Qt::black);
        }
        draw_status_overlay(painter, event->region(), client_rect(), status, stats, frame_drawn,
                            state_->overlay_expanded.load());
        // Every paint that gets this far ends the back-off series and cancels any pending retry.
        state_->backoff.reset();
        repaint_timer_.stop();
        end_paint(painter, paint_timer, painter_open_ns);
        if (frame_drawn && state_->options.paint_observer) {
            state_->options.paint_observer(paint_timer.nsecsElapsed() / 1000, frame->number);
        }
        // present_observer fires once per frame number, measuring from submission to the end of
        // the first paint that drew it; later repaints of the same frame are not counted.
        if (frame_drawn && state_->options.present_observer &&
            frame->number != last_presented_number_) {
            last_presented_number_ = frame->number;
            state_->options.present_observer(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - frame->submitted_at)
                    .count());
        }
    }

    void keyPressEvent(QKeyEvent* event) override { on_key(event, true); }
    void keyReleaseEvent(QKeyEvent* event) override { on_key(event, false); }
    void mouseMoveEvent(QMouseEvent* event) override {
        // While a press that began on the card header is held, moves are not sent to the host.
        if (!state_->overlay_press) {
            on_pointer(ViewerInputEventType::move, RemoteMouseButton::none, event->position(),
                       event->buttons(), 0);
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        setFocus();
        const RemoteMouseButton button = map_button(event->button());
        // A left press on the card header is kept local; the toggle happens on release, and the
        // host never sees the press.
        if (button == RemoteMouseButton::left && over_card_header(event->position())) {
            state_->overlay_press = true;
            return;
        }
        if (button != RemoteMouseButton::none) {
            on_pointer(ViewerInputEventType::button_down, button, event->position(),
                       event->buttons(), 0);
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const RemoteMouseButton button = map_button(event->button());
        if (button == RemoteMouseButton::left && state_->overlay_press) {
            state_->overlay_press = false;
            // A release away from the header drops the press without toggling the card.
            if (over_card_header(event->position())) {
                state_->overlay_expanded.store(!state_->overlay_expanded.load());
                update();
            }
            return;
        }
        if (button != RemoteMouseButton::none) {
            on_pointer(ViewerInputEventType::button_up, button, event->position(), event->buttons(),
                       0);
        }
    }
    // A double click is sent as another press; Qt delivers its release through mouseReleaseEvent
    // as usual.
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }
    void wheelEvent(QWheelEvent* event) override {
        const QPoint delta = event->angleDelta();
        // angleDelta values go to the host unscaled as the wheel delta.
        if (delta.y() != 0) {
            on_pointer(ViewerInputEventType::wheel, RemoteMouseButton::none, event->position(),
                       event->buttons(), delta.y());
        }
        if (delta.x() != 0) {
            // Qt reports a tilt to the left as positive; the wire counts right as positive.
            on_pointer(ViewerInputEventType::horizontal_wheel, RemoteMouseButton::none,
                       event->position(), event->buttons(), -delta.x());
        }
    }
    // Losing focus or being hidden asks ViewerInputState to release everything pressed, so nothing
    // stays held on the host.
    void focusOutEvent(QFocusEvent*) override { release_input(); }
    void hideEvent(QHideEvent*) override { release_input(); }
    // closing is set before the close is accepted, so posts from other threads stop at once; an
    // active loop then quits with code 0.
    void closeEvent(QCloseEvent* event) override {
        release_input();
        {
            std::lock_guard lock(state_->state_mutex);
            state_->closing = true;
        }
        event->accept();
        detach();
        if (state_->loop_running) {
            state_->quit_loop(0);
        }
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (state_->options.file_transfer_handler && event->mimeData()->hasUrls()) {
            event->acceptProposedAction();
        }
    }
    void dropEvent(QDropEvent* event) override {
        std::optional<file_transfer::FileDropPoint> point;
        // A drop outside the drawn picture is queued without a point.
        if (const auto mapped = map_point(event->position())) {
            point = file_transfer::FileDropPoint{mapped->x, mapped->y};
        }
        queue_files(local_paths(event->mimeData()), point);
        event->acceptProposedAction();
    }

  private:
    // Custom events are consumed here; all others reach QWidget::event after the deactivate and
    // key checks.
    bool handle_event(QEvent* event) {
        const QEvent::Type type = event->type();
        if (type == frame_ready_event) {
            // The flag is cleared before the changes are taken, so a frame submitted meanwhile
            // posts a fresh event rather than being missed.
            state_->frame_pending.store(false);
            state_->backoff.reset();
            update_changed_parts();
            return true;
        }
        if (type == status_changed_event || type == cursor_changed_event) {
            (type == status_changed_event ? state_->status_pending : state_->cursor_pending)
                .store(false);
            update();
            return true;
        }
        if (type == stop_loop_event) {
            // A stop from an earlier generation, or arriving with no loop running, is ignored.
            const auto* stop = static_cast<StopLoopEvent*>(event);
            if (state_->loop_running && stop->generation() == state_->loop_generation.load()) {
                state_->quit_loop(0);
            }
            return true;
        }
        if (type == close_request_event) {
            QWidget::close();
            return true;
        }
        if (type == QEvent::WindowDeactivate) {
            release_input();
        }
        // Tab and Backtab reach the host instead of moving the focus.
        if (type == QEvent::KeyPress || type == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (type == QEvent::ShortcutOverride) {
                event->accept();
                return true;
            }
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
                keyPressEvent(key);
                return true;
            }
        }
        return QWidget::event(event);
    }

    // Clearing the pending flags as the window closes leaves none set with no event coming to
    // clear it.
    void detach() {
        std::lock_guard lock(state_->state_mutex);
        state_->closing = true;
        state_->frame_pending.store(false);
        state_->status_pending.store(false);
        state_->cursor_pending.store(false);
    }

    // Picks the frame's cursor or a newer side cursor through choose_remote_cursor and scales it
    // into the drawn rectangle; none when neither applies or nothing is to be drawn.
    static std::optional<ViewerRect> cursor_box_for(
        const DecodedFrame& frame, const std::optional<RemoteCursorState>& side_cursor,
        const ViewerRect& drawn) {
        const std::optional<RemoteCursorState> cursor =
            choose_remote_cursor(frame.cursor, side_cursor);
        if (!cursor) return std::nullopt;
        return scale_cursor_rect(*cursor, frame.width, frame.height, drawn);
    }

    // A picture shown 1:1 repaints only what changed in it (plus the cursor's old and new
    // places when it moved), which spares copying the whole picture on a mostly still screen.
    void update_changed_parts() {
        const FrameChanges changes = state_->frames.take_changes();
        const std::shared_ptr<const DecodedFrame> frame = state_->frames.current();
        // The whole window repaints when there is no picture or everything changed, and below when
        // the picture is scaled, because change rectangles are in picture pixels.
        if (!frame || frame->pixels.empty() || changes.everything) {
            update();
            return;
        }
        const std::optional<ViewerRect> drawn =
            fit_frame_rect(frame->width, frame->height, client_rect());
        if (!drawn || drawn->width() != static_cast<std::int32_t>(frame->width) ||
            drawn->height() != static_cast<std::int32_t>(frame->height)) {
            update();
            return;
        }
        std::optional<RemoteCursorState> side_cursor;
        {
            std::lock_guard lock(state_->cursor_mutex);
            side_cursor = state_->cursor;
        }
        const std::optional<ViewerRect> cursor_box = cursor_box_for(*frame, side_cursor, *drawn);
        QRegion region;
        // Changes are offset by the picture's origin in the window: a band from (0,16) to (640,32)
        // in a picture drawn at left 100, top 50 becomes QRect(100, 66, 640, 16).
        for (const ViewerRect& rect : changes.rects) {
            region +=
                QRect(drawn->left + rect.left, drawn->top + rect.top, rect.width(), rect.height());
        }
        // When the cursor moved both the old and the new box are added, so the old arrow is erased
        // and the new one drawn.
        if (cursor_box != painted_cursor_box_) {
            for (const auto& box : {cursor_box, painted_cursor_box_}) {
                if (box) region += QRect(box->left, box->top, box->width(), box->height());
            }
        }
        // A picture equal to the last one is still shown, so that it counts as presented.
        if (region.isEmpty()) region = QRect(drawn->left, drawn->top, 1, 1);
        update(region);
    }

    // The back buffer is Qt's backing store: the painter readies it when it opens on it and hands
    // the picture over for the flush when it ends.
    void end_paint(QPainter& painter, const QElapsedTimer& paint_timer,
                   std::int64_t painter_open_ns) {
        // The note gives, in microseconds, the whole paint, the painter opening, the content
        // drawing and painter.end(), which hands the backing store over for the flush.
        const std::int64_t content_done_ns = paint_timer.nsecsElapsed();
        painter.end();
        if (const auto& diagnostics = state_->options.paint_diagnostics) {
            const std::int64_t done_ns = paint_timer.nsecsElapsed();
            diagnostics->note_paint({done_ns / 1000, painter_open_ns / 1000,
                                     (content_done_ns - painter_open_ns) / 1000,
                                     (done_ns - content_done_ns) / 1000});
        }
    }

    // on_paint_failed returns no delay when a retry for this frame number and size is already
    // pending, so repeated failures do not restart the timer.
    void schedule_repaint() {
        const auto delay = state_->backoff.on_paint_failed(state_->frames.latest_number(), width(),
                                                           height(), repaint_timer_.isActive());
        if (delay) {
            repaint_timer_.start(*delay);
        }
    }

    // Also drops a pending card-header press and the paste latch, so neither carries over past
    // lost focus or hiding.
    void release_input() {
        state_->overlay_press = false;
        state_->paste_latch = false;
        state_->input.release_pressed_input(tick_ms());
    }

    static RemoteMouseButton map_button(Qt::MouseButton button) {
        switch (button) {
            case Qt::LeftButton:
                return RemoteMouseButton::left;
            case Qt::RightButton:
                return RemoteMouseButton::right;
            case Qt::MiddleButton:
                return RemoteMouseButton::middle;
            case Qt::BackButton:
                return RemoteMouseButton::x1;
            case Qt::ForwardButton:
                return RemoteMouseButton::x2;
            default:
                return RemoteMouseButton::none;
        }
    }

    // A widget point in frame pixels; none before the first frame or outside the drawn picture.
    std::optional<ViewerPoint> map_point(const QPointF& position) const {
        const std::shared_ptr<const DecodedFrame> frame = state_->frames.current();
        if (!frame) {
            return std::nullopt;
        }
        return map_client_point_to_frame(frame->width, frame->height, client_rect(),
                                         ViewerPoint{static_cast<std::int32_t>(position.x()),
                                                     static_cast<std::int32_t>(position.y())});
    }

    // A header hit needs a frame with pixels, stats that have frames, and a layout at the current
    // expanded state, the same layout the paint uses.
    bool over_card_header(const QPointF& position) const {
        const std::shared_ptr<const DecodedFrame> frame = state_->frames.current();
        if (!frame || frame->pixels.empty()) {
            return false;
        }
        {
            std::lock_guard lock(state_->status_mutex);
            if (!state_->stats || !state_->stats->has_frames) {
                return false;
            }
        }
        const auto layout = layout_stats_card(client_rect(), state_->overlay_expanded.load());
        return layout && layout->header.contains(static_cast<std::int32_t>(position.x()),
                                                 static_cast<std::int32_t>(position.y()));
    }

    void on_pointer(ViewerInputEventType type, RemoteMouseButton button, const QPointF& position,
                    Qt::MouseButtons buttons, std::int32_t wheel_delta) {
        const std::shared_ptr<const DecodedFrame> frame = state_->frames.current();
        if (!frame || frame->width == 0 || frame->height == 0) {
            return;  // no pointer input before the first picture
        }
        const ViewerPoint client{static_cast<std::int32_t>(position.x()),
                                 static_cast<std::int32_t>(position.y())};
        std::optional<ViewerPoint> mapped =
            map_client_point_to_frame(frame->width, frame->height, client_rect(), client);
        // Outside the picture only the release of a button held on the host is sent, so it is not
        // left pressed there; it goes at the last pointer position, or else at the point clamped
        // into the picture.
        if (!mapped) {
            if (type != ViewerInputEventType::button_up || !state_->input.button_pressed(button)) {
                return;
            }
            mapped = state_->input.last_pointer();
            if (!mapped) {
                mapped =
                    map_clamped_client_point(frame->width, frame->height, client_rect(), client);
            }
            if (!mapped) {
                return;
            }
        }
        ViewerInputEvent event;
        event.type = type;
        event.button = button;
        event.x = mapped->x;
        event.y = mapped->y;
        // Keyboard modifier bits are combined with one bit per mouse button that Qt reports as
        // held for this event.
        event.modifiers = keyboard_modifier_bits(QApplication::keyboardModifiers()) |
                          (buttons & Qt::LeftButton ? input_modifier_left_button : 0U) |
                          (buttons & Qt::RightButton ? input_modifier_right_button : 0U) |
                          (buttons & Qt::MiddleButton ? input_modifier_middle_button : 0U) |
                          (buttons & Qt::BackButton ? input_modifier_x1_button : 0U) |
                          (buttons & Qt::ForwardButton ? input_modifier_x2_button : 0U);
        event.wheel_delta = wheel_delta;
        event.timestamp = tick_ms();
        state_->input.dispatch(event, event.timestamp);
    }

    void on_key(QKeyEvent* key_event, bool press) {
        const std::optional<ViewerKey> key =
            map_qt_key(key_event->key(), key_event->modifiers(), key_event->nativeScanCode());
        if (!key) {
            return;
        }
        if (!press && key_event->isAutoRepeat()) {
            return;  // only the final release goes out
        }
        // Only this key code runs the paste check: a press that paste_files turns into a file send
        // is not sent, and its release is swallowed through paste_latch.
        if (key->vk == 0x56) {
            if (press && paste_files(key_event)) {
                return;
            }
            if (!press && state_->paste_latch) {
                state_->paste_latch = false;
                return;
            }
        }
        ViewerInputEvent event;
        event.type = press ? ViewerInputEventType::key_down : ViewerInputEventType::key_up;
        event.vk = key->vk;
        event.scan = key->scan;
        event.extended = key->extended;
        event.modifiers = keyboard_modifier_bits(key_event->modifiers());
        // Only presses carry the repeat flag, since repeated releases returned above.
        event.repeated = press && key_event->isAutoRepeat();
        event.timestamp = tick_ms();
        state_->input.dispatch(event, event.timestamp);
    }

    // Ctrl+V with local files on the clipboard sends the files instead of the keys.
    bool paste_files(QKeyEvent* key_event) {
        if (!state_->options.file_transfer_handler ||
            !(key_event->modifiers() & Qt::ControlModifier)) {
            return false;
        }
        const QMimeData* clipboard_data = QGuiApplication::clipboard()->mimeData();
        const std::vector<std::filesystem::path> paths = local_paths(clipboard_data);
        if (paths.empty()) {
            return false;
        }
        // Auto-repeat presses while the latch is set send nothing more, so holding the keys queues
        // the files only once.
        if (state_->paste_latch) {
            return true;
        }
        state_->paste_latch = true;
        std::optional<file_transfer::FileDropPoint> point;
        // The drop point is the pointer's current place in the picture, else the last pointer sent
        // to the host, else none.
        std::optional<ViewerPoint> mapped = map_point(mapFromGlobal(QCursor::pos()).toPointF());
        if (!mapped) {
            mapped = state_->input.last_pointer();
        }
        if (mapped) {
            point = file_transfer::FileDropPoint{mapped->x, mapped->y};
        }
        queue_files(paths, point);
        return true;
    }

    // Non-local URLs and names that encode to no bytes are skipped; QFile::encodeName gives the
    // local 8-bit form of each file name.
    static std::vector<std::filesystem::path> local_paths(const QMimeData* data) {
        std::vector<std::filesystem::path> paths;
        if (data == nullptr || !data->hasUrls()) {
            return paths;
        }
        for (const QUrl& url : data->urls()) {
            if (!url.isLocalFile()) {
                continue;
            }
            const QByteArray bytes = QFile::encodeName(url.toLocalFile());
            if (!bytes.isEmpty()) {
                paths.emplace_back(
                    std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            }
        }
        return paths;
    }

    void queue_files(const std::vector<std::filesystem::path>& paths,
                     const std::optional<file_transfer::FileDropPoint>& point) {
        const auto& handler = state_->options.file_transfer_handler;
        if (!handler) {
            return;
        }
        // The outcome replaces the status text and clears the stats, so it shows in the text box
        // rather than the card until stats arrive again.
        std::string text;
        if (paths.empty()) {
            text = "未找到可发送的文件 / No sendable files found";
        } else {
            try {
                const ViewerFileTransferRequestResult result =
                    handler(ViewerFileTransferRequest{paths, point});
                if (result.files_queued == 0) {
                    text = "文件无法加入发送队列 / Files could not be queued";
                } else {
                    const std::string queued = std::to_string(result.files_queued);
                    text = "已加入 " + queued + " 个文件 / Queued " + queued + " file(s)";
                    if (result.files_skipped != 0) {
                        text += "   已跳过/Skipped " + std::to_string(result.files_skipped);
                    }
                }
            } catch (...) {
                // Any exception from the handler is shown as a status line instead of escaping the
                // event handler.
                text = "文件无法加入发送队列 / Could not queue files";
            }
        }
        {
            std::lock_guard lock(state_->status_mutex);
            state_->status_text = std::move(text);
            state_->stats.reset();
        }
        state_->overlay_expanded.store(false);
        update();
    }

    std::shared_ptr<ViewerWindow::Private> state_;
    QTimer repaint_timer_;
    std::optional<ViewerRect> painted_cursor_box_;  // where the last paint drew the cursor
    std::uint64_t last_presented_number_ = 0;
};

// A QApplication is made only when none exists and a display is reachable, else null is returned;
// the static argc and argv outlive the application, as QApplication requires.
std::shared_ptr<ViewerWindow> ViewerWindow::create(ViewerWindowOptions options) {
    std::unique_ptr<QApplication> application;
    if (QApplication::instance() == nullptr) {
        if (!platform::qt_display_reachable()) {
            return nullptr;
        }
        static int argc = 1;
        static char name[] = "BrenmarlowClient";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
    }
    auto window = std::shared_ptr<ViewerWindow>(new ViewerWindow());
    window->application_ = std::move(application);
    window->private_ = std::make_shared<Private>();
    Private& state = *window->private_;
    // A non-positive width or height falls back to 1280 by 720.
    if (options.client_width <= 0 || options.client_height <= 0) {
        options.client_width = 1280;
        options.client_height = 720;
    }
    if (options.title.empty()) {
        options.title = "Brenmarlow控制端 / Brenmarlow Viewer";
    }
    state.options = std::move(options);
    state.input.set_input_handler(state.options.input_handler, 0);
    auto* widget = new ViewerWidget(window->private_);
    widget->setWindowTitle(from_utf8(state.options.title));
    widget->resize(state.options.client_width, state.options.client_height);
    {
        // The widget is published under state_mutex so posts from other threads after this point
        // see it.
        std::lock_guard lock(state.state_mutex);
        state.widget = widget;
    }
    window->widget_ = widget;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const std::shared_ptr<Private> shared = window->private_;
    // The clipboard text is cached on the GUI thread at start and on every change, so
    // clipboard_text can be read from other threads without calling Qt.
    const auto cache = [shared, clipboard] {
        const QString text = clipboard->text();
        std::lock_guard lock(shared->clipboard_mutex);
        shared->clipboard_text = text.toStdString();
    };
    cache();
    QObject::connect(clipboard, &QClipboard::dataChanged, widget, cache);
    if (state.options.fullscreen) {
        show_maximized_on_screen(*widget);
    } else {
        widget->show();
    }
    return window;
}

// The state is marked closing and its widget pointer cleared before the widget is deleted, so
// other threads stop posting to it; an owned QApplication is destroyed last, after its widget.
ViewerWindow::~ViewerWindow() {
    if (widget_ != nullptr) {
        QWidget* widget = widget_;
        widget_ = nullptr;
        {
            std::lock_guard lock(private_->state_mutex);
            private_->closing = true;
            private_->widget = nullptr;
        }
        widget->close();
        delete widget;
    }
    application_.reset();
}

QWidget* ViewerWindow::widget_for_tests() const { return widget_; }

bool ViewerWindow::submit_jpeg_frame(std::span<const std::uint8_t> jpeg,
                                     const std::optional<protocol::CursorState>& cursor) {
    // The frame event is posted only after the slot accepted the frame; a refused frame posts
    // nothing.
    if (!private_->frames.submit_jpeg(jpeg, cursor_from_protocol(cursor))) {
        return false;
    }
    private_->post(private_->frame_pending, frame_ready_event);
    return true;
}

bool ViewerWindow::submit_bgra_frame(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride, std::span<const std::uint8_t> pixels,
                                     const std::optional<protocol::CursorState>& cursor) {
    if (!private_->frames.submit_bgra(width, height, stride, pixels,
                                      cursor_from_protocol(cursor))) {
        return false;
    }
    private_->post(private_->frame_pending, frame_ready_event);
    return true;
}

bool ViewerWindow::submit_bgra_buffer(std::uint32_t width, std::uint32_t height,
                                      PixelBuffer&& pixels, PictureOrigin&& origin,
                                      const std::optional<protocol::CursorState>& cursor) {
    if (!private_->frames.submit_bgra_buffer(width, height, std::move(pixels), std::move(origin),
                                             cursor_from_protocol(cursor))) {
        return false;
    }
    private_->post(private_->frame_pending, frame_ready_event);
    return true;
}

// A new status clears the stats and collapses the card, so the text box shows until the next
// update_stats.
void ViewerWindow::set_status(std::string text) {
    {
        std::lock_guard lock(private_->status_mutex);
        private_->status_text = std::move(text);
        private_->stats.reset();
    }
    private_->overlay_expanded.store(false);
    private_->post(private_->status_pending, status_changed_event);
}

std::string ViewerWindow::status_text() const {
    std::lock_guard lock(private_->status_mutex);
    return private_->status_text;
}

void ViewerWindow::update_stats(const ViewerStatsSnapshot& snapshot) {
    {
        std::lock_guard lock(private_->status_mutex);
        // The formatted line is kept as status text too, which the text box shows whenever the
        // card has no room.
        private_->status_text = format_viewer_stats_line(snapshot);
        private_->stats = snapshot;
    }
    private_->post(private_->status_pending, status_changed_event);
}

void ViewerWindow::set_remote_cursor(const RemoteCursorState& cursor) {
    {
        std::lock_guard lock(private_->cursor_mutex);
        private_->cursor = cursor;
    }
    private_->post(private_->cursor_pending, cursor_changed_event);
}

void ViewerWindow::set_input_handler(ViewerInputHandler handler) {
    private_->input.set_input_handler(std::move(handler), tick_ms());
}

// The stop carries the generation current when it is posted; a later begin_message_loop raises the
// generation and removes queued stops, so a leftover cannot end a new loop.
void ViewerWindow::stop_message_loop() {
    std::lock_guard lock(private_->state_mutex);
    if (private_->widget && !private_->closing) {
        QCoreApplication::postEvent(private_->widget.data(),
                                    new StopLoopEvent(private_->loop_generation.load()));
    }
}

bool ViewerWindow::is_open() const {
    std::lock_guard lock(private_->state_mutex);
    return private_->widget && !private_->closing;
}

bool ViewerWindow::input_released() const { return private_->input.input_released(); }

// GUI thread only, before a loop starts: it clears stale stops, raises the generation and forgets
// the last quit code.
void ViewerWindow::begin_message_loop() {
    if (widget_ != nullptr) {
        QCoreApplication::removePostedEvents(widget_, stop_loop_event);
    }
    private_->loop_generation.fetch_add(1);
    private_->loop_running = true;
    private_->quit_code.reset();
}

int ViewerWindow::run_message_loop() {
    int code = 0;
    if (is_open()) {
        // private_->loop points at this local loop only while exec runs, so quit_loop reaches it
        // and nothing dangles afterwards.
        QEventLoop loop;
        private_->loop = &loop;
        code = loop.exec();
        private_->loop = nullptr;
    }
    end_message_loop();
    return code;
}

void ViewerWindow::end_message_loop() {
    // Removing stop events here too leaves none queued to reach the next loop.
    private_->loop_running = false;
    if (widget_ != nullptr) {
        QCoreApplication::removePostedEvents(widget_, stop_loop_event);
    }
}

void ViewerWindow::close() {
    std::lock_guard lock(private_->state_mutex);
    if (private_->widget && !private_->closing) {
        // A posted event cannot fail, so no timed send or retry is needed.
        QCoreApplication::postEvent(private_->widget.data(), new QEvent(close_request_event));
    }
}

// Runs events until duration_ms passes, returning none while the window is still open then, or the
// quit code (0 when none was set) once it is no longer open.
std::optional<int> ViewerWindow::pump_messages_for(std::int64_t duration_ms) {
    begin_message_loop();
    QElapsedTimer timer;
    timer.start();
    while (is_open()) {
        const std::int64_t left = duration_ms - timer.elapsed();
        if (left <= 0) {
            end_message_loop();
            return std::nullopt;
        }
        // Slices of at most 50 ms; a close quits the slice at once.
        QEventLoop slice;
        // With 120 ms left the slices last 50, 50 and 20 ms, so is_open is checked at least every
        // 50 ms.
        QTimer::singleShot(static_cast<int>(std::clamp<std::int64_t>(left, 1, 50)), &slice,
                           &QEventLoop::quit);
        private_->loop = &slice;
        slice.exec();
        private_->loop = nullptr;
    }
    end_message_loop();
    return private_->quit_code.value_or(0);
}

std::optional<std::string> ViewerWindow::clipboard_text() const {
    std::lock_guard lock(private_->clipboard_mutex);
    return private_->clipboard_text;
}

// Throws once the window is gone; the clipboard write is queued to the widget's thread, the GUI
// thread, where QClipboard must be used.
void ViewerWindow::post_clipboard_text(const std::string& text) {
    QWidget* widget = nullptr;
    {
        std::lock_guard lock(private_->state_mutex);
        widget = private_->widget.data();
    }
    if (widget == nullptr) {
        throw std::runtime_error("viewer window is closed");
    }
    const QString value = from_utf8(text);
    QMetaObject::invokeMethod(
        widget, [value] { QGuiApplication::clipboard()->setText(value); }, Qt::QueuedConnection);
}

namespace {

// Adapts ClipboardSync to ClipboardSink: local reads come from the window's cached text, remote
// writes are queued onto the GUI thread, and payloads travel as protocol bytes.
class ViewerClipboardSink final : public ClipboardSink {
  public:
    ViewerClipboardSink(std::shared_ptr<ViewerWindow> window, const std::string& device_id)
        : window_(window),
          sync_(
              device_id, [window] { return window->clipboard_text(); },
              [window](const std::string& text) { window->post_clipboard_text(text); }) {}

    void apply_remote(protocol::ByteView payload) override {
        sync_.apply_remote_payload(protocol::as_text(payload));
    }
    std::optional<protocol::Bytes> poll_local_change() override {
        std::optional<std::string> payload = sync_.poll_local_change();
        if (!payload) {
            return std::nullopt;
        }
        return protocol::Bytes(payload->begin(), payload->end());
    }

  private:
    std::shared_ptr<ViewerWindow> window_;
    ClipboardSync sync_;
};

}  // namespace

std::shared_ptr<ClipboardSink> make_viewer_clipboard(const std::shared_ptr<ViewerWindow>& window,
                                                     const std::string& device_id) {
    return std::make_shared<ViewerClipboardSink>(window, device_id);
}

}  // namespace brenmarlow::client
