/*
 * Runs one launcher window session on the process's existing QApplication and returns its exit
 * code and whether the user logged out. It builds the window record, the owned child-process job,
 * the commands and the dispatcher, then lays out a top window with the painted canvas (plus a
 * status line in control builds). Before a local event loop runs until the window closes, it loads
 * the packaged config or profile and posts startup messages. Teardown follows a fixed order: the
 * dispatcher is shut down and detached, the top window and canvas are deleted, the job is closed
 * and only then are the wall's pointers into the children cleared. LauncherWindowSetup lets a
 * caller replace dialogs, commands, context and restore decisions, and see the started session.
 */
#include "launcher/ui/window/launcher_qt_window.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <memory>
#include <span>

#include "platform/qt/window_manager_presence.h"
#include "launcher/build_flavor.h"
#include "launcher/client_launch_config.h"
#include "launcher/fullscreen_monitors.h"
#include "launcher/instance_activation.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/agent_setup_action.h"
#include "launcher/ui/device_group_commands.h"
#include "launcher/ui/live_policy_sync.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/quick_actions.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/wall_connection.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/wall_view_commands.h"
#include "launcher/ui/window/agent_client_bridge.h"
#include "launcher/ui/window/core_launcher_commands.h"
#include "launcher/ui/window/launcher_control_factory.h"
#include "launcher/ui/window/paint/launcher_painting.h"
#include "launcher/ui/window/paint/owner_drawn_controls.h"
#include "launcher/ui/window/qt_launcher_dialogs.h"
#include "launcher/window_ops/launcher_window_core.h"
#include "platform/fd_io.h"
#include "platform/qt/qt_application_scope.h"
#include "platform/x_display.h"

namespace brenmarlow::launcher {
namespace {

// Also added to the control window's initial height, so the canvas keeps its full size above the
// status line.
constexpr int status_bar_height_px = 24;
constexpr std::string_view launcher_window_failed_text =
    "无法创建 Brenmarlow 启动窗口 / Could not create Brenmarlow launcher window: ";

// The top-level window: its close runs the window's shutdown and ends the loop; losing the
// activation stands for the loss of the pointer capture.
class LauncherTopWindow final : public QWidget {
  public:
    // Holds the loop by reference; the loop is declared before the window, so it outlives it.
    LauncherTopWindow(QEventLoop& loop) : loop_(loop) {}
    void set_dispatcher(LauncherDispatcher* dispatcher) { dispatcher_ = dispatcher; }

  protected:
    // Runs the dispatcher's shutdown, then ends the loop with 0, which becomes the session's exit
    // code; once the dispatcher is detached, only the loop is ended.
    void closeEvent(QCloseEvent* event) override {
        if (dispatcher_ != nullptr) {
            dispatcher_->on_destroy();
        }
        event->accept();
        loop_.exit(0);
    }
    // Only losing activation counts, not gaining it, and the base handler still runs.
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

// Reads a control's UTF-16 text, converts it to UTF-8 and trims ASCII whitespace.
std::string trimmed_text(const LauncherCanvas& canvas, ControlId id) {
    return trim_ascii_whitespace(wide_to_utf8(canvas.text(id)));
}

}  // namespace

// Compares the class name with each flavor's window class name; a name that matches neither gives
// the generic flavor.
BuildFlavor flavor_of_window_class(std::string_view class_name) {
    const std::u16string name = utf8_to_wide(class_name);
    for (BuildFlavor flavor : {BuildFlavor::control, BuildFlavor::share}) {
        if (name == launcher_window_class_name(product_name(flavor))) {
            return flavor;
        }
    }
    return BuildFlavor::generic;
}

// What the wall's own code reaches of the launcher core through the record.
void connect_wall_to_children(LauncherWindow& window, LauncherChildren& children) {
    // Every hook captures the window or the children by reference, so they are valid only while
    // both exist; run_launcher_window_with clears them after closing the job.
    WallDriverState& driver = window.wall.driver;
    driver.children = &children;
    driver.hooks.end_tile_input = [&window] { window.wall.end_tile_input(window.port); };
    driver.hooks.apply_relay_connection_change =
        [&window](const LauncherConnectionSettings& settings) {
            apply_relay_connection_change(window, settings);
        };
    window.stop_fullscreen_monitor = [&children](std::int32_t slot, std::string_view reason) {
        stop_previous_fullscreen_monitor(children, slot, reason);
    };
    window.file_batch_in_progress = [&window] { return file_batch_in_progress(window); };
    window.file_batch_figures = transfer_strip_batch;
}

// While the window runs, a second start of the product brings it forward (shown, restored and
// raised); the entry's listener calls from its own thread, so the handler only posts.
class ActivationScope {
  public:
    // A null activation installs nothing. The handler only queues a call onto the widget's thread,
    // because the listener calls it from its own thread.
    ActivationScope(InstanceActivation* activation, QWidget& top) : activation_(activation) {
        if (activation_ == nullptr) {
            return;
        }
        QWidget* target = &top;
        activation_->set_handler([target] {
            QMetaObject::invokeMethod(
                target,
                [target] {
                    // Clears only the minimized bit, so a maximized window returns maximized.
                    target->setWindowState(target->windowState() & ~Qt::WindowMinimized);
                    target->show();
                    target->raise();
                    target->activateWindow();
                },
                Qt::QueuedConnection);
        });
    }
    // Removes the handler so that no later activation can queue work for a widget that is gone;
    // the scope ends before the top window is reset.
    ~ActivationScope() {
        if (activation_ != nullptr) {
            activation_->clear_handler();
        }
    }
    ActivationScope(const ActivationScope&) = delete;
    ActivationScope& operator=(const ActivationScope&) = delete;

