/*
 * Checks how frame and status notices from wall tiles reach the UI thread. A tile's
 * ScreenWallNotificationGate hands out one token at a time. on_tile_notice stores that token as
 * the slot's pending token and invalidates the tile, or the whole wall when the tile is off the
 * page. A later paint that covers the tile acknowledges the token, and if the tile changed while
 * the token was out, a new notice is posted through the port. The tests also check the status
 * label text for command-state changes, and status tokens that are released at once when no status
 * strip is laid out.
 */
#include "launcher/ui/tile_notifications.h"

#include <gtest/gtest.h>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/window_geometry.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {
namespace {

// Every test starts from a 960 x 640 control window whose port records invalidations, posted
// notices and label text.
struct NotificationFixture : ::testing::Test {
    FakeWindowPort port;
    LauncherWindow window;

    NotificationFixture() {
        port.client = LayoutRect{0, 0, 960, 640};
        window.port = &port;
        window.context.flavor = BuildFlavor::control;
    }

    // A tile in slot 3 whose gate has posted one token.
    std::uint64_t tile_with_posted_frame(const LayoutRect& rect) {
        // A new gate is made on each call; its first begin_notification returns a token, and calls
        // made while that token is pending return nothing.
        window.wall.slot_records[3].frame_gate = std::make_shared<ScreenWallNotificationGate>();
        window.wall.slot_records[3].rect = rect;
        const auto token = window.wall.slot_records[3].frame_gate->begin_notification();
        // 0 serves as "no token"; on_tile_notice ignores a notice that carries it.
        return token.value_or(0);
    }
};

TEST_F(NotificationFixture, TokenZeroIsIgnoredAndAnOffPageTileRepaintsTheWall) {
    on_tile_notice(window, {TileNoticeKind::frame, 3, 0});
    EXPECT_TRUE(port.invalidated_rects.empty());
    EXPECT_EQ(window.wall.slot_records[3].pending_frame_token, 0U);

    // An empty rectangle means the slot is not on the current page, so the only rectangle that can
    // show it is the whole wall.
    const std::uint64_t token = tile_with_posted_frame({});  // not on the current page
    on_tile_notice(window, {TileNoticeKind::frame, 3, token});
    ASSERT_EQ(port.invalidated_rects.size(), 1U);
    EXPECT_EQ(port.invalidated_rects[0], wall_invalidation_rect(window));
    EXPECT_EQ(window.wall.slot_records[3].pending_frame_token, token);
    EXPECT_EQ(wall_invalidation_rect(window), (LayoutRect{0, 0, 960, 640}));
}

// A slot no tile can have (a notice is a value any thread builds) holds no token anywhere; a frame
// notice for one repaints the whole wall.
TEST_F(NotificationFixture, NoticesForSlotsOutsideTheWallHoldNoToken) {
    // -2, the first index past the last slot, and 1000 all lie outside the slot records, so no
    // record may be touched.
    for (const std::int32_t slot : {-2, screen_wall_slot_count, 1000}) {
        for (const TileNoticeKind kind : {TileNoticeKind::frame, TileNoticeKind::status}) {
            port.invalidated_rects.clear();
            on_tile_notice(window, {kind, slot, 5});
            for (std::size_t i = 0; i < window.wall.slot_records.size(); ++i) {
                EXPECT_EQ(window.wall.slot_records[i].pending_frame_token, 0U) << slot;
                EXPECT_EQ(window.wall.slot_records[i].pending_status_token, 0U) << slot;
            }
            if (kind == TileNoticeKind::frame) {
                EXPECT_EQ(port.invalidated_rects,
                          (std::vector<LayoutRect>{wall_invalidation_rect(window)}))
                    << slot;
            }
        }
    }
}

TEST_F(NotificationFixture, AcknowledgementAfterAPaintRepostsExactlyOnceWhenDirty) {
    const std::uint64_t token = tile_with_posted_frame({100, 100, 200, 150});
    on_tile_notice(window, {TileNoticeKind::frame, 3, token});
    ASSERT_EQ(port.invalidated_rects.size(), 1U);
    // The invalidated area is the tile grown by 2 px on every side: 100 - 2 = 98, and 200 + 4 =
    // 204 by 150 + 4 = 154.
    EXPECT_EQ(port.invalidated_rects[0], (LayoutRect{98, 98, 204, 154}));
    // The tile publishes twice more while its token is pending: nothing is posted.
    EXPECT_FALSE(window.wall.slot_records[3].frame_gate->begin_notification());
    EXPECT_FALSE(window.wall.slot_records[3].frame_gate->begin_notification());

    // A paint elsewhere leaves the token pending.
    acknowledge_frame_notifications(window, {600, 500, 50, 50});
    EXPECT_EQ(window.wall.slot_records[3].pending_frame_token, token);
    EXPECT_TRUE(port.tile_notices().empty());

    // This paint covers the tile: its token is cleared and, because the gate is dirty, one new
    // frame notice with a fresh token is posted.
    acknowledge_frame_notifications(window, {0, 0, 960, 640});
    EXPECT_EQ(window.wall.slot_records[3].pending_frame_token, 0U);
    const auto posted = port.tile_notices();
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].kind, TileNoticeKind::frame);
    EXPECT_EQ(posted[0].slot, 3);
    EXPECT_NE(posted[0].token, token);

    // A second paint acknowledges nothing twice.
    acknowledge_frame_notifications(window, {0, 0, 960, 640});
    EXPECT_EQ(port.tile_notices().size(), 1U);
}

