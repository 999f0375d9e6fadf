/*
 * Tests for the launcher window's controls, run through the WindowRun harness for one build flavor
 * (control, share or generic) at a time. Each test sets fake command overrides on run.commands.on,
 * then drives the session's canvas and dispatcher inside run.run. It checks visibility, text,
 * geometry and timers, and counts how often each fake was called. Results captured by reference
 * are checked after run.run returns. The small helpers send synthetic Qt events straight to a
 * widget, so their effects can be seen on the very next line.
 */
#include "launcher/ui/window/launcher_controls.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QWheelEvent>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/launcher/ui/window/window_test_support.h"

namespace brenmarlow::launcher {
namespace {

using test::WindowRun;

// A control counts as shown only if the canvas has made it and its own hidden flag is clear, so
// EXPECT_FALSE(shown(...)) passes both for a control that was never created and for one that is
// hidden.
bool shown(LauncherSession& session, ControlId id) {
    QWidget* widget = session.canvas.control(id);
    return widget != nullptr && !widget->isHidden();
}

// Sends only a KeyPress with no release, delivered synchronously by sendEvent, so the field's text
// has already changed when the caller checks it.
void key(QWidget* target, int code) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
}

// A purely vertical angle delta at a fixed point inside the widget; callers pass multiples of 120,
// so 360 stands for three notches in one event.
void wheel(QWidget* target, int delta) {
    QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &event);
}

// Records the creation count and the sort combo's pointer, then lays out again. An equal count and
// the same pointer show the second pass reused the existing widgets instead of making new ones.
TEST(LauncherControls, ASecondLayoutPassCreatesNothing) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        const std::uint64_t made = session.canvas.controls_made();
        const QWidget* sort = session.canvas.control(ControlId::sort_combo);
        relayout_console_controls(session.canvas, session.dispatcher);
        session.dispatcher.on_resize();
        EXPECT_EQ(session.canvas.controls_made(), made);
        EXPECT_EQ(session.canvas.control(ControlId::sort_combo), sort);
        // Both lists of the settings exist in the control product, off-screen.
        EXPECT_TRUE(session.canvas.has_control(ControlId::input_grantees_edit));
        // Absent and hidden both satisfy this check, so it only proves the config path field is
        // not visible.
        EXPECT_FALSE(shown(session, ControlId::config_path_edit));
    });
}

// With the settings panel open, the toolbar and sidebar entry points hide and the settings fields
// show. Three settings combos stay hidden in the control flavor. After the panel closes, clicking
// the sidebar button collapses the sidebar but leaves that button on screen, so it can be expanded
// again.
TEST(LauncherControls, ThePanelHidesTheToolbarAndTheCollapsedSidebarKeepsItsButton) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        for (ControlId id :
             {ControlId::sort_combo, ControlId::mode_single_button, ControlId::refresh_button,
              ControlId::new_group_button, ControlId::account_button}) {
            // The id is streamed as an integer so a failure names the control that broke the
            // expectation.
            EXPECT_TRUE(shown(session, id)) << static_cast<int>(id);
        }
        session.dispatcher.set_settings_panel_open(true);
        for (ControlId id :
             {ControlId::sort_combo, ControlId::mode_single_button, ControlId::mode_group_button,
              ControlId::refresh_button, ControlId::new_group_button, ControlId::search_edit,
              ControlId::sidebar_button}) {
            EXPECT_FALSE(shown(session, id)) << static_cast<int>(id);
        }
        for (ControlId id :
             {ControlId::server_edit, ControlId::token_file_edit, ControlId::transport_secret_edit,
              ControlId::video_quality_combo, ControlId::capture_fps_edit, ControlId::fps_up_button,
              ControlId::agent_setup_button, ControlId::save_button, ControlId::settings_button}) {
            EXPECT_TRUE(shown(session, id)) << static_cast<int>(id);
        }
        // These three combos stay hidden even with the panel open.
        for (ControlId id : {ControlId::transport_encryption_combo, ControlId::video_codec_combo,
                             ControlId::layout_combo}) {
            EXPECT_FALSE(shown(session, id)) << static_cast<int>(id);
        }
        session.dispatcher.set_settings_panel_open(false);
        session.dispatcher.on_command(ControlId::sidebar_button, ControlNotification::clicked);
        EXPECT_TRUE(session.window.sidebar_collapsed);
        EXPECT_TRUE(shown(session, ControlId::sidebar_button));
        for (ControlId id : {ControlId::settings_button, ControlId::account_button,
                             ControlId::search_edit, ControlId::new_group_button}) {
            EXPECT_FALSE(shown(session, id)) << static_cast<int>(id);
        }
        // A collapse also reports itself in the status label with the bilingual text.
        EXPECT_EQ(session.canvas.text(ControlId::status_label),
                  u"设备分组栏已收起 / Device group sidebar collapsed.");
    });
}

