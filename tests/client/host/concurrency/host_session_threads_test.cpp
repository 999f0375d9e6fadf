#include <gtest/gtest.h>

#include "client/host/host_session.h"
#include "protocol/media.h"
#include "tests/client/host/fake_capture.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client {
namespace {

using server::testing::eventually;

// Every thread of a host session runs against a relay on loopback, with a fake display, while
// a viewer reads its frames and another thread stops it.
TEST(HostSessionThreads, StreamAndStopWithAllThreadsRunning) {
    testing::FakeScreen screen;
    auto relay_options = server::testing::loopback_relay_options();
    relay_options.token = "threads-token";
    server::testing::RunningRelay relay(std::move(relay_options));

    ClientOptions options;
    options.device_id = "host-threads";
    options.token = "threads-token";
    options.capture_fps = 30;
    options.video_codec = "jpeg";
    std::ostringstream out;
    std::ostringstream err;
    StreamLog log(out, err);
    HostSessionStopper stopper;
    HostSessionServices services;
    services.capture = testing::fake_capture_platform(screen);
    services.log = &log;
    services.stopper = &stopper;

    std::optional<ClientSessionResult> result;
    std::thread session([&] {
        net::WinsockRuntime runtime;
        result = run_host_session(options, runtime, {"127.0.0.1", relay.port()}, nullptr, nullptr,
                                  services);
    });
    // A failed assertion returns early: the session is still stopped and joined.
    struct Ending {
        HostSessionStopper& stopper;
        std::thread& session;
        ~Ending() {
            if (session.joinable()) {
                stopper.request("the test ended early");
                session.join();
            }
        }
    } ending{stopper, session};

    std::unique_ptr<server::testing::RelayPeer> viewer;
    ASSERT_TRUE(eventually([&] {
        viewer = std::make_unique<server::testing::RelayPeer>(relay.port());
        server::testing::PeerRegistration registration;
        registration.role = "viewer";
        registration.device = "viewer-1";
        registration.target = "host-threads";
        registration.token = "threads-token";
        registration.video_codecs = {protocol::VideoCodec::jpeg};
        viewer->register_as(registration);
        auto frame = viewer->receive_type(protocol::MessageType::video_frame, 500);
        return frame.has_value();
    }));
    for (int change = 2; change < 6; ++change) {
        screen.value.store(change * 20);
        auto frame = viewer->receive_type(protocol::MessageType::video_frame, 3000);
        ASSERT_TRUE(frame);
        const auto video = protocol::parse_video_frame(frame->payload);
        EXPECT_EQ(video.width, 32U);
        EXPECT_TRUE(video.cursor.visible);
        EXPECT_EQ(video.cursor.width, 16U);
    }
    // Cursor changes reach a viewer without a cursor channel on its main connection. The first
    // placement was sent once, at a time of the host's choosing, and may have been passed over
    // above; the moved cursor is sent after this point.
    screen.cursor_y.store(9);
    std::optional<protocol::CursorUpdate> update;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(update && update->cursor.y == 9) && std::chrono::steady_clock::now() < deadline) {
        const auto cursor = viewer->receive_type(protocol::MessageType::cursor_update, 1000);
        if (cursor) update = protocol::decode_cursor_update(cursor->payload);
    }
    ASSERT_TRUE(update);
    EXPECT_EQ(update->host, "host-threads");
    EXPECT_TRUE(update->cursor.visible);
    EXPECT_EQ(update->cursor.y, 9);
    std::thread([&] { stopper.request("stopped by the test"); }).join();
    session.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, "stopped by the test");
    EXPECT_TRUE(result->reconnect);
    EXPECT_EQ(result->exit_code, 0);
}

}  // namespace
}  // namespace brenmarlow::client
