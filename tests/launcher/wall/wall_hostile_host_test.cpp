// A wall of tiles with real decoders through the project's relay, where one host sends crafted
// pictures: truncated and corrupted JPEG, an H.264 stream that announces the largest picture the
// limits allow and then garbage, pictures just over the limits, a key frame followed by another
// stream's deltas, a sequence that runs backwards and a flood of key frames. The other tiles
// must keep updating, memory must stay bounded, and the hostile tile must show its failure and
// recover once its host streams soundly again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/wall/wall_tile_session.h"
#include "protocol/media.h"
#include "tests/launcher/wall/recording_notice_sink.h"
#include "tests/launcher/wall/wall_test_support.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/hostile_video.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;
using protocol::VideoCodec;
using server::testing::eventually;
using test_support::AttackStep;
using test_support::PeakMemory;
using test_support::resident_bytes;
using test_support::StillStream;
using Clock = std::chrono::steady_clock;

constexpr int tile_count = 16;
constexpr int hostile = 0;
constexpr std::uint32_t picture_width = 64;
constexpr std::uint32_t picture_height = 48;
constexpr int sound_fps = 10;

std::string viewer_of(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "viewer-wall-%03d", i + 1);
    return id;
}
std::string host_of(int i) { return "hostile-wall-host-" + std::to_string(i); }

struct Host : test_support::VideoHostPeer {
    Host(std::uint16_t port, int i)
        : VideoHostPeer(port, host_of(i), viewer_of(i), picture_width, picture_height) {}
};

