// A viewer's control of the host's display through the relay: asked for, granted (by policy or by
// the person at the host), used to move the pointer and type, and taken back with what it held.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "client/entry/session_wiring.h"
#include "client/host/host_input_adapters.h"
#include "input/viewer_input_event.h"
#include "protocol/control.h"
#include "tests/client/host/host_e2e_support.h"
#include "tests/client/input/injection/x_event_recorder.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;
using server::testing::eventually;
using server::testing::loopback_relay_options;
using server::testing::RunningRelay;
using testing::HostSessionThread;
using testing::ScriptedViewer;

const std::string relay_token = "input-e2e-token";
constexpr xcb_keysym_t keysym_shift_l = 0xffe1;
constexpr xcb_keysym_t keysym_h = 0x68;
constexpr xcb_keysym_t keysym_i = 0x69;

ViewerInputEvent pointer_move(std::int32_t x, std::int32_t y) {
    ViewerInputEvent event;
    event.type = ViewerInputEventType::move;
    event.x = x;
    event.y = y;
    return event;
}

ViewerInputEvent key(ViewerInputEventType type, std::uint32_t vk, std::uint32_t scan) {
    ViewerInputEvent event;
    event.type = type;
    event.vk = vk;
    event.scan = scan;
    return event;
}

class HostRemoteInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        auto options = loopback_relay_options();
        options.token = relay_token;
        relay_ = std::make_unique<RunningRelay>(std::move(options));
        ASSERT_NE(relay_->port(), 0);
    }

    ClientOptions host_options(InputRequestPolicy policy) const {
        ClientOptions options;
        options.mode = ClientMode::host;
        options.device_id = "host-input-e2e";
        options.token = relay_token;
        options.server = {"127.0.0.1", relay_->port()};
        options.server_explicit = true;
        options.capture_fps = 10;
        options.video_codec = "jpeg";  // the scripted viewer decodes JPEG only
        options.remote_input_enabled = true;
        options.input_request_policy = policy;
        return options;
    }

    // A viewer that already sees the host's picture, so the capture bounds are known.
    std::unique_ptr<ScriptedViewer> attach_viewer() {
        auto viewer = testing::attach_viewer(relay_->port(), "host-input-e2e", relay_token);
        if (viewer && !viewer->next_frame(5000)) return nullptr;
        return viewer;
    }

    static void request_control(ScriptedViewer& viewer) {
        viewer.peer().send_text(MessageType::input_control, "action=request\nrequest_id=r1\n");
    }

    // The relay's answer to the viewer's request.
    static std::optional<protocol::InputControl> answer(ScriptedViewer& viewer,
                                                        std::int64_t timeout_ms) {
        auto frame = viewer.peer().receive_type(MessageType::input_control, timeout_ms);
        if (!frame) return std::nullopt;
        return protocol::decode_input_control(frame->payload);
    }

    static void send(ScriptedViewer& viewer, const ViewerInputEvent& event) {
        viewer.peer().send_text(MessageType::input, format_viewer_input_event(event));
    }

    bool pointer_reaches(ScriptedViewer& viewer, std::int32_t x, std::int32_t y) {
        send(viewer, pointer_move(x, y));
        const std::string expected = "x:" + std::to_string(x) + " y:" + std::to_string(y) + " ";
        return eventually(
            [&] {
                return display_.run("/usr/bin/xdotool", {"getmouselocation"}).rfind(expected, 0) ==
                       0;
            },
            5s);
    }

    test_support::XvfbDisplay display_{"640x480x24"};
    std::unique_ptr<RunningRelay> relay_;
};

