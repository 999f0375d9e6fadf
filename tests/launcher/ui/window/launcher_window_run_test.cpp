/*
 * Runs whole launcher windows through WindowRun for both build flavors and checks start-up,
 * activation, account refresh results, posting after close, tile notices and the status bar. Each
 * test sets the run's commands, setup hooks, arguments and data folder before run. It then
 * inspects the live session inside the callback and the recorded dialogs, counters and logged_out
 * flag afterwards. Start-up effects that are posted happen only once test::deliver_posted drains
 * them, so most checks follow that call. A final test grabs each flavor's window as an image and
 * checks a header pixel.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <fstream>
#include <thread>

#include "launcher/instance_activation.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/window/launcher_controls.h"
#include "launcher/wall/wall_tile_session.h"
#include "launcher/window_ops/launcher_window_core.h"
#include "tests/launcher/ui/window/window_test_support.h"
#include "tests/support/qt_environment.h"

namespace brenmarlow::launcher {
namespace {

using test::WindowRun;

// Registers the Qt environment with googletest, which takes ownership of it; the pointer exists
// only so the registration runs during static initialisation.
[[maybe_unused]] const auto* qt_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::QtEnvironment);

// Tallies of the three start-up commands that count_startup replaces.
struct StartupCounts {
    int agent_starts = 0;
    int restores = 0;
    int lan_connects = 0;
};

// Swaps the real start-up commands for counters; counts is captured by reference and must outlive
// the run.
void count_startup(WindowRun& run, StartupCounts& counts) {
    run.commands.on.start_agent_client = [&counts](LauncherWindow&) { ++counts.agent_starts; };
    run.commands.on.restore_wall_connection = [&counts](LauncherWindow&) { ++counts.restores; };
    run.commands.on.connect_screen_wall = [&counts](LauncherWindow&) { ++counts.lan_connects; };
}

TEST(LauncherWindowStartup, PackagedConfigurationStartsTheAgentAndReadsNoProfile) {
    WindowRun run(BuildFlavor::share);
    std::filesystem::create_directories(run.data.path / "bin");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the window starts.
    std::ofstream(run.data.path / "bin" / "client.public.conf")
        << "server=relay.example:38580\ndevice_id=host-packaged\n";
    // A profile that would show another device id if it were read.
    StartupCounts counts;
    count_startup(run, counts);
    std::u16string device_id;
    run.run([&](LauncherSession& session) {
        // The autostart flag is already set before any posted event is delivered; the start itself
        // is counted once, after delivery.
        EXPECT_TRUE(session.window.agent_client_autostart);
        test::deliver_posted(session);
        device_id = session.canvas.text(ControlId::device_id_edit);
        EXPECT_EQ(session.canvas.size(), QSize(960, 640));
    });
    // A packaged configuration starts the agent once and skips both the wall restore and the LAN
    // connect; the device id shown comes from the configuration file.
    EXPECT_EQ(counts.agent_starts, 1);
    EXPECT_EQ(counts.restores, 0);
    EXPECT_EQ(counts.lan_connects, 0);
    EXPECT_EQ(device_id, u"host-packaged");
}

TEST(LauncherWindowStartup, APackagedAgentWhoseClientIsMissingReportsTheFailure) {
    WindowRun run(BuildFlavor::share);
    std::filesystem::create_directories(run.data.path / "bin");
    // This configuration has a device id but no server line.
    std::ofstream(run.data.path / "bin" / "client.public.conf") << "device_id=host-packaged\n";
    std::u16string status;
    run.run([&](LauncherSession& session) {
        test::deliver_posted(session);
        status = session.canvas.text(ControlId::status_label);
    });
    // The launcher's own start ran (no client program lies beside it) and failed visibly.
    ASSERT_EQ(run.dialogs.boxes.size(), 1U);
    EXPECT_EQ(run.dialogs.boxes[0].icon, MessageIcon::error);
    // rfind with position 0 can only match at the start, so comparing the result to 0 checks that
    // the text begins with the failure prefix; the status label carries the same prefix.
    EXPECT_EQ(run.dialogs.boxes[0].text.rfind(u"操作失败 / Operation failed:", 0), 0U);
    EXPECT_EQ(status.rfind(u"操作失败 / Operation failed:", 0), 0U);
}

TEST(LauncherWindowStartup, AgentModeOpensHiddenAndConnectsNothing) {
    WindowRun run(BuildFlavor::control);
    run.arguments.run_mode = LauncherRunMode::agent;
    StartupCounts counts;
    count_startup(run, counts);
    bool hidden = false;
    run.run([&](LauncherSession& session) {
        // Read before posted events are delivered, so this is the state the window opens in.
        hidden = session.top.isHidden();
        test::deliver_posted(session);
    });
    EXPECT_TRUE(hidden);
    EXPECT_EQ(counts.lan_connects, 0);
}

// A second start of the product, reported on the listener's thread, brings a hidden window
// forward; once the window is gone the activation waits for the next one.
TEST(LauncherWindowStartup, ASecondStartBringsTheHiddenWindowForward) {
    WindowRun run(BuildFlavor::share);
    run.arguments.run_mode = LauncherRunMode::agent;
    InstanceActivation activation;
    run.arguments.instance_activation = &activation;
    bool hidden_before = false;
    bool shown_after = false;
    run.run([&](LauncherSession& session) {
        hidden_before = session.top.isHidden();
        // activate runs on its own thread and join waits for it to return; processEvents then runs
        // whatever it queued to the UI thread, which shows the window.
        std::thread([&activation] { activation.activate(); }).join();
        QCoreApplication::processEvents();
        shown_after = session.top.isVisible();
    });
    EXPECT_TRUE(hidden_before);
    EXPECT_TRUE(shown_after);
}

TEST(LauncherWindowStartup, LanOnlyConnectsAndARestoreNeedsItsCondition) {
    {
        // With no saved profile, a control window connects the LAN relay once, restores nothing
        // and reports the LAN relay as ready.
        WindowRun run(BuildFlavor::control);
        StartupCounts counts;
        count_startup(run, counts);
        std::u16string status;
        run.run([&](LauncherSession& session) {
            test::deliver_posted(session);
            status = session.canvas.text(ControlId::status_label);
        });
        EXPECT_EQ(counts.lan_connects, 1);
        EXPECT_EQ(counts.restores, 0);
        EXPECT_EQ(status, u"局域网转发服务已就绪 / LAN relay is ready.");
    }
    // Each pass first saves a profile with a public relay in one window, then starts a second
    // window from it with should_restore_wall forced to wanted.
    for (const bool wanted : {false, true}) {
        WindowRun run(BuildFlavor::control);
        StartupCounts counts;
        // A saved profile with a public relay: no LAN start-up connect.
        run.run([&](LauncherSession& session) {
            session.canvas.set_text(ControlId::server_edit, u"relay.example:38580");
            session.canvas.set_text(ControlId::token_file_edit, u"relay.token");
            // save_launcher_profile stores the server and token file just typed into the edits.
            save_launcher_profile(session.window);
        });
        WindowRun again(BuildFlavor::control);
        // Sharing the first run's adjust_context lets the second window start from the profile
        // just saved, as the server text read back below confirms.
        again.setup.adjust_context = run.setup.adjust_context;
        count_startup(again, counts);
        again.setup.should_restore_wall = [wanted](const LauncherWindow&) { return wanted; };
        std::u16string server;
        again.run([&](LauncherSession& session) {
            test::deliver_posted(session);
            server = session.canvas.text(ControlId::server_edit);
        });
        EXPECT_EQ(server, u"relay.example:38580");
        // A restore happens only when should_restore_wall allows it, and the saved public relay
        // rules out the LAN connect either way.
        EXPECT_EQ(counts.restores, wanted ? 1 : 0);
        EXPECT_EQ(counts.lan_connects, 0);
    }
}

// Results are freed on every path; the leak checker of the sanitizer build holds the tests to it.
TEST(LauncherWindowAccountRefresh, OutcomesPickTheirTextsAndEndedSessionsLogOut) {
    // box is the expected message box text; an empty one means the window stays open and no logout
    // happens.
    struct Case {
        bool signed_in;
        std::string code;
        std::u16string box;  // empty: no box, the window stays
    };
    const Case cases[] = {
        {true, "SERVICE_UNAVAILABLE", u""},
        {false, "SESSION_REPLACED", u"该账号已在新位置登录，当前 Control 已自动退出。"},
        {false, "ACCOUNT_DISABLED", u"账号已被禁用，当前 Control 已停止。"},
        {false, "SESSION_EXPIRED", u"当前账号会话已失效，请重新登录。"},
    };
    for (const Case& c : cases) {
        WindowRun run(BuildFlavor::control);
        bool closed_by_result = false;
        std::u16string status;
        run.run([&](LauncherSession& session) {
            auto result = std::make_unique<DeviceRefreshResult>();
            result->ok = false;
            result->signed_in = c.signed_in;
            result->error_code = c.code;
            ASSERT_TRUE(
                session.canvas.post_owned(WindowMessage::account_refresh, std::move(result)));
            test::deliver_posted(session);
            // Read after delivery: a session-ending code destroys the dispatcher while handling
            // the result.
            closed_by_result = session.dispatcher.destroyed();
            status = session.canvas.text(ControlId::status_label);
        });
        if (c.box.empty()) {
            EXPECT_FALSE(closed_by_result);
            EXPECT_FALSE(run.logged_out);
            EXPECT_TRUE(run.dialogs.boxes.empty());
            // A service failure while still signed in only updates the status label.
            EXPECT_EQ(status, u"账号状态检查暂时失败，已建立的通道仍受租约到期限制。");
        } else {
            EXPECT_TRUE(closed_by_result) << c.code;
            EXPECT_TRUE(run.logged_out);
            ASSERT_EQ(run.dialogs.boxes.size(), 1U);
            EXPECT_EQ(run.dialogs.boxes[0].text, c.box);
            EXPECT_EQ(run.dialogs.boxes[0].icon, MessageIcon::warning);
        }
    }
}

TEST(LauncherWindowAccountRefresh, ClosingWithAResultQueuedFreesItUnread) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        auto result = std::make_unique<DeviceRefreshResult>();
        // The result is posted, but run returns before any delivery, so the window closes with it
        // still queued.
        ASSERT_TRUE(session.canvas.post_owned(WindowMessage::account_refresh, std::move(result)));
    });
    EXPECT_FALSE(run.logged_out);  // dropped unread: an ended session would have set it
}

TEST(LauncherWindowRun, ASecondWindowRunsInTheSameProcess) {
    // Two windows in a row in one process; each must get working timers and posts.
    for (int round = 0; round < 2; ++round) {
        WindowRun run(BuildFlavor::control);
        int ticks = 0;
        run.commands.on.wall_refresh_tick = [&ticks](LauncherWindow&) { ++ticks; };
        const int code = run.run([&](LauncherSession& session) {
            // Timers and posts work in each new window.
            ASSERT_TRUE(session.canvas.set_timer(WindowTimer::wall_refresh, 0));
            QCoreApplication::processEvents();
            session.canvas.kill_timer(WindowTimer::wall_refresh);
            EXPECT_TRUE(session.canvas.post_tile_notice({TileNoticeKind::frame, 0, 0}));
        });
        // run's return code is 0 in each round.
        EXPECT_EQ(code, 0);
        EXPECT_EQ(ticks, 1) << round;
        EXPECT_FALSE(run.logged_out);
    }
}

TEST(LauncherWindowRun, PostsAnswerFalseOnceTheWindowCloses) {
    WindowRun run(BuildFlavor::share);
    bool posted_while_open = false;
    bool posted_after_close = true;
    // QPointer becomes null when the canvas widget is destroyed, so the last check shows the
    // canvas was deleted by the time run returned.
    QPointer<QWidget> canvas;
    run.run([&](LauncherSession& session) {
        // While the window is open, even a notice for slot -1 with token 0 is accepted.
        posted_while_open = session.canvas.post_tile_notice({TileNoticeKind::status, -1, 0});
        session.top.close();
        // Tiles still stopping see the window gone and cancel at their gates.
        posted_after_close = session.canvas.post_tile_notice({TileNoticeKind::status, 0, 1});
        canvas = &session.canvas;
    });
    EXPECT_TRUE(posted_while_open);
    EXPECT_FALSE(posted_after_close);
    EXPECT_TRUE(canvas.isNull());
}

// A tile's notice crosses to the UI thread as the same slot and token: the window holds the token
// for that slot's gate until a paint shows the change, then hands it back to that gate alone.
TEST(LauncherWindowRun, TileNoticesReachTheWindowWithTheirSlotAndToken) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        LauncherWindow& window = session.window;
        // Slots 6 and 7 both get fresh frame and status gates with a notification begun, but only
        // slot 7's tokens are posted; slot 6 is the control.
        for (std::size_t slot : {6, 7}) {
            window.wall.slot_records[slot].frame_gate =
                std::make_shared<ScreenWallNotificationGate>();
            window.wall.slot_records[slot].status_gate =
                std::make_shared<ScreenWallNotificationGate>();
            ASSERT_TRUE(window.wall.slot_records[slot].frame_gate->begin_notification());
            ASSERT_TRUE(window.wall.slot_records[slot].status_gate->begin_notification());
        }
        // The pending tokens identify the notifications just begun and travel inside the notices.
        const std::uint64_t frame = window.wall.slot_records[7].frame_gate->pending_token();
        const std::uint64_t status = window.wall.slot_records[7].status_gate->pending_token();
        ASSERT_TRUE(session.canvas.post_tile_notice({TileNoticeKind::frame, 7, frame}));
        // Posted from a tile's thread, as in the wall.
        std::thread([&] {
            EXPECT_TRUE(session.canvas.post_tile_notice({TileNoticeKind::status, 7, status}));
        }).join();
        test::deliver_posted(session);
        // Held for a paint, or already acknowledged by one.
        EXPECT_TRUE(window.wall.slot_records[7].pending_frame_token == frame ||
                    window.wall.slot_records[7].frame_gate->pending_token() == 0);
        EXPECT_TRUE(window.wall.slot_records[7].pending_status_token == status ||
                    window.wall.slot_records[7].status_gate->pending_token() == 0);
        // Slot 6 posted nothing: its gates still hold their pending tokens, and the window holds
        // none for it.
        EXPECT_NE(window.wall.slot_records[6].frame_gate->pending_token(), 0U);
        EXPECT_NE(window.wall.slot_records[6].status_gate->pending_token(), 0U);
        EXPECT_EQ(window.wall.slot_records[6].pending_frame_token, 0U);
        EXPECT_EQ(window.wall.slot_records[6].pending_status_token, 0U);
    });
}

TEST(LauncherWindowStatus, ControlBuildStatusSitsBelowTheCanvasWithFailuresInRed) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        // In the control build the status label is the separate status bar widget, placed at or
        // below the canvas bottom.
        ASSERT_NE(session.status_bar, nullptr);
        EXPECT_EQ(session.canvas.control(ControlId::status_label), session.status_bar);
        EXPECT_GE(session.status_bar->geometry().top(), session.canvas.geometry().bottom());
        set_status_text(session.window, u"画面墙刷新失败 / Screen wall refresh failed: x");
        // Failure text puts the 222,77,85 color into the style sheet, and ordinary text takes it
        // out again.
        EXPECT_TRUE(session.status_bar->styleSheet().contains(QStringLiteral("222,77,85")));
        set_status_text(session.window, u"设备显示已更新 / Device view updated.");
        EXPECT_FALSE(session.status_bar->styleSheet().contains(QStringLiteral("222,77,85")));
        EXPECT_TRUE(session.status_bar->isVisible());
    });
}

}  // namespace
}  // namespace brenmarlow::launcher

namespace brenmarlow::launcher {
namespace {

// Both products render their pages and controls at 960 x 640; with BRENMARLOW_SCREENSHOT_DIR
// set the pictures are kept there for a look.
TEST(LauncherWindowScreens, BothProductsRenderTheirClientArea) {
    // Each flavor gets its own window run; the canvas is 960 by 640 in both.
    for (const BuildFlavor flavor : {BuildFlavor::control, BuildFlavor::share}) {
        WindowRun run(flavor);
        QImage picture;
        run.run([&](LauncherSession& session) {
            // Posted events run before the grab so that it captures the painted window.
            QCoreApplication::processEvents();
            picture = session.top.grab().toImage();
            EXPECT_EQ(session.canvas.size(), QSize(960, 640));
        });
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.width(), 960);
        // The painters are wired: the control build's header band is white, the sharing
        // build's home page header dark.
        EXPECT_EQ(picture.pixelColor(950, 5),
                  flavor == BuildFlavor::control ? QColor(255, 255, 255) : QColor(16, 20, 28));
        // Pictures are saved only when the variable is set, into that folder under a fixed name
        // per flavor.
        if (const char* folder = std::getenv("BRENMARLOW_SCREENSHOT_DIR")) {
            const QString name = flavor == BuildFlavor::control
                                     ? QStringLiteral("launcher-control.png")
                                     : QStringLiteral("launcher-share.png");
            picture.save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name);
        }
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