// Traces the fps field and counts commits. Up turns 12 into 13 (commit 1). Down twice gives 11
// (commits 2 and 3). One wheel event of 360 gives 12 (commit 4). Return on "0" gives "1" (commit
// 5). The button turns 1 into 2 (commit 6). setText itself commits nothing, which is why the total
// is 5 after five events.
TEST(LauncherControls, FpsKeysWheelAndReturnStepOnceAndCommit) {
    WindowRun run(BuildFlavor::control);
    int commits = 0;
    run.commands.on.sync_live_video_policy = [&commits](LauncherWindow&) { ++commits; };
    run.run([&](LauncherSession& session) {
        session.dispatcher.set_settings_panel_open(true);
        auto* fps = qobject_cast<QLineEdit*>(session.canvas.control(ControlId::capture_fps_edit));
        ASSERT_NE(fps, nullptr);
        // At most two digits can be typed into the field.
        EXPECT_EQ(fps->maxLength(), 2);
        fps->setText(QStringLiteral("12"));
        key(fps, Qt::Key_Up);
        EXPECT_EQ(fps->text(), QStringLiteral("13"));
        key(fps, Qt::Key_Down);
        key(fps, Qt::Key_Down);
        EXPECT_EQ(fps->text(), QStringLiteral("11"));
        wheel(fps, 360);  // one step per wheel event, whatever its size
        EXPECT_EQ(fps->text(), QStringLiteral("12"));
        fps->setText(QStringLiteral("0"));
        key(fps, Qt::Key_Return);
        EXPECT_EQ(fps->text(), QStringLiteral("1"));
        EXPECT_EQ(commits, 5);
        session.dispatcher.on_command(ControlId::fps_up_button, ControlNotification::clicked);
        EXPECT_EQ(fps->text(), QStringLiteral("2"));
        EXPECT_EQ(commits, 6);
    });
}

// The wall sits at position 4 with 3 visible and page_count 9. The fake scroll_wall_to only
// records, so every action starts from 4: single add 5, single sub 3, page add 4+3=7, page sub
// 4-3=1, minimum 0 and maximum 8. The bar's own 0..20 range does not produce these values.
TEST(LauncherControls, ScrollBarActionsMoveTheWall) {
    WindowRun run(BuildFlavor::control);
    std::vector<std::int32_t> positions;
    run.commands.on.scroll_wall_to = [&positions](LauncherWindow&, std::int32_t position) {
        positions.push_back(position);
    };
    run.run([&](LauncherSession& session) {
        session.window.devices.scroll_position = 4;
        session.window.devices.scroll_visible = 3;
        session.window.devices.page_count = 9;
        auto* bar = qobject_cast<QScrollBar*>(session.canvas.control(ControlId::wall_scrollbar));
        ASSERT_NE(bar, nullptr);
        // With tracking off, Qt reports a dragged value only when the handle is released, so a
        // drag asks for one wall scroll rather than one per step.
        EXPECT_FALSE(bar->hasTracking());
        bar->setEnabled(true);
        bar->setRange(0, 20);
        for (auto action :
             {QAbstractSlider::SliderSingleStepAdd, QAbstractSlider::SliderSingleStepSub,
              QAbstractSlider::SliderPageStepAdd, QAbstractSlider::SliderPageStepSub,
              QAbstractSlider::SliderToMinimum, QAbstractSlider::SliderToMaximum}) {
            bar->triggerAction(action);
        }
    });
    EXPECT_EQ(positions, (std::vector<std::int32_t>{5, 3, 7, 1, 0, 8}));
}

// Each keystroke restarts the 300 ms search_delay timer, so three quick edits run no search.
// Firing the timer by hand runs apply_search exactly once and leaves the timer stopped.
TEST(LauncherControls, FastTypingRestartsOneSearch) {
    WindowRun run(BuildFlavor::control);
    int searches = 0;
    run.commands.on.apply_search = [&searches](LauncherWindow&) { ++searches; };
    run.run([&](LauncherSession& session) {
        // The placeholder flag starts set and clears once text is typed, which is checked after
        // the loop.
        EXPECT_TRUE(session.window.devices.search_placeholder);
        auto* search = qobject_cast<QLineEdit*>(session.canvas.control(ControlId::search_edit));
        ASSERT_NE(search, nullptr);
        EXPECT_EQ(search->placeholderText(), QString::fromUtf16(search_cue_text));
        for (const char* text : {"a", "ag", "age"}) {
            search->setText(QString::fromLatin1(text));
            EXPECT_TRUE(session.canvas.timer_active(WindowTimer::search_delay));
        }
        EXPECT_FALSE(session.window.devices.search_placeholder);
        EXPECT_EQ(session.canvas.timer_interval(WindowTimer::search_delay), 300);
        EXPECT_EQ(searches, 0);
        session.dispatcher.on_timer(WindowTimer::search_delay);
        EXPECT_EQ(searches, 1);
        EXPECT_FALSE(session.canvas.timer_active(WindowTimer::search_delay));
    });
}

