/*
 * Builds a fixed-size Qt window with three read-only value fields, copy buttons, a status label
 * and a stop button. It implements LanRelayView by mapping each call onto these widgets and two
 * QTimers. Clicks, timeouts and the close box are forwarded to the controller it owns. The server
 * thread's end arrives as a custom posted event that event() hands to the controller on the GUI
 * thread. run_lan_relay_window checks the display, turns SIGTERM and SIGINT into a window close
 * through a signalfd, runs the event loop and tears down in order.
 */
#include "server/window/lan_relay_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/x_display.h"

namespace brenmarlow::server {
namespace {

namespace texts = lan_relay_texts;

constexpr int client_width = 720;
constexpr int client_height = 392;
// A custom event type in Qt's user range; event() recognises it.
const QEvent::Type server_finished_event = static_cast<QEvent::Type>(QEvent::User + 1);

QString qt_text(std::string_view text) {
    // The explicit size means the view does not need a terminating null.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The texts carry Windows line breaks; a label shows a plain one.
QString display_text(std::string_view text) {
    QString shown = qt_text(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

QLabel* add_label(QWidget* parent, std::string_view text, QRect geometry) {
    // The parent widget owns and deletes every child created here.
    auto* label = new QLabel(qt_text(text), parent);
    label->setGeometry(geometry);
    return label;
}

QLineEdit* add_value(QWidget* parent, const char* name, QRect geometry) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    // Read-only: the user can select and copy the value but not change it.
    edit->setReadOnly(true);
    edit->setGeometry(geometry);
    return edit;
}

QPushButton* add_button(QWidget* parent, const char* name, std::string_view text, QRect geometry) {
    auto* button = new QPushButton(qt_text(text), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(geometry);
    return button;
}

void default_message_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

}  // namespace

LanRelayWindow::LanRelayWindow(LanRelaySetup setup, QWidget* parent)
    : QWidget(parent),
      message_box_(default_message_box),
      controller_(std::make_unique<LanRelayController>(*this, std::move(setup))) {
    setWindowTitle(qt_text(texts::window_title));
    setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
    // Every geometry below assumes this 720 by 392 client area.
    setFixedSize(client_width, client_height);

    add_label(this, texts::heading, {24, 18, 660, 24});
    add_label(this, texts::instructions, {24, 48, 660, 20});
    add_label(this, texts::server_label, {24, 82, 150, 20});
    server_edit_ = add_value(this, "server_edit", {24, 104, 548, 26});
    auto* copy_server =
        add_button(this, "copy_server_button", texts::copy_button, {584, 103, 110, 28});
    add_label(this, texts::token_file_label, {24, 144, 220, 20});
    token_file_edit_ = add_value(this, "token_file_edit", {24, 166, 548, 26});
    auto* copy_token =
        add_button(this, "copy_token_file_button", texts::copy_button, {584, 165, 110, 28});
    add_label(this, texts::secret_file_label, {24, 206, 300, 20});
    secret_file_edit_ = add_value(this, "secret_file_edit", {24, 228, 548, 26});
    auto* copy_secret =
        add_button(this, "copy_secret_file_button", texts::copy_button, {584, 227, 110, 28});
    status_label_ = add_label(this, texts::preparing, {24, 270, 670, 52});
    status_label_->setObjectName(QStringLiteral("status_label"));
    status_label_->setWordWrap(true);
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* copy_all =
        add_button(this, "copy_all_button", texts::copy_all_button, {24, 336, 160, 32});
    stop_button_ = add_button(this, "stop_button", texts::stop_button, {474, 336, 220, 32});
    // As the default button, Enter triggers stop and close.
    stop_button_->setDefault(true);
    stop_button_->setFocus();

    connect(copy_server, &QPushButton::clicked, this,
            [this] { controller_->on_copy(LanRelayCopyItem::server); });
    connect(copy_token, &QPushButton::clicked, this,
            [this] { controller_->on_copy(LanRelayCopyItem::token_file); });
    connect(copy_secret, &QPushButton::clicked, this,
            [this] { controller_->on_copy(LanRelayCopyItem::secret_file); });
    connect(copy_all, &QPushButton::clicked, this,
            [this] { controller_->on_copy(LanRelayCopyItem::all); });
    connect(stop_button_, &QPushButton::clicked, this, [this] { controller_->begin_close(); });

    // The start timer fires once; the stop timer repeats every interval until the controller kills
    // it.
    start_timer_.setSingleShot(true);
    connect(&start_timer_, &QTimer::timeout, this,
            [this] { controller_->on_timer(LanRelayTimer::start); });
    connect(&stop_timer_, &QTimer::timeout, this,
            [this] { controller_->on_timer(LanRelayTimer::stop_poll); });

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centers the window, e.g. on a 1920x1080 area at the origin: x = 600, y = 344; std::max
        // keeps it on screen when the area is smaller.
        move(std::max(0, area.x() + (area.width() - client_width) / 2),
             std::max(0, area.y() + (area.height() - client_height) / 2));
    }
}

LanRelayWindow::~LanRelayWindow() {
    // The server thread may still post to this object; it must be gone first.
    controller_->shutdown();
}

void LanRelayWindow::start_relay() { controller_->start(); }

void LanRelayWindow::set_status(const std::string& text) {
    status_label_->setText(display_text(text));
}

void LanRelayWindow::set_server_text(const std::string& text) {
    server_edit_->setText(qt_text(text));
}

void LanRelayWindow::set_token_file_text(const std::string& text) {
    token_file_edit_->setText(qt_text(text));
}

void LanRelayWindow::set_secret_file_text(const std::string& text) {
    secret_file_edit_->setText(qt_text(text));
}

void LanRelayWindow::set_stop_button(const std::string& text, bool enabled) {
    stop_button_->setText(qt_text(text));
    stop_button_->setEnabled(enabled);
}

QTimer& LanRelayWindow::timer_of(LanRelayTimer timer) {
    return timer == LanRelayTimer::start ? start_timer_ : stop_timer_;
}

void LanRelayWindow::start_timer(LanRelayTimer timer, int interval_ms) {
    timer_of(timer).start(interval_ms);
}

void LanRelayWindow::kill_timer(LanRelayTimer timer) { timer_of(timer).stop(); }

void LanRelayWindow::destroy_window() {
    destroyed_ = true;
    // allow_close_ lets the closeEvent raised by close() be accepted; the stopped timers can no
    // longer call on_timer.
    allow_close_ = true;
    start_timer_.stop();
    stop_timer_.stop();
    close();
}

void LanRelayWindow::copy_to_clipboard(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        // The controller catches this and shows the sentence in an error box.
        throw std::runtime_error("The clipboard is not available.");
    }
    clipboard->setText(qt_text(text));
}

void LanRelayWindow::show_error_box(const std::string& text) {
    message_box_(this, windowTitle(), display_text(text));
}

void LanRelayWindow::post_server_finished() {
    // postEvent may be called from the server thread; Qt takes ownership of the event and delivers
    // it on the GUI thread.
    QCoreApplication::postEvent(this, new QEvent(server_finished_event));
}

void LanRelayWindow::closeEvent(QCloseEvent* event) {
    // Only destroy_window sets allow_close_, so every other close goes through the controller
    // first.
    if (allow_close_) {
        event->accept();
        return;
    }
    // The close box stops the relay first; the window closes once the server thread ends.
    event->ignore();
    controller_->begin_close();
}

bool LanRelayWindow::event(QEvent* event) {
    // The posted end of the server thread is handled here on the GUI thread.
    if (event->type() == server_finished_event) {
        controller_->on_server_finished();
        return true;
    }
    return QWidget::event(event);
}

int run_lan_relay_window(int argc, char** argv) {
    // Qt aborts on a display it cannot open.
    if (!platform::qt_display_reachable()) {
        std::cerr << "BrenmarlowServer UI failed: " << platform::display_unavailable_text()
                  << "; pass options to run the relay in the console.\n";
        return 1;
    }
    // QApplication keeps references to its arguments for its whole life.
    std::vector<std::string> arguments(argv, argv + argc);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    // SIGTERM and SIGINT close the window like its close box, which stops the relay in order.
    // Blocked before any thread starts, so that every thread inherits the mask.
    sigset_t stop_signals;
    // With both signals blocked, they are read from the signalfd instead of running their default
    // action.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // If signalfd fails, no notifier is created.
    const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);

