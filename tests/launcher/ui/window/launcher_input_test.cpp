/*
 * Tests how the launcher canvas turns mouse, wheel, key, focus and drop events into wall commands.
 * FakeWall installs overrides that put one live tile in slot 2 and record every request the window
 * makes. The tests send events synchronously with explicit timestamps, so double-click timing does
 * not depend on the clock. After run.run returns, they check the recorded calls.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWheelEvent>

#include "launcher/ui/window_geometry.h"
#include "tests/launcher/ui/window/window_test_support.h"

namespace brenmarlow::launcher {
namespace {

using test::WindowRun;

// Slot 2's hit cell spans x 300..500 and y 150..310. Its body is the inner band 170..290, and
// on_tile (400, 230) falls inside both.
constexpr LayoutRect tile_cell{300, 150, 200, 160};
constexpr LayoutRect tile_body{300, 170, 200, 120};

// A wall of one live tile in slot 2 and what the window asked of it.
struct FakeWall {
    std::vector<std::int32_t> focused;
    std::vector<WallPointerEvent> pointer;
    std::vector<std::int32_t> queued;  // gestures
    int opens = 0;
    bool open_pending = false;
    std::vector<std::int32_t> scrolls;
    std::vector<std::pair<std::int32_t, std::size_t>> sends;  // slot, file count

    void install(test::FakeLauncherCommands::Overrides& commands) {
        // Each time the window refreshes hit rectangles, slot 2 gets its device id and both
        // rectangles again. No other slot is touched.
        commands.update_slot_hit_rects = [](LauncherWindow& window) {
            window.wall.slot_records[2].device_id = "agent-002";
            window.wall.slot_records[2].rect = tile_cell;
            window.wall.slot_records[2].body_rect = tile_body;
        };
        // Records the request, moves the window's focused slot, and reports success only for slot
        // 2.
        commands.focus_slot = [this](LauncherWindow& window, std::int32_t slot) {
            focused.push_back(slot);
            window.wall.focused_slot = slot;
            return slot == 2;
        };
        // Records each pointer event and always returns false.
        commands.pointer_event = [this](LauncherWindow&, const WallPointerEvent& input) {
            pointer.push_back(input);
            return false;
        };
        // Only the gesture, the last argument, is recorded, and an open is marked pending.
        commands.queue_viewer_open = [this](LauncherWindow&, std::int32_t, std::int32_t,
                                            std::int32_t, std::int32_t gesture) {
            queued.push_back(gesture);
            open_pending = true;
        };
        // Opens only while one is pending and clears the flag, so a second release cannot open
        // twice.
        commands.run_queued_viewer_open = [this](LauncherWindow&) {
            if (!open_pending) {
                return false;
            }
            open_pending = false;
            ++opens;
            return true;
        };
        // Drops a pending open without running it. The focus-loss test relies on this to expect
        // zero opens.
        commands.clear_queued_viewer_open = [this](LauncherWindow&) { open_pending = false; };
        commands.scroll_wall_to = [this](LauncherWindow&, std::int32_t position) {
            scrolls.push_back(position);
        };
        commands.send_files_to_wall = [this](LauncherWindow&, std::int32_t slot,
                                             const std::vector<std::filesystem::path>& files) {
            sends.emplace_back(slot, files.size());
        };
    }
};

// A release carries no held buttons, while a press or double click holds the button itself. The
// timestamp is set explicitly so the canvas sees the exact gap between clicks.
void mouse(QWidget& target, QEvent::Type type, QPoint at, std::uint64_t time_ms,
           Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, at, target.mapToGlobal(at), button, held, Qt::NoModifier);
    event.setTimestamp(time_ms);
    QCoreApplication::sendEvent(&target, &event);
}

void wheel(QWidget& target, QPoint at, int delta) {
    QWheelEvent event(at, target.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&target, &event);
}

void key(QWidget& target, QEvent::Type type, int code, Qt::KeyboardModifiers modifiers,
         bool repeat = false) {
    QKeyEvent event(type, code, modifiers, QString(), repeat);
    QCoreApplication::sendEvent(&target, &event);
}

// Local paths become file URLs, and one remote https URL is added last so tests can check that
// only local files are sent. The caller owns the returned object until it hands it to the
// clipboard or wraps it in a unique_ptr.
QMimeData* files_mime(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& path : paths) {
        urls.push_back(QUrl::fromLocalFile(path));
    }
    urls.push_back(QUrl(QStringLiteral("https://example.invalid/remote.bin")));
    data->setUrls(urls);
    return data;
}

const QPoint on_tile{400, 230};

// One press and release on the tile focuses slot 2 once. It forwards a button-down with button 1
// at the click's x, then a button-up, and queues no open.
TEST(LauncherWindowInput, AClickFocusesTheTileAndPressesOnIt) {
    WindowRun run(BuildFlavor::control);
    FakeWall wall;
    wall.install(run.commands.on);
    run.run([&](LauncherSession& session) {
        mouse(session.canvas, QEvent::MouseButtonPress, on_tile, 1000);
        mouse(session.canvas, QEvent::MouseButtonRelease, on_tile, 1050);
    });
    ASSERT_EQ(wall.focused, std::vector<std::int32_t>{2});
    ASSERT_EQ(wall.pointer.size(), 2U);
    EXPECT_EQ(wall.pointer[0].type, client::ViewerInputEventType::button_down);
    EXPECT_EQ(wall.pointer[0].button, 1);
    EXPECT_EQ(wall.pointer[0].x, on_tile.x());
    EXPECT_EQ(wall.pointer[1].type, client::ViewerInputEventType::button_up);
    EXPECT_TRUE(wall.queued.empty());
}

// The open is queued once, with gesture 1, on the double click. It runs on the final release, not
// earlier.
TEST(LauncherWindowInput, ADoubleClickQueuesOneOpenThatRunsOnRelease) {
    WindowRun run(BuildFlavor::control);
    FakeWall wall;
    wall.install(run.commands.on);
    run.run([&](LauncherSession& session) {
        // Qt's order: press, release, press, double click, release.
        mouse(session.canvas, QEvent::MouseButtonPress, on_tile, 1000);
        mouse(session.canvas, QEvent::MouseButtonRelease, on_tile, 1040);
        mouse(session.canvas, QEvent::MouseButtonPress, on_tile, 1100);
        mouse(session.canvas, QEvent::MouseButtonDblClick, on_tile, 1100);
        EXPECT_EQ(wall.opens, 0);
        mouse(session.canvas, QEvent::MouseButtonRelease, on_tile, 1140);
    });
    EXPECT_EQ(wall.queued, std::vector<std::int32_t>{1});
    EXPECT_EQ(wall.opens, 1);
}

// A focus loss between the double click and the release clears the queued open. The release then
// finds nothing to run, and tile input is ended at least once.
TEST(LauncherWindowInput, LosingTheFocusBeforeTheReleaseDropsTheOpen) {
    WindowRun run(BuildFlavor::control);
    FakeWall wall;
    wall.install(run.commands.on);
    int ended = 0;
    run.commands.on.end_tile_input = [&ended](LauncherWindow&) { ++ended; };
    run.run([&](LauncherSession& session) {
        mouse(session.canvas, QEvent::MouseButtonPress, on_tile, 1000);
        mouse(session.canvas, QEvent::MouseButtonRelease, on_tile, 1040);
        mouse(session.canvas, QEvent::MouseButtonPress, on_tile, 1100);
        mouse(session.canvas, QEvent::MouseButtonDblClick, on_tile, 1100);
        QFocusEvent lost(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QCoreApplication::sendEvent(&session.canvas, &lost);
        mouse(session.canvas, QEvent::MouseButtonRelease, on_tile, 1140);
    });
    EXPECT_EQ(wall.queued.size(), 1U);
    EXPECT_EQ(wall.opens, 0);
    EXPECT_GE(ended, 1);
}

TEST(LauncherWindowInput, TheWheelScrollsTheGroupListOverItAndTheWallOverTheTiles) {
    WindowRun run(BuildFlavor::control);
    FakeWall wall;
    wall.install(run.commands.on);
    run.run([&](LauncherSession& session) {
        LauncherWindow& window = session.window;
        // Twenty groups make the custom group list long enough to scroll.
        for (int i = 0; i < 20; ++i) {
            window.devices.workspace.groups.push_back({"group-" + std::to_string(i), u"G", {}});
        }
        window.devices.scroll_total = 10;
        window.devices.scroll_visible = 2;
        window.devices.scroll_position = 3;
        const LayoutRect list = layout_device_sidebar(window).custom_groups;
        ASSERT_FALSE(list.empty());
        const QPoint over_list(list.x + 5, list.y + 5);
        // Two notches down (-120 each) bring group_scroll to 2, and one notch up brings it back to
        // 1. None of this reaches the wall.
        wheel(session.canvas, over_list, -120);
        wheel(session.canvas, over_list, -120);
        EXPECT_EQ(window.group_scroll, 2);
        wheel(session.canvas, over_list, 120);
        EXPECT_EQ(window.group_scroll, 1);
        EXPECT_TRUE(wall.scrolls.empty());

        const LayoutRect tiles = screen_wall_tiles_rect(window);
        // Over the tiles, -240 is two notches down from scroll_position 3, so the wall is asked
        // for 3+2=5.
        wheel(session.canvas, QPoint(tiles.x + 5, tiles.y + 5), -240);
        EXPECT_EQ(wall.scrolls, std::vector<std::int32_t>{5});
        // A list no taller than the view does not scroll.
        window.devices.scroll_total = 2;
        wheel(session.canvas, QPoint(tiles.x + 5, tiles.y + 5), -120);
        EXPECT_EQ(wall.scrolls.size(), 1U);
    });
}

// The first Ctrl+V press sends and the auto-repeated presses are ignored. The release clears
// paste_in_progress, so a fresh press sends again, for two sends in all. The first send carries
// two files because the remote URL is left out.
TEST(LauncherWindowInput, CtrlVHeldDownSendsTheClipboardFilesOnce) {
    WindowRun run(BuildFlavor::control);
    FakeWall wall;
    wall.install(run.commands.on);
    run.run([&](LauncherSession& session) {
        QApplication::clipboard()->setMimeData(
            files_mime({QStringLiteral("/tmp/a.txt"), QStringLiteral("/tmp/b.txt")}));
        key(session.canvas, QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
        key(session.canvas, QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, true);
        key(session.canvas, QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, true);
        key(session.canvas, QEvent::KeyRelease, Qt::Key_V, Qt::ControlModifier);
        EXPECT_FALSE(session.window.wall.paste_in_progress);
        key(session.canvas, QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
        // Empties the clipboard so its files cannot leak into a later test.
        QApplication::clipboard()->clear();
    });
    ASSERT_EQ(wall.sends.size(), 2U);
    EXPECT_EQ(wall.sends[0], (std::pair<std::int32_t, std::size_t>{-1, 2U}));  // remote URL left
}

// A drop at (900, 600), outside the tile, only sets the hint in the status label. A drop at
// on_tile sends its single local file to slot 2.
TEST(LauncherWindowInput, DropsTakeLocalFilesOntoATileAndHintElsewhere) {
    WindowRun run(BuildFlavor::control);
    FakeWall wall;
    wall.install(run.commands.on);
    std::u16string status;
    run.run([&](LauncherSession& session) {
        std::unique_ptr<QMimeData> data(files_mime({QStringLiteral("/tmp/c.txt")}));
        QDropEvent outside(QPointF(900, 600), Qt::CopyAction, data.get(), Qt::NoButton,
                           Qt::NoModifier);
        // Straight to the widget: the application's drag manager only routes a drop that it
        // started itself.
        static_cast<QObject&>(session.canvas).event(&outside);
        status = session.canvas.text(ControlId::status_label);
        QDropEvent onto(QPointF(on_tile), Qt::CopyAction, data.get(), Qt::NoButton, Qt::NoModifier);
        static_cast<QObject&>(session.canvas).event(&onto);
    });
    EXPECT_EQ(status,
              u"请将文件拖到需要接收的远程画面上 / Drop files directly onto a remote screen.");
    ASSERT_EQ(wall.sends.size(), 1U);
    EXPECT_EQ(wall.sends[0], (std::pair<std::int32_t, std::size_t>{2, 1U}));
}

// The same click and wheel that act on the wall in the control build reach neither focus_slot nor
// pointer_event in the sharing build.
TEST(LauncherWindowInput, TheSharingBuildTakesNoWallInput) {
    WindowRun run(BuildFlavor::share);
    FakeWall wall;
    wall.install(run.commands.on);
    run.run([&](LauncherSession& session) {
        mouse(session.canvas, QEvent::MouseButtonPress, on_tile, 1000);
        wheel(session.canvas, on_tile, -120);
    });
    EXPECT_TRUE(wall.focused.empty());
    EXPECT_TRUE(wall.pointer.empty());
}

}  // namespace
}  // namespace brenmarlow::launcher
