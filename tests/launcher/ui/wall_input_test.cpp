// Input modes, pointer mapping and fan-out, and the held-press bookkeeping of the wall, with
// tiles that have no connection.

#include "launcher/ui/wall_input.h"

#include <gtest/gtest.h>

#include "launcher/ui/wall_file_batch.h"
#include "tests/launcher/ui/wall_window_support.h"

namespace brenmarlow::launcher {
namespace {

using client::ViewerInputEventType;
using testing::TileWallWindow;

// Builds a pointer event at window coordinates. The button stays 0 for moves, and the modifiers
// keep their default unless a test sets them.
WallPointerEvent pointer(ViewerInputEventType type, std::int32_t x, std::int32_t y,
                         std::uint8_t button = 0) {
    WallPointerEvent event;
    event.type = type;
    event.button = button;
    event.x = x;
    event.y = y;
    return event;
}

// Every key gets the same scan code and the modifier pair 0x02 | 0x08, so tests can check that the
// wall forwards only the keyboard bit 0x02 and drops the other.
WallKeyEvent key(bool down, std::uint32_t vk = 0x41) {
    WallKeyEvent event;
    event.down = down;
    event.vk = vk;
    event.scan = 0x1e;
    event.modifiers = 0x02 | 0x08;  // Ctrl, and a button bit keys never carry
    return event;
}

// Tile 0 is 1920x1080 and tile 1 is 1280x720. A click at the middle of tile 0's picture must reach
// tile 1 at its own middle, 960*1280/1920 = 640 and 540*720/1080 = 360, with the button and
// modifiers unchanged.
TEST(WallInput, GroupControlRescalesTheFocusedTilesPointToEveryOtherTile) {
    TileWallWindow w;
    w.tile(0, 1920, 1080, true);
    w.tile(1, 1280, 720, true);
    // The body is two pixels larger than the picture each way, and the click below adds 1 to its
    // origin, so window point (971, 561) lands on picture point (960, 540) of tile 0.
    w.window.wall.slot_records[0].body_rect = LayoutRect{10, 20, 1922, 1082};
    ASSERT_TRUE(w.window.wall.focus_slot(w.window.port, 0,
                                         !w.window.devices.checked_devices.empty(),
                                         file_batch_in_progress(w.window)));
    // Group control is on and view-only is off; the status line confirms the mode.
    w.window.wall.set_input_mode(w.window.port, true, false);
    EXPECT_EQ(w.port.text(ControlId::status_label),
              u"群控模式已开启，操作会同步到当前可见的在线画面 / Group control is on; input "
              u"broadcasts to visible online screens.");
    WallPointerEvent click =
        pointer(ViewerInputEventType::button_down, 10 + 1 + 960, 20 + 1 + 540, 1);
    // Pointer events keep the 0x08 bit that key events lose.
    click.modifiers = 0x08;
    ASSERT_TRUE(w.window.wall.pointer_event(w.window.port, click));
    const auto first = w.queued(0);
    const auto second = w.queued(1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].x, 960);
    EXPECT_EQ(first[0].y, 540);
    EXPECT_EQ(second[0].x, 640);
    EXPECT_EQ(second[0].y, 360);
    EXPECT_EQ(second[0].button, client::RemoteMouseButton::left);
    EXPECT_EQ(second[0].modifiers, 0x08u);
    // The press captures the mouse, so later moves and releases outside the tile still arrive.
    EXPECT_TRUE(w.port.mouse_captured);
}

// Two buttons go down, the pointer moves once inside the picture and once onto the bar, and both
// releases happen outside the picture, the second far outside the body.
TEST(WallInput, AReleaseOutsideThePictureGoesToTheLastPointAndTheLastButtonEndsTheCapture) {
    TileWallWindow w;
    w.tile(0, 200, 100, true);
    // The 200x100 picture fits 200 wide in the 200x200 area inside the body, which leaves (200 -
    // 100) / 2 = 50 rows above it.
    w.window.wall.slot_records[0].body_rect =
        LayoutRect{0, 0, 202, 202};  // letterboxed: rows 51..150
    ASSERT_TRUE(w.window.wall.focus_slot(w.window.port, 0,
                                         !w.window.devices.checked_devices.empty(),
                                         file_batch_in_progress(w.window)));
    ASSERT_TRUE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::button_down, 21, 61, 1)));
    ASSERT_TRUE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::button_down, 21, 61, 2)));
    ASSERT_TRUE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::move, 41, 71)));
    // A move onto the bar is refused and queues nothing, so the last point stays the one mapped
    // from (41, 71).
    EXPECT_FALSE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::move, 41, 10)));  // bar
    ASSERT_TRUE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::button_up, 41, 10, 1)));
    EXPECT_TRUE(w.port.mouse_captured);  // the right button is still down
    // (500, 500) is outside the body. The release is still taken and, as the last held button,
    // ends the capture.
    ASSERT_TRUE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::button_up, 500, 500, 2)));
    EXPECT_FALSE(w.port.mouse_captured);
    const auto events = w.queued(0);
    // Two presses, one move and two releases are queued; the refused bar move is not among them.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].type, ViewerInputEventType::move);
    for (int i : {3, 4}) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)].type, ViewerInputEventType::button_up);
        // Releases outside the picture carry the coordinates of the last mapped move.
        EXPECT_EQ(events[static_cast<std::size_t>(i)].x, events[2].x);
        EXPECT_EQ(events[static_cast<std::size_t>(i)].y, events[2].y);
    }
}

