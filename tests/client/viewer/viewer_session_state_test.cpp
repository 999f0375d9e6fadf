// The session's bounded sends to the relay (HEVC fallback request, input frames) over a loopback
// connection, and the input handler path.

#include "client/viewer/viewer_session_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "protocol/control.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/recording_viewer_window.h"

namespace brenmarlow::client {
namespace {

struct SessionRig {
    // A connected loopback pair: the client end carries the viewer's sends and the server end is
    // read by received().
    test_support::ConnectedPair pair = test_support::connect_pair();
    ViewerConnection connection;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<test_support::RecordingViewerWindow> window =
        std::make_shared<test_support::RecordingViewerWindow>();
    std::mutex stop_mutex;
    std::vector<std::string> stop_reasons;
    ViewerSessionStopHooks hooks;

    SessionRig() {
        connection.socket = std::make_shared<net::TcpSocket>(std::move(pair.client));
        connection.send_gate = std::make_shared<protocol::RelaySendGate>();
        connection.send_security = std::make_shared<net::TransportSecurity>();
        // Records each reason and returns true only for the call that turned running from true to
        // false.
        hooks.request_session_stop = [this](const std::string& reason) {
            std::lock_guard lock(stop_mutex);
            stop_reasons.push_back(reason);
            return running->exchange(false);
        };
        // Error codes come back as "text of " plus the code, so the window's status lines can be
        // checked.
        hooks.describe_relay_error_chinese = [](std::string_view code) {
            return "text of " + std::string(code);
        };
    }

    // Builds the fallback context over the rig's connection, running flag, hooks and window, on
    // the relay route with nothing reported yet.
    HevcFallbackContext fallback() {
        HevcFallbackContext context;
        context.running = running;
        context.video_route =
            std::make_shared<std::atomic<ViewerVideoRoute>>(ViewerVideoRoute::relay);
        context.hevc_fallback_reported = std::make_shared<std::atomic<bool>>(false);
        context.connection = connection;
        context.target_id = "host-001";
        context.device_id = "viewer-001";
        context.stop = hooks;
        context.window = window;
        return context;
    }

    // Reads every frame already waiting at the server end, each up to 1 MiB, and stops at the
    // first poll that finds none.
    std::vector<protocol::Frame> received() {
        std::vector<protocol::Frame> frames;
        while (net::poll_frame(pair.server, 1 << 20)) {
            frames.push_back(net::receive_frame(pair.server, 1 << 20));
        }
        return frames;
    }
};

TEST(HevcFallback, SentOncePerSession) {
    SessionRig rig;
    const HevcFallbackContext context = rig.fallback();
    // Five failures in one session still send only one request.
    for (int failure = 0; failure < 5; ++failure) {
        report_unavailable_viewer_codec(context, "decode failed");
    }
    const std::vector<protocol::Frame> frames = rig.received();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].message_type(), protocol::MessageType::stream_control);
    // The request names the host, the viewer and the HEVC codec.
    const protocol::StreamControl control = protocol::decode_stream_control(frames[0].payload);
    EXPECT_EQ(control.action, "video_codec_unavailable");
    EXPECT_EQ(control.host, "host-001");
    EXPECT_EQ(control.viewer, "viewer-001");
    EXPECT_EQ(control.codec, protocol::VideoCodec::hevc);
    EXPECT_TRUE(rig.stop_reasons.empty());
}

TEST(HevcFallback, AGateHeldPastTheDeadlineStopsTheSession) {
    SessionRig rig;
    const HevcFallbackContext context = rig.fallback();
    // Holding the relay send gate makes the report wait for the lock until its deadline passes.
    protocol::RelaySendGateGuard held =
        protocol::RelaySendGateGuard::lock(*rig.connection.send_gate);
    report_unavailable_viewer_codec(context, "decode failed");
    // The timeout ends the session with this reason, posts the video-disconnected status and stops
    // the window loop once.
    EXPECT_EQ(rig.stop_reasons, std::vector<std::string>{"viewer codec fallback request failed: "
                                                         "timed out waiting for the Viewer codec "
                                                         "fallback send lock"});
    EXPECT_EQ(rig.window->statuses(),
              std::vector<std::string>{"text of video_stream_disconnected"});
    EXPECT_EQ(rig.window->loop_stops(), 1);
    EXPECT_TRUE(context.hevc_fallback_reported->load()) << "the flag stays set";
    EXPECT_EQ(rig.connection.send_gate->waiting_senders(), 0) << "the registration is withdrawn";
}

TEST(HevcFallback, AStoppingSessionGivesUpQuietly) {
    SessionRig rig;
    const HevcFallbackContext context = rig.fallback();
    protocol::RelaySendGateGuard held =
        protocol::RelaySendGateGuard::lock(*rig.connection.send_gate);
    // The report waits on the held gate on its own thread while running is cleared.
    std::thread reporter([&] { report_unavailable_viewer_codec(context, "decode failed"); });
    rig.running->store(false);
    reporter.join();
    // Giving up because the session is stopping asks for no stop, and nothing is sent even after
    // the gate is freed.
    EXPECT_FALSE(context.hevc_fallback_reported->load()) << "a later session may still ask";
    EXPECT_TRUE(rig.stop_reasons.empty());
    held.release();
    EXPECT_TRUE(rig.received().empty());
}