// Worked geometry on the sharing card. The device id field sits at x 46+454=500, y 280+16=296,
// width 868-542+72=398. The browse button sits at x 46+868-80=834, y 280+3*64+16=488, three
// 64-pixel rows further down.
TEST(LauncherControls, TheSharingHomeCardPlacesItsFields) {
    WindowRun run(BuildFlavor::share);
    run.run([&](LauncherSession& session) {
        EXPECT_EQ(session.canvas.control(ControlId::device_id_edit)->geometry(),
                  QRect(46 + 454, 280 + 16, 868 - 542 + 72, 24));
        EXPECT_EQ(session.canvas.control(ControlId::token_browse_button)->geometry(),
                  QRect(46 + 868 - 80, 280 + 3 * 64 + 16, 64, 24));
        // Both ids resolve to the same widget pointer in the sharing build.
        EXPECT_EQ(session.canvas.control(ControlId::input_grantees_edit),
                  session.canvas.control(ControlId::allowed_viewers_edit));
        EXPECT_EQ(session.canvas.control(ControlId::status_label)->geometry(),
                  QRect(42, 602, 876, 20));
        EXPECT_TRUE(shown(session, ControlId::primary_action_button));
        EXPECT_FALSE(shown(session, ControlId::video_codec_combo));
    });
}

// The generic launcher shares nothing itself: its two main buttons open the two products beside
// it, and the sharing product's one main button is unchanged.
TEST(LauncherControls, TheGenericLaunchersMainButtonsOpenTheTwoProducts) {
    WindowRun run(BuildFlavor::generic);
    // Places fake executables under the test's data directory, and the generic launcher opens them
    // from there.
    const std::filesystem::path bin = run.data.path / "bin";
    std::filesystem::create_directories(bin);
    for (const char* program : {"BrenmarlowShare", "BrenmarlowControl"}) {
        const std::filesystem::path path = bin / program;
        // The shell script writes a "<program>.opened" marker beside itself, which is how the test
        // later learns the program really ran.
        std::ofstream(path) << "#!/bin/sh\necho opened > '" << path.string() << ".opened'\n";
        // This sets the file's permissions to owner read, write and execute, which the shell needs
        // to run it as a program.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::vector<std::u16string> labels;
    std::vector<std::u16string> statuses;
    run.run([&](LauncherSession& session) {
        for (ControlId id : {ControlId::primary_action_button, ControlId::viewer_action_button}) {
            ASSERT_TRUE(shown(session, id)) << static_cast<int>(id);
            labels.push_back(session.canvas.text(id));
            session.dispatcher.on_command(id, ControlNotification::clicked);
            statuses.push_back(session.canvas.text(ControlId::status_label));
        }
    });
    EXPECT_EQ(labels, (std::vector<std::u16string>{u"打开被控端 Agent / Open Controlled Agent",
                                                   u"打开Brenmarlow群控台 / Open Group Console"}));
    EXPECT_EQ(statuses,
              (std::vector<std::u16string>{u"已打开被控端 Agent / Controlled Agent opened.",
                                           u"已打开Brenmarlow群控台 / Group Console opened."}));
    // No message box was shown, so neither launch reported an error.
    EXPECT_TRUE(run.dialogs.boxes.empty());
    for (const char* program : {"BrenmarlowShare", "BrenmarlowControl"}) {
        const std::filesystem::path opened = bin / (std::string(program) + ".opened");
        // Started detached: wait until the script has run (at most 10 s when it never does).
        for (int wait = 0; wait < 2000 && !std::filesystem::exists(opened); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(std::filesystem::exists(opened)) << program;
    }

    // A separate sharing-flavor run shows its own primary label and never creates the viewer
    // button.
    WindowRun share(BuildFlavor::share);
    share.run([&](LauncherSession& session) {
        EXPECT_TRUE(shown(session, ControlId::primary_action_button));
        EXPECT_EQ(session.canvas.text(ControlId::primary_action_button),
                  u"启动被控端 / Start Agent");
        EXPECT_FALSE(session.canvas.has_control(ControlId::viewer_action_button));
    });
}

}  // namespace
}  // namespace brenmarlow::launcher

