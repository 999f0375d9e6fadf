// The tile session's state rules and its notification gates, with the window stood in for.

#include "launcher/wall/wall_tile_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/launcher/wall/recording_notice_sink.h"

namespace brenmarlow::launcher {
namespace {

// A session wired to a fake window, without a connection thread.
struct WiredSession {
    testing::RecordingNoticeSink window;
    std::shared_ptr<ScreenWallNotificationGate> frame_gate =
        std::make_shared<ScreenWallNotificationGate>();
    std::shared_ptr<ScreenWallNotificationGate> status_gate =
        std::make_shared<ScreenWallNotificationGate>();
    ScreenWallSession session;

    explicit WiredSession(std::int32_t slot = 4) {
        ScreenWallViewerConfig config;
        config.notices = &window;
        config.slot = slot;
        config.frame_gate = frame_gate;
        config.status_gate = status_gate;
        session.prepare_start(config);
    }
};

client::PixelBuffer pixels(std::size_t bytes) { return client::PixelBuffer(bytes, 7); }

std::uint64_t now_unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(WallStreamPolicy, ClampTableAndRevisions) {
    struct Case {
        std::int32_t in, fps, quality, kbps;
    };
    const Case cases[] = {{0, 10, 88, 5000},       {-5, 10, 88, 5000},  {61, 60, 61, 5000},
                          {150, 60, 100, 150},     {128, 60, 100, 128}, {60, 60, 60, 5000},
                          {50001, 60, 100, 50000}, {1, 1, 1, 5000},     {127, 60, 100, 5000}};
    for (const Case& c : cases) {
        EXPECT_EQ(clamp_wall_fps(c.in), c.fps) << c.in;
        EXPECT_EQ(clamp_wall_jpeg_quality(c.in), c.quality) << c.in;
        EXPECT_EQ(clamp_wall_bitrate_kbps(c.in), c.kbps) << c.in;
    }
    ScreenWallSession session;
    session.update_stream_policy("auto", 0, 150, 100);
    const WallStreamPolicy first = session.stream_policy();
    EXPECT_EQ(first.capture_fps, 10);
    EXPECT_EQ(first.jpeg_quality, 100);
    EXPECT_EQ(first.video_bitrate_kbps, 5000);
    session.update_stream_policy("auto", 10, 100, 5000);
    EXPECT_EQ(session.stream_policy().revision, first.revision);
    session.update_stream_policy("h264", 10, 100, 5000);
    EXPECT_EQ(session.stream_policy().revision, first.revision + 1);
}

TEST(NotificationGate, TwoPublishesPostOnceAndTheAcknowledgementRepostsOnce) {
    WiredSession wired;
    wired.session.publish_frame(2, 2, 1, 0, {}, 0, pixels(16), 2, 2);
    wired.session.publish_frame(2, 2, 2, 0, {}, 0, pixels(16), 2, 2);
    auto posted = wired.window.tile_notices();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].kind, TileNoticeKind::frame);
    EXPECT_EQ(posted[0].slot, 4);
    const auto repost = wired.frame_gate->acknowledge(posted[0].token);
    ASSERT_TRUE(repost);  // the second publish arrived while the first was in flight
    EXPECT_FALSE(wired.frame_gate->acknowledge(*repost));
    wired.session.notify_status();
    posted = wired.window.tile_notices();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[1].kind, TileNoticeKind::frame);
    EXPECT_EQ(posted[2].kind, TileNoticeKind::status);

    // A window that is gone makes the gate cancel, so the next change posts again.
    wired.window.close();
    wired.frame_gate->acknowledge(posted[1].token);
    wired.session.notify_frame();
    EXPECT_EQ(wired.frame_gate->pending_token(), 0u);

    WiredSession unslotted(-1);
    unslotted.session.set_status(u"x", true);
    ASSERT_EQ(unslotted.window.tile_notices().size(), 1u);
    EXPECT_EQ(unslotted.window.tile_notices()[0].slot, -1);
}