TEST_F(HostRemoteInput, GrantedViewerPointsAndTypesAndItsHeldShiftIsReleasedOnRevoke) {
    XEventRecorder recorder(display_.name());
    HostSessionThread host(host_options(InputRequestPolicy::grant), {"127.0.0.1", relay_->port()},
                           production_host_session_services());
    auto viewer = attach_viewer();
    ASSERT_TRUE(viewer) << host.log_text();

    request_control(*viewer);
    const auto granted = answer(*viewer, 5000);
    ASSERT_TRUE(granted) << host.log_text();
    ASSERT_EQ(granted->action, "grant");
    ASSERT_FALSE(granted->viewer_session_id.empty());

    EXPECT_TRUE(pointer_reaches(*viewer, 123, 45)) << host.log_text();
    EXPECT_TRUE(pointer_reaches(*viewer, 639, 479)) << host.log_text();

    // Shift held, then "h" and "i" typed: set-1 scan codes with their virtual keys.
    send(*viewer, key(ViewerInputEventType::key_down, 0xA0, 0x2A));
    for (const auto& [vk, scan] : {std::pair{0x48U, 0x23U}, std::pair{0x49U, 0x17U}}) {
        send(*viewer, key(ViewerInputEventType::key_down, vk, scan));
        send(*viewer, key(ViewerInputEventType::key_up, vk, scan));
    }
    const std::vector<std::pair<std::uint8_t, xcb_keysym_t>> typed = {
        {XCB_KEY_PRESS, keysym_shift_l},
        {XCB_KEY_PRESS, keysym_h},
        {XCB_KEY_RELEASE, keysym_h},
        {XCB_KEY_PRESS, keysym_i},
        {XCB_KEY_RELEASE, keysym_i}};
    xcb_keycode_t shift_keycode = 0;
    for (const auto& [type, keysym] : typed) {
        const auto event = recorder.next();
        ASSERT_TRUE(event) << "no key event for keysym " << keysym << "\n" << host.log_text();
        EXPECT_EQ(event->type, type);
        EXPECT_EQ(recorder.keysyms_of(event->detail)[0], keysym);
        if (keysym == keysym_shift_l) shift_keycode = event->detail;
    }

    // The viewer leaves while Shift is down: the relay revokes its control and the host lets go.
    viewer->peer().close();
    const auto released = recorder.next(5s);
    ASSERT_TRUE(released) << host.log_text();
    EXPECT_EQ(released->type, XCB_KEY_RELEASE);
    EXPECT_EQ(released->detail, shift_keycode);
    EXPECT_FALSE(recorder.next(300ms)) << "nothing else was held";

    host.stop("test stop");
    ASSERT_TRUE(host.wait_finished());
    ASSERT_TRUE(host.result()) << host.error();
}

TEST_F(HostRemoteInput, TheSessionsEndReleasesWhatAViewerStillHolds) {
    XEventRecorder recorder(display_.name());
    HostSessionThread host(host_options(InputRequestPolicy::grant), {"127.0.0.1", relay_->port()},
                           production_host_session_services());
    auto viewer = attach_viewer();
    ASSERT_TRUE(viewer) << host.log_text();
    request_control(*viewer);
    const auto granted = answer(*viewer, 5000);
    ASSERT_TRUE(granted && granted->action == "grant") << host.log_text();

    send(*viewer, key(ViewerInputEventType::key_down, 0xA0, 0x2A));
    const auto pressed = recorder.next();
    ASSERT_TRUE(pressed && pressed->type == XCB_KEY_PRESS) << host.log_text();

    host.stop("test stop");
    ASSERT_TRUE(host.wait_finished());
    const auto released = recorder.next(5s);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->type, XCB_KEY_RELEASE);
    EXPECT_EQ(released->detail, pressed->detail);
}

TEST_F(HostRemoteInput, UnderThePromptPolicyTheHostsUserAnswersFirst) {
    auto services = production_host_session_services();
    // The prompt is this client's own program; in the test process /proc/self/exe is the test.
    // The prompt's exit code is its answer: under a sanitized build, what the checkers find in
    // Qt's own D-Bus and GLib threads (a buffer kept for the process's life, their locking) would
    // turn every answer into a deny. The prompt's code of ours is checked by its own tests.
    services.make_consent = [this](const ClientOptions&, std::uint64_t generation,
                                   InputConsentDecision decision) {
        return make_coordinator_consent_sink(
            generation, std::move(decision),
            {BRENMARLOW_CLIENT_PROGRAM,
             {"--input-consent-prompt"},
             {"DISPLAY=" + display_.name(), "ASAN_OPTIONS=detect_leaks=0",
              "TSAN_OPTIONS=report_bugs=0"}});
    };
    HostSessionThread host(host_options(InputRequestPolicy::prompt), {"127.0.0.1", relay_->port()},
                           std::move(services));
    auto viewer = attach_viewer();
    ASSERT_TRUE(viewer) << host.log_text();
    request_control(*viewer);

    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            window =
                display_.run("/usr/bin/xdotool", {"search", "--name", "Remote Control Request"});
            return !window.empty();
        },
        15s))
        << host.log_text();
    window = window.substr(0, window.find('\n'));
    // A box that is mapped but not yet focused lets the first presses pass by.
    std::optional<protocol::InputControl> granted;
    for (int attempt = 0; attempt < 20 && !granted; ++attempt) {
        display_.run("/usr/bin/xdotool", {"windowfocus", "--sync", window});
        display_.run("/usr/bin/xdotool", {"key", "alt+y"});
        granted = answer(*viewer, 500);
    }
    ASSERT_TRUE(granted) << host.log_text();
    EXPECT_EQ(granted->action, "grant");
    EXPECT_TRUE(pointer_reaches(*viewer, 200, 100)) << host.log_text();
}

}  // namespace
}  // namespace brenmarlow::client