namespace brenmarlow::launcher {
namespace {

// Every toolbar and sidebar command reaches the handler that owns it, once.
TEST(LauncherCommands, EachCommandReachesItsHandler) {
    // Maps each toolbar and sidebar control, and three timers, to the fake it must reach. A
    // per-name counter proves the right handler ran once for each click.
    WindowRun run(BuildFlavor::control);
    std::map<std::string, int> calls;
    // Returns a callback that bumps the counter for name. The pointer to a string literal stays
    // valid for the whole run.
    auto count = [&calls](const char* name) {
        return [&calls, name](LauncherWindow&) { ++calls[name]; };
    };
    test::FakeLauncherCommands::Overrides& h = run.commands.on;
    h.select_all_in_view = count("select_all");
    h.invert_selection_in_view = count("invert");
    h.create_device_group = count("new_group");
    h.delete_device_group = count("delete_group");
    h.toggle_screen_wall_connection = count("toggle");
    h.connect_screen_wall = count("connect");
    h.generate_agent_setup = count("agent_setup");
    // Input mode and density calls are keyed by their argument, so "mode2" or "density-1" shows
    // that the value arrived as well as the call.
    h.set_input_mode = [&calls](LauncherWindow&, std::int32_t mode) {
        ++calls["mode" + std::to_string(mode)];
    };
    h.step_wall_density = [&calls](LauncherWindow&, std::int32_t direction) {
        ++calls["density" + std::to_string(direction)];
    };
    h.wall_refresh_tick = count("timer41");
    h.agent_client_watchdog_tick = count("timer42");
    h.start_device_refresh = count("timer44");
    run.run([&](LauncherSession& session) {
        // The refresh button is expected to reach connect_screen_wall and the connect button
        // toggle_screen_wall_connection.
        const std::pair<ControlId, const char*> table[] = {
            {ControlId::select_all_button, "select_all"},
            {ControlId::invert_selection_button, "invert"},
            {ControlId::new_group_button, "new_group"},
            {ControlId::delete_group_button, "delete_group"},
            {ControlId::connect_button, "toggle"},
            {ControlId::refresh_button, "connect"},
            {ControlId::agent_setup_button, "agent_setup"},
            {ControlId::mode_single_button, "mode0"},
            {ControlId::mode_group_button, "mode1"},
            {ControlId::mode_view_button, "mode2"},
            {ControlId::density_down_button, "density-1"},
            {ControlId::density_up_button, "density1"},
        };
        for (const auto& [id, name] : table) {
            // Comparing with the count just before the click, rather than with zero, leaves out
            // calls made while the session started.
            const int before = calls[name];  // the LAN start-up connect ran already
            session.dispatcher.on_command(id, ControlNotification::clicked);
            EXPECT_EQ(calls[name], before + 1) << name;
        }
        session.dispatcher.on_timer(WindowTimer::wall_refresh);
        session.dispatcher.on_timer(WindowTimer::agent_client_watchdog);
        // The account_check timer is expected to reach start_device_refresh.
        session.dispatcher.on_timer(WindowTimer::account_check);
        EXPECT_EQ(calls["timer41"], 1);
        EXPECT_EQ(calls["timer42"], 1);
        EXPECT_EQ(calls["timer44"], 1);
    });
}

// A throwing command ends in one error message box that contains the exception text. A throwing
// timer shows no box and writes a bilingual prefix plus the text to the status label. The box
// count of 1 proves the timer added no dialog.
TEST(LauncherCommands, AFailingCommandEndsInTheOperationErrorAndAFailingTimerInTheStatus) {
    WindowRun run(BuildFlavor::control);
    run.commands.on.create_device_group = [](LauncherWindow&) {
        throw std::runtime_error("Could not write screen wall workspace.");
    };
    run.commands.on.wall_refresh_tick = [](LauncherWindow&) {
        throw std::runtime_error("relay gone");
    };
    std::u16string after_timer;
    run.run([&](LauncherSession& session) {
        session.dispatcher.on_command(ControlId::new_group_button, ControlNotification::clicked);
        session.dispatcher.on_timer(WindowTimer::wall_refresh);
        after_timer = session.canvas.text(ControlId::status_label);
    });
    ASSERT_EQ(run.dialogs.boxes.size(), 1U);
    EXPECT_EQ(run.dialogs.boxes[0].icon, MessageIcon::error);
    EXPECT_NE(run.dialogs.boxes[0].text.find(u"Could not write screen wall workspace."),
              std::u16string::npos);
    EXPECT_EQ(after_timer, u"画面墙刷新失败 / Screen wall refresh failed: relay gone");
}

}  // namespace
}  // namespace brenmarlow::launcher