// Each publish reaches the observer the tile was started with, under the tile's slot; a start
// without one tells nobody.
TEST(TileSession, PublishesReachTheObserverOfTheTilesOwnStart) {
    using Seen = std::vector<std::pair<std::int32_t, std::uint64_t>>;
    struct Recording final : FramePublishObserver {
        Seen seen;
        void frame_published(std::int32_t slot, std::uint64_t sequence) override {
            seen.emplace_back(slot, sequence);
        }
    } observer;
    ScreenWallSession session;
    ScreenWallViewerConfig config;
    config.slot = 4;
    config.publish_observer = &observer;
    session.prepare_start(config);
    session.publish_frame(2, 2, 9, 0, {}, 0, pixels(16), 2, 2);
    EXPECT_EQ(observer.seen, (Seen{{4, 9}}));
    config.publish_observer = nullptr;
    session.prepare_start(config);
    session.publish_frame(2, 2, 10, 0, {}, 0, pixels(16), 2, 2);
    EXPECT_EQ(observer.seen, (Seen{{4, 9}}));
}

TEST(TileSession, StatusPublishAndStopRules) {
    WiredSession wired;
    ScreenWallSession& session = wired.session;
    EXPECT_EQ(session.view().status_text, u"正在启动画面墙 / Starting screen wall");
    session.set_status(u"up", true);
    EXPECT_EQ(session.view().control_text, u"单击画面开始控制 / Click the screen to control");
    EXPECT_EQ(session.view().control_state, 1u);

    const std::uint64_t captured = now_unix_ms() - 40;
    session.publish_frame(1920, 1080, 9, captured, TileCursorShape{true, 5, 6, 7, 8}, 3,
                          pixels(192 * 108 * 4), 192, 108);
    ScreenWallTileView view = session.view();
    EXPECT_TRUE(view.has_frame);
    EXPECT_EQ(view.frame_width, 1920u);
    EXPECT_EQ(view.display_width, 192u);
    EXPECT_EQ(view.frames_shown, 1u);
    EXPECT_EQ(view.frames_skipped, 3u);
    EXPECT_GE(view.latency_ms, 40u);
    EXPECT_LT(view.latency_ms, 60000u);
    EXPECT_EQ(view.status_text, u"实时画面 / Live");
    EXPECT_TRUE(view.cursor_shown);
    ASSERT_TRUE(view.frame_pixels);
    const auto* buffer = view.frame_pixels.get();
    EXPECT_EQ(session.view().frame_pixels.get(), buffer);  // copies share, never copy

    // Future or unknown capture times give no latency.
    for (std::uint64_t capture : {now_unix_ms() + 3600000, std::uint64_t{0}}) {
        session.publish_frame(2, 2, 10, capture, {}, 0, pixels(16), 2, 2);
        EXPECT_EQ(session.view().latency_ms, 0u);
    }

    session.set_status(u"down", false);
    view = session.view();
    EXPECT_FALSE(view.has_frame);
    EXPECT_FALSE(view.frame_pixels);
    EXPECT_FALSE(view.cursor_shown);
    EXPECT_EQ(view.frames_shown, 3u);
    EXPECT_EQ(view.frames_skipped, 3u);
    EXPECT_EQ(view.control_text, u"画面未连接 / Screen not connected");

    session.request_stop();
    EXPECT_TRUE(stop_requested(session));
    session.set_status(u"ignored", true);
    session.publish_frame(2, 2, 11, 0, {}, 0, pixels(16), 2, 2);
    view = session.view();
    EXPECT_EQ(view.status_text, u"__stop__");
    EXPECT_EQ(view.frames_shown, 3u);
}

TEST(TileSession, CursorChoiceBetweenFrameAndChannel) {
    struct Case {
        std::uint64_t frame_ms, channel_ms;
        bool frame_wins;
    };
    // Older channel update loses; a tie or an unknown time goes to the channel.
    const Case cases[] = {{1000, 900, true},
                          {1000, 1000, false},
                          {1000, 1100, false},
                          {0, 900, false},
                          {1000, 0, false}};
    for (const Case& c : cases) {
        WiredSession wired;
        wired.session.apply_channel_cursor(
            TileCursorSample{true, TileCursorShape{true, 1, 1, 4, 4}, 1, c.channel_ms});
        wired.session.publish_frame(2, 2, 2, c.frame_ms, TileCursorShape{true, 9, 9, 4, 4}, 0,
                                    pixels(16), 2, 2);
        EXPECT_EQ(wired.session.view().cursor.x, c.frame_wins ? 9 : 1)
            << c.frame_ms << " vs " << c.channel_ms;
    }
}