    // QApplication takes the count by reference and may remove its own options from it.
    int qt_argc = argc;
    QApplication application(qt_argc, pointers.data());

    int exit_code = 0;
    std::unique_ptr<LanRelayWindow> window;
    std::unique_ptr<QSocketNotifier> signal_notifier;
    try {
        window = std::make_unique<LanRelayWindow>(default_lan_relay_setup());
        if (signal_fd >= 0) {
            signal_notifier = std::make_unique<QSocketNotifier>(signal_fd, QSocketNotifier::Read);
            QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, window.get(),
                             [&window, signal_fd] {
                                 signalfd_siginfo info{};
                                 // The descriptor is non-blocking, so this drains every pending
                                 // record and stops when read fails.
                                 while (::read(signal_fd, &info, sizeof info) ==
                                        static_cast<ssize_t>(sizeof info)) {
                                 }
                                 // close() goes through closeEvent, which starts the controller's
                                 // stop.
                                 window->close();
                             });
        }
        window->show();
        window->start_relay();
        // Any non-zero exit status from the event loop becomes 1.
        exit_code = application.exec() == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        // Catches a failure while building, showing or starting the window, after QApplication
        // exists.
        QMessageBox::critical(nullptr, qt_text(texts::window_title),
                              display_text(std::string(texts::ui_failed) + error.what()));
        exit_code = 1;
    }
    // The notifier goes first because its handler uses the window; the window's destructor joins
    // the server thread while QApplication still exists, and the descriptor is closed after its
    // notifier is gone.
    signal_notifier.reset();
    window.reset();
    if (signal_fd >= 0) {
        ::close(signal_fd);
    }
    return exit_code;
}

}  // namespace brenmarlow::server