// Adds an input channel whose sender sends through the fence over the rig's connection and reports
// send failures through the channel.
struct InputRig : SessionRig {
    InputChannelContext input;
    InputRig() {
        input.running = running;
        input.callback_gate = std::make_shared<ViewerSessionCallbackGate>();
        input.fence = std::make_shared<ViewerInputAuthorizationFence>();
        input.sender = std::make_shared<ViewerInputSender>(
            256,
            [this](const std::vector<std::uint8_t>& payload) {
                // Each payload goes through the fence check on the relay connection.
                send_viewer_input_frame(connection, *input.fence, payload);
            },
            [this](const std::string& error) { report_input_send_failure(input, error); });
        input.stop = hooks;
        input.window = window;
    }
};

std::vector<std::uint8_t> text(const std::string& value) { return {value.begin(), value.end()}; }

TEST(InputPath, GrantedEventsReachTheRelayWithoutTheirPrefix) {
    InputRig rig;
    const std::uint64_t generation = rig.input.fence->authorize("session-1");
    // The event is stamped with the granted generation and queued, while a generation one higher
    // is refused.
    EXPECT_TRUE(forward_window_input(rig.input, generation, false, text("type=3\nvk=65\n")));
    EXPECT_FALSE(forward_window_input(rig.input, generation + 1, false, text("type=3\n")))
        << "another generation is not authorized";
    // Draining makes sure the queued event has been sent before the server end is read.
    ASSERT_TRUE(rig.input.sender->release_and_drain(60000, {}));
    const std::vector<protocol::Frame> frames = rig.received();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].message_type(), protocol::MessageType::input);
    // The relay receives the event body without its 8-byte generation prefix.
    EXPECT_EQ(frames[0].payload, text("type=3\nvk=65\n"));
}

TEST(InputPath, ARevokeWhileWaitingForTheGateDropsTheEventQuietly) {
    InputRig rig;
    const std::uint64_t generation = rig.input.fence->authorize("session-1");
    const auto payload = rig.input.fence->stamp(generation, text("type=1\n"));
    ASSERT_TRUE(payload);
    protocol::RelaySendGateGuard held =
        protocol::RelaySendGateGuard::lock(*rig.connection.send_gate);
    std::thread sender(
        [&] { send_viewer_input_frame(rig.connection, *rig.input.fence, *payload); });
    // The revoke lands while the sender waits for the gate, so the stamped payload no longer
    // passes the fence and is dropped.
    rig.input.fence->revoke();
    sender.join();
    held.release();
    EXPECT_TRUE(rig.received().empty());
    // The waiting sender's registration on the gate is withdrawn.
    EXPECT_EQ(rig.connection.send_gate->waiting_senders(), 0);
}

TEST(InputPath, AFullQueueOfCriticalEventsEndsTheSession) {
    InputRig rig;
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    // A queue of one entry whose send blocks until released, with no failure callback.
    rig.input.sender = std::make_shared<ViewerInputSender>(
        1,
        [&](const std::vector<std::uint8_t>&) {
            std::unique_lock lock(mutex);
            released_signal.wait(lock, [&] { return released; });
        },
        nullptr);
    const std::uint64_t generation = rig.input.fence->authorize("session-1");
    // The send thread may take the first event at once; three critical events overfill a queue
    // of one whatever it took.
    forward_window_input(rig.input, generation, false, text("a"));
    forward_window_input(rig.input, generation, false, text("b"));
    forward_window_input(rig.input, generation, false, text("c"));
    // Overfilling the queue with critical events ends the session with this reason and posts the
    // input-disconnected status.
    EXPECT_EQ(rig.stop_reasons,
              std::vector<std::string>{"input queue full while preserving critical event"});
    EXPECT_EQ(rig.window->statuses(),
              std::vector<std::string>{"text of input_channel_disconnected"});
    {
        // The blocked send is released before the sender is dropped, so its send thread can
        // return.
        std::lock_guard lock(mutex);
        released = true;
    }
    released_signal.notify_all();
    rig.input.sender.reset();
}

TEST(InputPath, ASendFailureStopsTheSessionAndIsOnlyLoggedDuringShutdown) {
    InputRig rig;
    // With the client socket closed, the first send fails.
    rig.connection.socket->close();
    const std::uint64_t generation = rig.input.fence->authorize("session-1");
    forward_window_input(rig.input, generation, false, text("type=3\n"));
    EXPECT_TRUE(rig.input.sender->wait_finished(60000));
    ASSERT_EQ(rig.stop_reasons.size(), 1U);
    // The reason starts with "input send failed: " followed by the error text.
    EXPECT_EQ(rig.stop_reasons[0].rfind("input send failed: ", 0), 0U) << rig.stop_reasons[0];

    // Once the callback gate is closed, a channel failure is only logged and asks for no further
    // stop.
    rig.input.callback_gate->close();
    report_input_channel_failure(rig.input, "late failure");
    EXPECT_EQ(rig.stop_reasons.size(), 1U) << "a closed gate only logs";
    // Forwarding is refused now that the session has stopped and the gate is closed.
    EXPECT_FALSE(forward_window_input(rig.input, generation, false, text("x")));
}

}  // namespace
}  // namespace brenmarlow::client