// A key pressed on tile 0 and still down when focus moves to tile 1 must not stay stuck on tile 0.
TEST(WallInput, AKeyHeldAcrossAFocusChangeIsReleasedOnTheOldTile) {
    TileWallWindow w;
    w.tile(0, 64, 48, true);
    w.tile(1, 64, 48, true);
    ASSERT_TRUE(w.window.wall.focus_slot(w.window.port, 0,
                                         !w.window.devices.checked_devices.empty(),
                                         file_batch_in_progress(w.window)));
    ASSERT_TRUE(w.window.wall.key_event(key(true)));
    // An auto-repeat of a held key is forwarded with its repeat flag but adds no second held
    // entry.
    WallKeyEvent repeat = key(true);
    repeat.auto_repeat = true;
    ASSERT_TRUE(w.window.wall.key_event(repeat));
    ASSERT_EQ(w.window.wall.held_keys.size(), 1u);
    ASSERT_TRUE(w.window.wall.focus_slot(w.window.port, 1,
                                         !w.window.devices.checked_devices.empty(),
                                         file_batch_in_progress(w.window)));
    // Changing focus empties the held set by sending a release for each held key to the tile where
    // it was pressed.
    EXPECT_TRUE(w.window.wall.held_keys.empty());
    const auto old_tile = w.queued(0);
    ASSERT_EQ(old_tile.size(), 3u);
    EXPECT_EQ(old_tile[0].modifiers, 0x02u);  // keyboard bits only
    EXPECT_TRUE(old_tile[1].repeated);
    // The synthetic release carries the held key's code and no modifiers.
    EXPECT_EQ(old_tile[2].type, ViewerInputEventType::key_up);
    EXPECT_EQ(old_tile[2].vk, 0x41u);
    EXPECT_EQ(old_tile[2].modifiers, 0u);
    // The release at the new tile was never pressed there: nothing is sent.
    ASSERT_TRUE(w.window.wall.key_event(key(false)));
    EXPECT_TRUE(w.queued(1).empty());
}

// Tile 0 is created without control. In view-only mode, focusing it requests nothing, and both
// input paths return false.
TEST(WallInput, ViewOnlyAndTilesWithoutControlTakeNothing) {
    TileWallWindow w;
    ScreenWallSession& watched = w.tile(0, 64, 48, false);
    w.window.wall.set_input_mode(w.window.port, false, true);
    ASSERT_TRUE(w.window.wall.focus_slot(w.window.port, 0,
                                         !w.window.devices.checked_devices.empty(),
                                         file_batch_in_progress(w.window)));
    EXPECT_EQ(w.port.text(ControlId::status_label),
              u"已选中查看画面，不会下发输入 / View-only screen selected; no input will be sent.");
    EXPECT_EQ(watched.view().control_state, 1u);  // no control requested
    EXPECT_FALSE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::button_down, 5, 5, 1)));
    EXPECT_FALSE(w.window.wall.key_event(key(true)));

    // Single control: focusing asks for control; until granted nothing is held.
    w.window.wall.set_input_mode(w.window.port, false, false);
    // Leaving view-only with a tile focused requests control for that tile at once.
    EXPECT_EQ(watched.view().control_state, 2u);
    // This body puts (5, 5) inside the 64x48 picture, so position is not why the pointer event
    // below goes unsent.
    w.window.wall.slot_records[0].body_rect = LayoutRect{0, 0, 66, 50};
    // Input is accepted while control is pending, but it is neither queued nor recorded as held,
    // so no release is owed later.
    EXPECT_TRUE(w.window.wall.key_event(key(true)));
    EXPECT_TRUE(w.window.wall.pointer_event(w.window.port, pointer(ViewerInputEventType::button_down, 5, 5, 1)));
    EXPECT_TRUE(w.window.wall.held_keys.empty());
    EXPECT_TRUE(w.queued(0).empty());
    // Focusing a slot that has no tile fails.
    EXPECT_FALSE(w.window.wall.focus_slot(w.window.port, 7,
                                          !w.window.devices.checked_devices.empty(),
                                          file_batch_in_progress(w.window)));  // no tile there
}

}  // namespace
}  // namespace brenmarlow::launcher