// The sound hosts, each streaming at its rate from a thread of its own.
class SoundHosts {
  public:
    SoundHosts(std::uint16_t port, const StillStream& stream) {
        for (int i = 0; i < tile_count; ++i) {
            if (i != hostile) hosts_.push_back(std::make_unique<Host>(port, i));
        }
        for (auto& host : hosts_) {
            threads_.emplace_back([this, &host, &stream] {
                auto next = Clock::now();
                while (!stopping_.load()) {
                    try {
                        host->send_sound(stream);
                    } catch (const std::exception&) {
                        return;
                    }
                    next += std::chrono::milliseconds(1000 / sound_fps);
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    ~SoundHosts() {
        stopping_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }

  private:
    std::vector<std::unique_ptr<Host>> hosts_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
};

TEST(WallHostileHost, OneHostileHostCostsOnlyItsOwnTile) {
    const test_support::HostileMaterial material(picture_width, picture_height);
    const StillStream& sound = material.sound;
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    Host attacker(relay.port(), hostile);
    SoundHosts sound_hosts(relay.port(), sound);

    testing::RecordingNoticeSink window;
    std::vector<std::unique_ptr<ScreenWallSession>> tiles;
    for (int i = 0; i < tile_count; ++i) {
        ScreenWallViewerConfig config =
            testing::loopback_tile_config(window, relay.port(), viewer_of(i), host_of(i), i,
                                          std::string(server::default_relay_token));
        tiles.push_back(std::make_unique<ScreenWallSession>());
        tiles.back()->set_picture_box(160, 90);
        start_screen_wall_session(*tiles.back(), std::move(config));
    }
    ScreenWallSession& target = *tiles[hostile];
    const auto send_until_shown = [&](std::uint64_t shown) {
        return eventually(
            [&] {
                attacker.send_sound(sound);
                std::this_thread::sleep_for(20ms);
                return target.view().frames_shown > shown;
            },
            60s);
    };
    // Waits that can outlast the relay's idle time-out on a loaded machine keep the attacker's
    // connection alive, so that each step still reaches the tile.
    const auto attacker_waits_until = [&](const std::function<bool()>& condition,
                                          std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                attacker.keep_alive();
                return condition();
            },
            limit);
    };
    ASSERT_TRUE(send_until_shown(0)) << "the hostile tile never showed a sound picture";
    ASSERT_TRUE(attacker_waits_until(
        [&] {
            return std::all_of(tiles.begin(), tiles.end(),
                               [](const auto& tile) { return tile->view().has_frame; });
        },
        60s))
        << "not every tile showed a picture";

    // What each tile shows in two quiet seconds is the yardstick for the attack: the machine's
    // load slows both alike, a tile held up by the attacker falls behind its own pace.
    const auto frames_shown = [&] {
        std::vector<std::uint64_t> shown;
        for (const auto& tile : tiles) shown.push_back(tile->view().frames_shown);
        return shown;
    };
    const std::vector<std::uint64_t> shown_at_start = frames_shown();
    const auto quiet_started = Clock::now();
    attacker_waits_until([] { return false; }, 2s);
    const double quiet_seconds =
        std::chrono::duration<double>(Clock::now() - quiet_started).count();
    const std::vector<std::uint64_t> shown_before = frames_shown();

    const std::uint64_t resident_before = resident_bytes();
    PeakMemory peak;
    const auto started = Clock::now();
    // Generous limits: each wait ends as soon as the tile gets there, and decoding the largest
    // picture takes long under the sanitizers on a loaded machine.
    const auto attack = [&](AttackStep step) { send_attack_step(attacker, step, material); };
    // The relay may drop pictures for a tile that is still busy with earlier ones (as it does
    // for any slow viewer), so a step is sent again every few seconds until the tile shows it.
    const auto attack_until = [&](std::initializer_list<AttackStep> steps,
                                  const std::function<bool()>& shown) {
        return eventually(
            [&] {
                for (const AttackStep step : steps) attack(step);
                return attacker_waits_until(shown, 3s);
            },
            90s);
    };
    const auto status_is = [&](std::u16string text) {
        return [&target, text] { return target.view().status_text == text; };
    };
    // Truncated and corrupted JPEG, while the tile asks for JPEG (the relay drops video of any
    // other codec than the one a viewer's policy chose).
    target.update_stream_policy("jpeg", sound_fps, 88, 5000);
    EXPECT_TRUE(eventually(
        [&] {
            attack(AttackStep::truncated_jpeg);
            std::this_thread::sleep_for(20ms);
            return target.view().status_text == u"画面解码失败 / Frame decode failed";
        },
        60s));
    attack(AttackStep::corrupted_jpeg);
    target.update_stream_policy("h264", sound_fps, 88, 5000);
    ASSERT_TRUE(send_until_shown(target.view().frames_shown)) << "H.264 did not come back";

    // The tile shows the largest picture (its damage concealed), or leaves the live state for
    // a failure or a key-frame wait; either way the stream ends in its state. Decoding the
    // largest picture takes seconds under the thread sanitizer on a loaded machine.
    EXPECT_TRUE(attack_until({AttackStep::largest_then_garbage}, [&] {
        const ScreenWallTileView view = target.view();
        return view.frame_width == 8192 || view.status_text != u"实时画面 / Live";
    }));
    // No decoder is made for pictures over the limits.
    EXPECT_TRUE(attack_until({AttackStep::over_limits},
                             status_is(u"H.264 解码器不可用 / Decoder unavailable: video size "
                                       u"16386x2 is outside the frame size limits")));
    EXPECT_TRUE(attack_until({AttackStep::foreign_deltas, AttackStep::backwards},
                             status_is(u"等待 H.264 关键帧 / Waiting for keyframe")));
    attack(AttackStep::key_flood);

    // A sound stream again: the tile recovers.
    const std::uint64_t shown_after_attack = target.view().frames_shown;
    ASSERT_TRUE(send_until_shown(shown_after_attack + 3)) << "the hostile tile did not recover";
    EXPECT_EQ(target.view().frame_width, picture_width);

    // The others are measured over at least three seconds.
    std::this_thread::sleep_until(started + 3s);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t resident_peak = peak.stop();
    for (int i = 0; i < tile_count; ++i) {
        if (i == hostile) continue;
        const ScreenWallTileView view = tiles[static_cast<std::size_t>(i)]->view();
        const auto index = static_cast<std::size_t>(i);
        const std::uint64_t shown = view.frames_shown - shown_before[index];
        const double quiet_rate =
            static_cast<double>(shown_before[index] - shown_at_start[index]) / quiet_seconds;
        std::printf(
            "tile %02d: %llu frames in %.1f s (%.1f/s; %.1f/s before the attack, the host "
            "sends %d/s)\n",
            i + 1, static_cast<unsigned long long>(shown), seconds,
            static_cast<double>(shown) / seconds, quiet_rate, sound_fps);
        // The attacker's largest pictures take their share of a loaded machine's cores, so a
        // tile may slow down; one held up by the attacker all but stops.
        EXPECT_GE(static_cast<double>(shown), seconds * quiet_rate / 8) << "tile " << i + 1;
        EXPECT_GT(shown, 0U) << "tile " << i + 1;
        EXPECT_TRUE(view.connected) << "tile " << i + 1;
    }
    EXPECT_LT(test_support::report_memory_growth("console", resident_before, resident_peak),
              test_support::hostile_memory_growth_bound);

    for (auto& tile : tiles) tile->stop();
}

}  // namespace
}  // namespace brenmarlow::launcher
