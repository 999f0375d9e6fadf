#include "launcher/ui/window/launcher_qt_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QVBoxLayout>
#include <memory>

#include "launcher/build_flavor.h"
#include "launcher/client_launch_config.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/window/agent_client_bridge.h"
#include "launcher/ui/window/qt_launcher_dialogs.h"
#include "launcher/window_ops/launcher_window_core.h"

namespace brenmarlow::launcher {
namespace {

constexpr int status_bar_height_px = 24;

QApplication& ensure_application() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return *existing;
    }
    static int argc = 1;
    static char name[] = "Brenmarlow";
    static char* argv[] = {name, nullptr};
    // One per process, alive to its end: a new sign-in opens a new window on it.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// The top-level window: its close runs the window's shutdown and ends the loop; losing the
// activation stands for the loss of the pointer capture.
class LauncherTopWindow final : public QWidget {
  public:
    LauncherTopWindow(QEventLoop& loop) : loop_(loop) {}
    void set_dispatcher(LauncherDispatcher* dispatcher) { dispatcher_ = dispatcher; }

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (dispatcher_ != nullptr) {
            dispatcher_->on_destroy();
        }
        event->accept();
        loop_.exit(0);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ActivationChange && !isActiveWindow() &&
            dispatcher_ != nullptr) {
            dispatcher_->on_input_lost();
        }
        QWidget::changeEvent(event);
    }

  private:
    QEventLoop& loop_;
    LauncherDispatcher* dispatcher_ = nullptr;
};

std::string trimmed_text(const LauncherCanvas& canvas, ControlId id) {
    return trim_ascii_whitespace(wide_to_utf8(canvas.text(id)));
}

// A packaged configuration is found only after the window exists.
AgentClientFacts facts_of(const LauncherWindow& window, AgentClientFacts facts) {
    facts.agent_configuration_detected = window.agent_client_autostart;
    return facts;
}

}  // namespace

BuildFlavor flavor_of_window_class(std::string_view class_name) {
    const std::u16string name = utf8_to_wide(class_name);
    for (BuildFlavor flavor : {BuildFlavor::control, BuildFlavor::share}) {
        if (name == launcher_window_class_name(product_name(flavor))) {
            return flavor;
        }
    }
    return BuildFlavor::generic;
}

void install_launcher_handlers(LauncherWindowHandlers& handlers, LauncherChildren& children,
                               AgentClientWindow& agent_window, const AgentClientFacts& facts) {
    if (!handlers.start_agent_client) {
        handlers.start_agent_client = [&children, &agent_window, facts](LauncherWindow& window) {
            start_agent_client(children, agent_window, facts_of(window, facts),
                               AgentClientRole::host);
        };
    }
    if (!handlers.agent_client_watchdog_tick) {
        handlers.agent_client_watchdog_tick = [&children, &agent_window,
                                               facts](LauncherWindow& window) {
            agent_client_watchdog_tick(children, agent_window, facts_of(window, facts));
        };
    }
    if (!handlers.shutdown_owned_processes) {
        handlers.shutdown_owned_processes = [&children](LauncherWindow&) {
            shutdown_owned_processes(children);
        };
    }
}

