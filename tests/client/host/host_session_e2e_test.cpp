/*
 * Runs a host session end to end against a real relay on loopback, capturing a virtual X display
 * that a scripted viewer watches through the relay. Each test's SetUp points DISPLAY at the
 * display, paints pattern 0 and starts the relay with a fixed token. Only then does the test start
 * the host thread and attach a viewer, which the relay accepts once the host has registered. The
 * tests check what reaches the viewer and how the session ends: a normal stop, a lost relay, a
 * rejected token, or a capture outage it survives.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/client/host/host_e2e_support.h"

namespace brenmarlow::client {
namespace {

using server::testing::eventually;
using server::testing::loopback_relay_options;
using server::testing::RunningRelay;
using testing::HostSessionThread;
using testing::ScriptedViewer;
using testing::XvfbDisplay;

// The display and every painted pattern share this size, so the first streamed frame must come out
// exactly 640 by 384.
constexpr int screen_width = 640;
constexpr int screen_height = 384;
const std::string relay_token = "e2e-token-4711";

class HostStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        // Painted before any host starts, so the very first frame a viewer gets can already match
        // pattern 0.
        testing::draw_pattern(display_.name(), screen_width, screen_height);
        auto options = loopback_relay_options();
        options.token = relay_token;
        relay_ = std::make_unique<RunningRelay>(std::move(options));
        // A zero port means the relay never bound; a fatal assertion in SetUp makes gtest skip the
        // test body.
        ASSERT_NE(relay_->port(), 0);
    }

    // The default token matches the relay's; only the wrong-token test passes another.
    ClientOptions host_options(const std::string& token = relay_token) const {
        ClientOptions options;
        options.mode = ClientMode::host;
        options.device_id = "host-e2e";
        options.token = token;
        options.server = {"127.0.0.1", relay_->port()};
        options.server_explicit = true;
        options.capture_fps = 20;
        options.jpeg_quality = 90;
        options.video_codec = "jpeg";  // the scripted viewer decodes JPEG only
        return options;
    }

    // A viewer once the host is registered (the relay refuses viewers of an absent host).
    std::unique_ptr<ScriptedViewer> attach_viewer() {
        return testing::attach_viewer(relay_->port(), "host-e2e", relay_token);
    }

    XvfbDisplay display_{screen_width, screen_height};
    std::unique_ptr<RunningRelay> relay_;
};

TEST_F(HostStreaming, ViewerReceivesTheScreenItsChangesAndAStaticRefresh) {
    HostSessionThread host(host_options(), {"127.0.0.1", relay_->port()});
    auto viewer = attach_viewer();
    ASSERT_TRUE(viewer);
    auto first = viewer->frame_where(
        [](const testing::DecodedFrame& decoded) { return testing::matches_pattern(decoded, 0); },
        5000);
    ASSERT_TRUE(first) << host.log_text();
    EXPECT_EQ(first->width, screen_width);
    EXPECT_EQ(first->height, screen_height);
    EXPECT_TRUE(first->frame.has_metadata);
    EXPECT_TRUE(first->frame.keyframe);
    EXPECT_EQ(first->frame.stream_id, "host-e2e");

    // Pattern 1 differs from pattern 0, so frame_where passes over frames still showing the old
    // screen and waits up to 5000 ms for the new one.
    testing::draw_pattern(display_.name(), screen_width, screen_height, 1);
    auto changed = viewer->frame_where(
        [](const testing::DecodedFrame& decoded) { return testing::matches_pattern(decoded, 1); },
        5000);
    ASSERT_TRUE(changed);
    EXPECT_GT(changed->frame.sequence, first->frame.sequence);

    // The screen now stays as it is: frames come only as the refresh every 2 s.
    auto a = viewer->next_frame(3000);
    auto b = viewer->next_frame(3000);
    ASSERT_TRUE(a && b);
    // With a 2000 ms refresh, the bounds allow 100 ms early and 2000 ms late; a sequence step of
    // exactly one shows no other frame came between.
    const auto gap_ms = b->frame.capture_timestamp_ms - a->frame.capture_timestamp_ms;
    EXPECT_GE(gap_ms, 1900U);
    EXPECT_LE(gap_ms, 4000U);
    EXPECT_EQ(b->frame.sequence, a->frame.sequence + 1);

    host.stop("test stop");
    ASSERT_TRUE(host.wait_finished());
    ASSERT_TRUE(host.result());
    // The reason given to stop comes back unchanged in the result.
    EXPECT_EQ(host.result()->reason, "test stop");
    EXPECT_EQ(host.result()->exit_code, 0);
}

TEST_F(HostStreaming, ARelayKillEndsTheSessionForAReconnect) {
    HostSessionThread host(host_options(), {"127.0.0.1", relay_->port()});
    auto viewer = attach_viewer();
    // Waiting for a frame makes sure the host was streaming before the relay goes away.
    ASSERT_TRUE(viewer && viewer->next_frame(5000));
    relay_->stop();
    ASSERT_TRUE(host.wait_finished());
    ASSERT_TRUE(host.result()) << host.error();
    EXPECT_TRUE(host.result()->reconnect);
    EXPECT_EQ(host.result()->exit_code, 0);
    EXPECT_FALSE(host.result()->reason.empty());
}

TEST_F(HostStreaming, AWrongTokenEndsWithATerminalErrorOfCodeOne) {
    HostSessionThread host(host_options("not-the-token"), {"127.0.0.1", relay_->port()});
    ASSERT_TRUE(host.wait_finished());
    ASSERT_TRUE(host.terminal_code());
    EXPECT_EQ(*host.terminal_code(), 1);
    // rfind at position 0 only matches at the start, so this checks that the error begins with the
    // rejection text.
    EXPECT_EQ(host.error().rfind("host registration rejected: Authentication failed.", 0), 0U)
        << host.error();
}

TEST_F(HostStreaming, CaptureOutageKeepsTheHostRegisteredAndRecovers) {
    HostSessionThread host(host_options(), {"127.0.0.1", relay_->port()});
    auto viewer = attach_viewer();
    ASSERT_TRUE(viewer && viewer->next_frame(5000));
    const auto logged = [&host](std::string_view line) {
        return host.log_text().find(line) != std::string::npos;
    };
    // The display stays away until the host has met the outage: a server back at once may be
    // reconnected before any capture fails, so the outage would depend on the machine's speed.
    display_.stop();
    ASSERT_TRUE(eventually(
        [&] {
            return logged("Screen capture is temporarily unavailable; keeping the Host connected");
        },
        std::chrono::seconds(10)))
        << host.log_text();
    // The recovered line must not show up before the display is back, or recovery would be claimed
    // without one.
    EXPECT_FALSE(logged("Screen capture recovered; the Host connection remained active."));
    display_.start_again();
    // Pattern 2 was never shown before, so a matching frame can only come from capture of the
    // restarted display.
    testing::draw_pattern(display_.name(), screen_width, screen_height, 2);
    auto recovered = viewer->frame_where(
        [](const testing::DecodedFrame& decoded) { return testing::matches_pattern(decoded, 2); },
        8000);
    ASSERT_TRUE(recovered) << host.log_text();
    EXPECT_TRUE(eventually(
        [&] { return logged("Screen capture recovered; the Host connection remained active."); }));
    // A 10 ms wait that times out means the session is still running after the outage.
    EXPECT_FALSE(host.wait_finished(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace brenmarlow::client
