// One viewer program against a hostile host through the project's relay: the host sends the
// wall test's damaged, oversized and out-of-order video. The viewer's window must stay, its
// memory must stay bounded, and it must show the host's picture again once the host streams
// soundly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/client/viewer/e2e/viewer_screen.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/hostile_video.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/xvfb.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;
using server::testing::eventually;
using test_support::AttackStep;

constexpr std::uint32_t picture_width = 320;
constexpr std::uint32_t picture_height = 240;
constexpr Rgb red{230, 30, 30};
constexpr Rgb green{30, 200, 40};
constexpr Rgb blue{40, 60, 220};

void write_policy(const std::string& path, const std::string& codec) {
    std::ofstream(path, std::ios::trunc) << "action=video_policy\ncodec=" << codec << "\n";
}

TEST(ViewerHostileHost, TheWindowStaysMemoryStaysBoundedAndThePictureComesBack) {
    const test_support::HostileMaterial material(picture_width, picture_height);
    const auto solid = [](const Rgb& c) {
        return test_support::still_stream(
            test_support::solid_bgra(picture_width, picture_height, static_cast<std::uint8_t>(c.r),
                                     static_cast<std::uint8_t>(c.g),
                                     static_cast<std::uint8_t>(c.b)),
            picture_width, picture_height);
    };
    const test_support::StillStream before_attack = solid(red);
    const test_support::StillStream between = solid(blue);
    const test_support::StillStream after_attack = solid(green);

    test_support::Xvfb display("1024x768x24");
    test_support::TemporaryDirectory folder;
    const std::string policy = folder.path() + "/stream.policy";
    write_policy(policy, "h264");
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    test_support::VideoHostPeer host(relay.port(), "hostile-host", "hostile-viewer", picture_width,
                                     picture_height);
    test_support::ProgramProcess viewer(
        BRENMARLOW_CLIENT_PROGRAM,
        {"--mode", "viewer", "--device", "hostile-viewer", "--target", "hostile-host", "--server",
         "127.0.0.1:" + std::to_string(relay.port()), "--stream-policy-file", policy},
        {"DISPLAY=" + display.display(), "ASAN_OPTIONS=detect_leaks=0", "QT_QPA_PLATFORM=xcb"});
    const std::string pid = std::to_string(viewer.pid());

    // The centre of the viewer's window shows the colour (the picture is one colour).
    const auto shows = [&](const test_support::StillStream& stream, const Rgb& colour) {
        return eventually(
            [&] {
                host.send_sound(stream);
                viewer.read_available();
                std::this_thread::sleep_for(50ms);
                const std::optional<Geometry> window =
                    window_geometry(display.display(), "hostile-host");
                if (!window) return false;
                const std::optional<Rgb> seen =
                    pixel_at(display.display(), window->x + window->width / 2,
                             window->y + window->height / 2);
                return seen && close_to(*seen, colour);
            },
            30s);
    };
    ASSERT_TRUE(shows(before_attack, red)) << viewer.out() << viewer.err();

    const std::uint64_t resident_before = test_support::resident_bytes(pid);
    test_support::PeakMemory peak(pid);
    const auto attack = [&](AttackStep step) {
        send_attack_step(host, step, material);
        viewer.read_available();
    };
    // JPEG reaches the viewer only while its policy asks for JPEG; the file is read every
    // quarter second, so the damaged pictures go on for a second.
    write_policy(policy, "jpeg");
    for (int i = 0; i < 50; ++i) {
        attack(AttackStep::truncated_jpeg);
        attack(AttackStep::corrupted_jpeg);
        std::this_thread::sleep_for(20ms);
    }
    write_policy(policy, "h264");
    ASSERT_TRUE(shows(between, blue)) << "H.264 did not come back\n" << viewer.err();
    // The program's log is all a test sees of its decoder: the largest picture reached it
    // (later frames could otherwise replace it in the viewer's queue).
    attack(AttackStep::largest_then_garbage);
    EXPECT_TRUE(viewer.wait_for_stdout("resolution=8192x4320")) << viewer.err();
    for (const AttackStep step : {AttackStep::over_limits, AttackStep::foreign_deltas,
                                  AttackStep::backwards, AttackStep::key_flood}) {
        attack(step);
    }

    EXPECT_TRUE(shows(after_attack, green)) << "the viewer did not recover\n" << viewer.err();
    EXPECT_GT(test_support::resident_bytes(pid), 0U) << "the viewer has exited";
    EXPECT_TRUE(window_geometry(display.display(), "hostile-host")) << "the window is gone";
    const std::uint64_t resident_peak = peak.stop();
    EXPECT_LT(test_support::report_memory_growth("viewer", resident_before, resident_peak),
              test_support::hostile_memory_growth_bound);
}

}  // namespace
}  // namespace brenmarlow::client