// Cursor updates repaint the tile only when the cursor lands elsewhere on screen: in the
// picture's fit in the painter's box, 1920 host pixels become 73.
TEST(TileSession, CursorUpdatesRepaintOnlyWhenTheDrawnCursorChanges) {
    WiredSession wired;
    std::size_t seen = 0;
    // True when a frame notification went out since the last call; acknowledges it.
    const auto repainted = [&] {
        const auto posted = wired.window.tile_notices();
        if (posted.size() == seen) return false;
        seen = posted.size();
        wired.frame_gate->acknowledge(posted.back().token);
        return true;
    };
    std::uint64_t sequence = 0;
    const auto cursor = [&](TileCursorShape shape) {
        wired.session.apply_channel_cursor(TileCursorSample{true, shape, ++sequence, 0});
        return repainted();
    };
    // Before any picture nothing draws a cursor; the first update still shows the tile
    // connected.
    EXPECT_TRUE(cursor({true, 100, 100, 32, 32}));
    EXPECT_FALSE(cursor({true, 400, 100, 32, 32}));

    wired.session.publish_frame(1920, 1080, 1, 0, {true, 100, 100, 32, 32}, 0, pixels(73 * 41 * 4),
                                73, 41);
    EXPECT_TRUE(repainted());
    // No layout reported yet: every change of the shape counts.
    EXPECT_TRUE(cursor({true, 101, 100, 32, 32}));
    wired.session.set_picture_box(73, 182);
    struct Step {
        TileCursorShape shape;
        bool repaint;
    };
    const Step steps[] = {
        {{true, 101, 100, 32, 32}, false},   // the same
        {{true, 104, 102, 32, 32}, false},   // a few host pixels: the same tile pixels
        {{true, 104, 102, 36, 32}, false},   // a slightly larger shape, the same box
        {{true, 160, 102, 36, 32}, true},    // two tile pixels to the right
        {{true, 160, 150, 36, 32}, true},    // two down
        {{true, 160, 150, 64, 64}, true},    // twice the size
        {{false, 160, 150, 64, 64}, true},   // hidden
        {{false, 900, 700, 64, 64}, false},  // moved while hidden
        {{true, 900, 700, 64, 64}, true},    // shown again
    };
    for (const Step& step : steps) {
        EXPECT_EQ(cursor(step.shape), step.repaint)
            << step.shape.visible << " " << step.shape.x << "," << step.shape.y << " "
            << step.shape.width << "x" << step.shape.height;
    }
    EXPECT_EQ(wired.session.view().cursor, (TileCursorShape{true, 900, 700, 64, 64}));
}

TEST(RouteSecrets, ConfigCopiesShareOneHolder) {
    ScreenWallViewerConfig config;
    config.secrets = std::make_shared<const RouteSecrets>("relay-token", "relay-secret");
    const ScreenWallViewerConfig copy = copy_construct_viewer_config(config);
    EXPECT_EQ(copy.secrets.get(), config.secrets.get());
    EXPECT_EQ(copy.token(), "relay-token");
    EXPECT_EQ(copy.transport_secret(), "relay-secret");
    EXPECT_EQ(ScreenWallViewerConfig{}.token(), "");
}

TEST(NotificationGate, TokensAcknowledgementsAndCancels) {
    ScreenWallNotificationGate gate;
    const auto first = gate.begin_notification();
    ASSERT_TRUE(first);
    EXPECT_NE(*first, 0u);
    EXPECT_FALSE(gate.begin_notification());  // in flight: only marks dirty
    EXPECT_TRUE(gate.dirty());
    EXPECT_FALSE(gate.acknowledge(0));
    EXPECT_FALSE(gate.acknowledge(*first + 1000));  // stale: nothing changes
    EXPECT_EQ(gate.pending_token(), *first);
    const auto again = gate.acknowledge(*first);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    EXPECT_FALSE(gate.acknowledge(*again));  // nothing new meanwhile
    EXPECT_EQ(gate.pending_token(), 0u);

    const auto posted = gate.begin_notification();
    ASSERT_TRUE(posted);
    gate.cancel(0);
    gate.cancel(*posted + 1);
    EXPECT_EQ(gate.pending_token(), *posted);
    gate.cancel(*posted);
    EXPECT_EQ(gate.pending_token(), 0u);
    EXPECT_TRUE(gate.begin_notification());
}

}  // namespace
}  // namespace brenmarlow::launcher