  private:
    InstanceActivation* activation_;
};

// The painters, and owner-drawn buttons, combo items and menus bound to this call's window
// record; the canvas owns them, so no control outlives the record it paints.
namespace {

// The plain factory is copied into each lambda, and make_button captures the window record by
// reference, so these makers may only be used while the record lives.
LauncherCanvasContext painted_canvas_context(LauncherWindow& window) {
    LauncherCanvasContext context;
    context.painter = paint_launcher_canvas;
    const LauncherControlFactory plain = plain_launcher_control_factory();
    context.factory.make_button = [&window, plain](QWidget* parent,
                                                   ControlId id) -> QAbstractButton* {
        // Owner-drawn buttons are not auto-default; every other button comes from the plain
        // factory.
        if (is_owner_drawn_button(id)) {
            auto* button = new OwnerDrawnButton(window, id, parent);
            button->setAutoDefault(false);
            return button;
        }
        return plain.make_button(parent, id);
    };
    context.factory.make_combo = [plain](QWidget* parent, ControlId id) {
        QComboBox* combo = plain.make_combo(parent, id);
        own_draw_combo(*combo);
        return combo;
    };
    context.factory.make_menu = [plain](QWidget* parent) {
        QMenu* menu = plain.make_menu(parent);
        // Qt's setStyle does not take ownership, so the style is parented to the menu and deleted
        // with it.
        auto* style = new LauncherMenuStyle;
        style->setParent(menu);
        menu->setStyle(style);
        return menu;
    };
    return context;
}

}  // namespace

// Returns 1 without a window when there is no application or the process job cannot be created;
// otherwise it returns the loop's exit code, or 0 when the dispatcher was destroyed before the
// loop started.
int run_launcher_window_with(const LauncherWindowArguments& arguments, bool& logged_out,
                             LauncherWindowSetup setup) {
    const BuildFlavor flavor = flavor_of_window_class(arguments.window_class_name);
    // The one QApplication of main's scope; a new sign-in opens a new window on it.
    if (platform::QtApplicationScope::application() == nullptr) {
        // The message goes straight to stderr, because there is no application to show a dialog.
        const std::string line = wide_to_utf8(product_display_name(flavor)) + ": " +
                                 std::string(launcher_window_failed_text) +
                                 platform::display_unavailable_text() + "\n";
        (void)platform::write_fully(STDERR_FILENO, std::as_bytes(std::span(line)));
        return 1;
    }
    // Closing this window must not quit the application; only the local loop ends, so a later
    // sign-in can open a new window.
    QApplication::setQuitOnLastWindowClosed(false);
    const bool control = is_control_build(flavor);
    const bool agent_mode = arguments.run_mode == LauncherRunMode::agent;

    LauncherWindow window;
    window.context = make_launcher_context(flavor);
    if (control) {
        window.context.active_account = arguments.active_account;
    }
    if (setup.adjust_context) {
        setup.adjust_context(window.context);
    }
    window.launcher_mode = agent_mode ? 1 : 0;
    // A negative descriptor means no authorization pipe.
    window.has_authorization_pipe = arguments.agent_authorization_fd >= 0;
    if (control && arguments.account_session != nullptr && arguments.release_config != nullptr) {
        // Borrowed: the entry keeps both alive across the window's whole life.
        window.account_session = std::shared_ptr<account::AccountSession>(
            std::shared_ptr<void>(), arguments.account_session);
        window.release_config = std::shared_ptr<const account::ReleaseConfig>(
            std::shared_ptr<void>(), arguments.release_config);
    }
    if (window.account_session != nullptr) {
        window.account_snapshot = window.account_session->snapshot();
    }

    QtLauncherDialogs qt_dialogs(product_display_name(flavor));
    // A dialogs object from setup replaces the Qt one; the Qt one still exists and is given its
    // owner window below.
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
    CoreLauncherCommands core_commands(window, children, agent_window, facts);
    LauncherCommands& commands =
        setup.commands ? setup.commands(core_commands, window) : core_commands;
    connect_wall_to_children(window, children);

    QEventLoop loop;
    // Stays 1 when on_create fails, because the loop then never runs.
    int exit_code = 1;
    {
        auto top = std::make_unique<LauncherTopWindow>(loop);
        top->setWindowTitle(QString::fromStdU16String(product_display_name(flavor)));
        auto* layout = new QVBoxLayout(top.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // Parented to the top window, so it is deleted with it.
        auto* canvas = new LauncherCanvas(window, painted_canvas_context(window), top.get());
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
            // Registered under status_label, so the canvas can find the label by that id as it
            // does its own controls.
            canvas->adopt_control(ControlId::status_label, status_bar);
        } else {
            // Share builds use a fixed client size, and the layout fixes the window to it.
            canvas->setFixedSize(share_client_width_px, share_client_height_px);
            layout->setSizeConstraint(QLayout::SetFixedSize);
        }
        // The port is set before the dispatcher exists and cleared again before the canvas is
        // deleted.
        window.port = canvas;
        canvas->set_dialogs(&dialogs);
        qt_dialogs.set_owner(top.get());
        LauncherDispatcher dispatcher(window, *canvas, commands, dialogs);
        // Closing goes through the top window, so closeEvent runs the shutdown and ends the loop.
        dispatcher.close_window = [top = top.get()] { top->close(); };
        canvas->set_dispatcher(&dispatcher);
        top->set_dispatcher(&dispatcher);
        if (control) {
            top->resize(share_client_width_px, share_client_height_px + status_bar_height_px);
        }

        // When creation fails, shutdown runs at once and nothing is loaded, shown or run.
        if (!dispatcher.on_create()) {
            dispatcher.on_destroy();
        } else {
            bool restore = false;
            bool packaged = false;
            try {
                // A packaged config file skips the personal profile; a failure to read either only
                // sets a status line.
                packaged = load_client_config_file(window);
            } catch (const std::exception& error) {
                set_status_text(window,
                                u"个人设置已忽略 / Profile ignored: " + exception_message(error));
            }
            if (!packaged) {
                try {
                    if (load_launcher_profile(window)) {
                        set_status_text(window, u"个人设置已加载 / Profile loaded.");
                        // Restoring is considered only in control builds outside account mode,
                        // after a profile has loaded, and setup may replace the default decision.
                        restore = control && !is_account_mode(window) &&
                                  (setup.should_restore_wall ? setup.should_restore_wall(window)
                                                             : should_restore_wall(window));
                    }
                } catch (const std::exception& error) {
                    set_status_text(
                        window, u"个人设置已忽略 / Profile ignored: " + exception_message(error));
                }
            }
            // Read from the edit fields after loading, so it reflects the loaded server and token
            // file.
            const bool lan_only =
                control && !agent_mode && !is_account_mode(window) &&
                is_lan_only_connection(trimmed_text(*canvas, ControlId::server_edit),
                                       trimmed_text(*canvas, ControlId::token_file_edit));
            // Agent mode shows no window at all.
            if (!agent_mode) {
                if (control && !arguments.start_minimized) {
                    client::show_maximized_on_screen(*top);
                } else if (arguments.start_minimized) {
                    top->showMinimized();
                } else {
                    top->show();
                }
            }
            // Posted rather than run, so these messages are handled in this order once the loop is
            // running.
            if (packaged) {
                canvas->post(WindowMessage::start_agent_client);
            }
            if (control && restore) {
                canvas->post(WindowMessage::restore_wall);
            }
            if (lan_only) {
                canvas->post(WindowMessage::lan_startup_connect);
            }
            LauncherSession session{window, *canvas, dispatcher, *top, status_bar};
            const ActivationScope activation(arguments.instance_activation, *top);
            if (setup.started) {
                setup.started(session);
            }
            // If the dispatcher was already destroyed, for example by a close during
            // setup.started, the loop is skipped and 0 is returned.
            exit_code = dispatcher.destroyed() ? 0 : loop.exec();
        }
        // Runs on every path, also after closeEvent or a failed creation has already run it.
        dispatcher.on_destroy();
        canvas->set_dispatcher(nullptr);
        top->set_dispatcher(nullptr);
        window.port = nullptr;
        top.reset();  // the canvas goes with it, and its queued messages with what they own
    }
    // The job closes only after the window and canvas are gone.
    close_owned_process_job(children);
    // The children go before the record: nothing in it may reach them any more.
    window.wall.driver.children = nullptr;
    // Clearing the hooks drops their references to the window and the children.
    window.wall.driver.hooks = {};
    window.stop_fullscreen_monitor = nullptr;
    // Taken from the record after shutdown, so changes made during it are included.
    logged_out = window.logged_out;
    return exit_code;
}

// Runs with an empty setup: Qt dialogs, core commands and the default restore decision.
int run_launcher_window(const LauncherWindowArguments& arguments, bool& logged_out) {
    return run_launcher_window_with(arguments, logged_out, {});
}

}  // namespace brenmarlow::launcher