// When the repost fails because the window is closed, the token goes back to the gate; otherwise
// the gate would refuse every later notification.
TEST_F(NotificationFixture, FailedRepostHandsTheTokenBackToTheGate) {
    const std::uint64_t token = tile_with_posted_frame({100, 100, 200, 150});
    on_tile_notice(window, {TileNoticeKind::frame, 3, token});
    EXPECT_FALSE(window.wall.slot_records[3].frame_gate->begin_notification());  // dirty
    port.close_window();
    acknowledge_frame_notifications(window, {0, 0, 960, 640});
    // The gate posts afresh on the next change instead of waiting forever.
    EXPECT_TRUE(window.wall.slot_records[3].frame_gate->begin_notification());
}

// A nonzero command state is written to the status label once, as "<device id>: <text>". A repeat
// notice with the same state leaves the label alone, and a return to state 0 is only recorded in
// seen_command_state.
TEST_F(NotificationFixture, CommandStateChangesAreReportedOnceUnderTheDeviceName) {
    window.wall.slot_records[3].frame_gate = std::make_shared<ScreenWallNotificationGate>();
    window.wall.slot_records[3].rect = {10, 10, 100, 100};
    window.wall.slot_records[3].device_id = "agent-001";
    window.wall.slot_records[3].session =
        std::make_unique<ScreenWallSession>();  // no thread: state only
    ScreenWallSession& tile = *window.wall.slot_records[3].session;
    tile.set_command_state(2, u"正在发送 / Sending");
    // Tokens 7 to 10 are plain values passed to on_tile_notice; the label logic reads the
    // session's command state, not the token.
    on_tile_notice(window, {TileNoticeKind::frame, 3, 7});
    EXPECT_EQ(port.text(ControlId::status_label), u"agent-001: 正在发送 / Sending");
    port.set_text(ControlId::status_label, u"other");
    on_tile_notice(window, {TileNoticeKind::frame, 3, 8});
    EXPECT_EQ(port.text(ControlId::status_label), u"other");
    tile.set_command_state(0, u"正在发送 / Sending");
    on_tile_notice(window, {TileNoticeKind::frame, 3, 9});
    EXPECT_EQ(port.text(ControlId::status_label), u"other");
    EXPECT_EQ(window.wall.slot_records[3].seen_command_state, 0);

    // With no device id, the label prefix is "Agent".
    window.wall.slot_records[3].device_id.clear();
    tile.set_command_state(3, u"正在发送 / Sending");
    on_tile_notice(window, {TileNoticeKind::frame, 3, 10});
    EXPECT_EQ(port.text(ControlId::status_label), u"Agent: 正在发送 / Sending");
}

TEST_F(NotificationFixture, StatusTokensWaitForTheStripOrGoAtOnceWithoutOne) {
    window.wall.slot_records[3].status_gate = std::make_shared<ScreenWallNotificationGate>();
    const std::uint64_t token =
        window.wall.slot_records[3].status_gate->begin_notification().value_or(0);
    EXPECT_FALSE(window.wall.slot_records[3].status_gate->begin_notification());  // dirty meanwhile

    // A wide window lays the strip out: the token waits for a paint of it.
    port.client = LayoutRect{0, 0, 1600, 900};
    ASSERT_FALSE(transfer_status_rect(window).empty());
    on_tile_notice(window, {TileNoticeKind::status, 3, token});
    EXPECT_EQ(window.wall.slot_records[3].pending_status_token, token);
    acknowledge_status_notifications(window, {0, 0, 1, 1});
    EXPECT_EQ(window.wall.slot_records[3].pending_status_token, token);

    // At 960 x 640 with the sidebar open there is no strip: nothing would ever paint it.
    port.client = LayoutRect{0, 0, 960, 640};
    ASSERT_TRUE(transfer_status_rect(window).empty());
    on_tile_notice(window, {TileNoticeKind::status, 3, token});
    EXPECT_EQ(window.wall.slot_records[3].pending_status_token, 0U);
    const auto posted = port.tile_notices();
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].kind, TileNoticeKind::status);
    EXPECT_EQ(posted[0].slot, 3);
}

}  // namespace
}  // namespace brenmarlow::launcher