int run_launcher_window_with(const LauncherWindowArguments& arguments, bool& logged_out,
                             LauncherWindowSetup setup) {
    ensure_application();
    QApplication::setQuitOnLastWindowClosed(false);
    const BuildFlavor flavor = flavor_of_window_class(arguments.window_class_name);
    const bool control = is_control_build(flavor);
    const bool agent_mode = arguments.run_mode == LauncherRunMode::agent;

    LauncherWindow window;
    window.context = make_launcher_context(flavor);
    if (setup.adjust_context) {
        setup.adjust_context(window.context);
    }
    window.launcher_mode = agent_mode ? 1 : 0;
    window.has_authorization_pipe = arguments.agent_authorization_fd >= 0;
    if (control && arguments.account_session != nullptr && arguments.release_config != nullptr) {
        // Borrowed: the entry keeps both alive across the window's whole life.
        window.account_session = std::shared_ptr<account::AccountSession>(
            std::shared_ptr<void>(), arguments.account_session);
        window.release_config = std::shared_ptr<const account::ReleaseConfig>(
            std::shared_ptr<void>(), arguments.release_config);
    }

    QtLauncherDialogs qt_dialogs(product_display_name(flavor));
    LauncherDialogs& dialogs = setup.dialogs != nullptr ? *setup.dialogs : qt_dialogs;

    LauncherChildren children;
    children.context = window.context;
    try {
        create_owned_process_job(children);
    } catch (const std::exception& error) {
        dialogs.message_box(product_display_name(flavor), operation_failed_message(error),
                            MessageIcon::error);
        return 1;
    }
    WindowAgentClient agent_window(window);
    AgentClientFacts facts;
    facts.agent_mode = agent_mode;
    facts.agent_authorized = arguments.agent_authorized;
    facts.authorization_fd = arguments.agent_authorization_fd;
    LauncherWindowHandlers handlers = std::move(setup.handlers);
    install_launcher_handlers(handlers, children, agent_window, facts);

    QEventLoop loop;
    int exit_code = 1;
    {
        auto top = std::make_unique<LauncherTopWindow>(loop);
        top->setWindowTitle(QString::fromStdU16String(product_display_name(flavor)));
        auto* layout = new QVBoxLayout(top.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* canvas = new LauncherCanvas(window, top.get());
        layout->addWidget(canvas, 1);
        QLabel* status_bar = nullptr;
        if (control) {
            // The status line sits below the canvas, so every rectangle of the client area stays.
            status_bar = new QLabel(
                QStringLiteral("全屏群控指挥中心已就绪 / Mission Control ready."), top.get());
            status_bar->setFixedHeight(status_bar_height_px);
            status_bar->setContentsMargins(12, 0, 12, 0);
            status_bar->setAutoFillBackground(true);
            QPalette palette = status_bar->palette();
            palette.setColor(QPalette::Window, QColor(247, 248, 250));
            status_bar->setPalette(palette);
            status_bar->setFont(canvas->fonts().body);
            layout->addWidget(status_bar);
            canvas->adopt_control(ControlId::status_label, status_bar);
        } else {
            canvas->setFixedSize(share_client_width_px, share_client_height_px);
            layout->setSizeConstraint(QLayout::SetFixedSize);
        }
        window.port = canvas;
        qt_dialogs.set_owner(top.get());
        LauncherDispatcher dispatcher(window, *canvas, handlers, dialogs);
        dispatcher.close_window = [top = top.get()] { top->close(); };
        canvas->set_dispatcher(&dispatcher);
        top->set_dispatcher(&dispatcher);
        if (control) {
            top->resize(share_client_width_px, share_client_height_px + status_bar_height_px);
        }

        if (!dispatcher.on_create()) {
            dispatcher.on_destroy();
        } else {
            bool restore = false;
            bool packaged = false;
            try {
                packaged = load_client_config_file(window);
            } catch (const std::exception& error) {
                set_status_text(window,
                                u"个人设置已忽略 / Profile ignored: " + exception_message(error));
            }
            if (!packaged) {
                try {
                    if (load_launcher_profile(window)) {
                        set_status_text(window, u"个人设置已加载 / Profile loaded.");
                        restore = control && !is_account_mode(window) &&
                                  setup.should_restore_wall && setup.should_restore_wall(window);
                    }
                } catch (const std::exception& error) {
                    set_status_text(
                        window, u"个人设置已忽略 / Profile ignored: " + exception_message(error));
                }
            }
            const bool lan_only =
                control && !agent_mode && !is_account_mode(window) &&
                is_lan_only_connection(trimmed_text(*canvas, ControlId::server_edit),
                                       trimmed_text(*canvas, ControlId::token_file_edit));
            if (!agent_mode) {
                if (control && !arguments.start_minimized) {
                    top->showMaximized();
                } else if (arguments.start_minimized) {
                    top->showMinimized();
                } else {
                    top->show();
                }
            }
            if (packaged) {
                canvas->post(WindowMessage::start_agent_client, 0, 0);
            }
            if (control && restore) {
                canvas->post(WindowMessage::restore_wall, 0, 0);
            }
            if (lan_only) {
                canvas->post(WindowMessage::lan_startup_connect, 0, 0);
            }
            LauncherSession session{window, *canvas, dispatcher, *top, status_bar};
            if (setup.started) {
                setup.started(session);
            }
            exit_code = dispatcher.destroyed() ? 0 : loop.exec();
        }
        dispatcher.on_destroy();
        canvas->set_dispatcher(nullptr);
        top->set_dispatcher(nullptr);
        window.port = nullptr;
        top.reset();  // the canvas goes with it, and its queued messages with what they own
    }
    close_owned_process_job(children);
    logged_out = window.logged_out;
    return exit_code;
}

int run_launcher_window(const LauncherWindowArguments& arguments, bool& logged_out) {
    return run_launcher_window_with(arguments, logged_out, {});
}

}  // namespace brenmarlow::launcher
