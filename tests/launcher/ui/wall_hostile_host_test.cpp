// A wall of tiles with real decoders through the project's relay, where one host sends crafted
// pictures: truncated and corrupted JPEG, an H.264 stream that announces the largest picture the
// limits allow and then garbage, pictures just over the limits, a key frame followed by another
// stream's deltas, a sequence that runs backwards and a flood of key frames. The other tiles
// must keep updating, memory must stay bounded, and the hostile tile must show its failure and
// recover once its host streams soundly again.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/wall_tile_session.h"
#include "protocol/media.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;
using protocol::VideoCodec;
using server::testing::eventually;
using test_support::EncodedAccessUnit;
using test_support::TestVideoEncoder;
using Clock = std::chrono::steady_clock;

constexpr int tile_count = 16;
constexpr int hostile = 0;
constexpr std::uint32_t width = 64;
constexpr std::uint32_t height = 48;
constexpr int sound_fps = 10;

std::string viewer_of(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "viewer-wall-%03d", i + 1);
    return id;
}
std::string host_of(int i) { return "hostile-wall-host-" + std::to_string(i); }

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

protocol::Bytes video_payload(VideoCodec codec, std::uint64_t sequence, bool keyframe,
                              std::uint32_t w, std::uint32_t h,
                              const std::vector<std::uint8_t>& picture) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = 1700000000000 + sequence;
    frame.width = w;
    frame.height = h;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.picture.assign(picture.begin(), picture.end());
    return protocol::encode_video_frame(frame);
}

// A still picture as a key frame and a delta frame that refers to it.
struct StillStream {
    EncodedAccessUnit key;
    EncodedAccessUnit delta;
};

StillStream still_stream(unsigned shade) {
    TestVideoEncoder encoder("libx264", width, height, sound_fps, 400);
    std::vector<std::uint8_t> picture = test_support::make_moving_square_bgra(width, height, shade);
    StillStream stream;
    stream.key = encoder.encode(picture, true);
    stream.delta = encoder.encode(picture, false);
    return stream;
}

// A registered host whose frames the test sends.
struct Host {
    server::testing::RelayPeer peer;
    std::uint64_t sequence = 0;

    Host(std::uint16_t port, int i) : peer(port) {
        server::testing::PeerRegistration registration;
        registration.device = host_of(i);
        registration.allow_viewers = {viewer_of(i)};
        registration.video_codecs = {VideoCodec::h264, VideoCodec::jpeg};
        peer.register_as(registration);
    }
    void send(VideoCodec codec, bool keyframe, const std::vector<std::uint8_t>& picture,
              std::uint32_t w = width, std::uint32_t h = height) {
        send_numbered(++sequence, codec, keyframe, picture, w, h);
    }
    void send_numbered(std::uint64_t number, VideoCodec codec, bool keyframe,
                       const std::vector<std::uint8_t>& picture, std::uint32_t w = width,
                       std::uint32_t h = height) {
        peer.send(protocol::MessageType::video_frame,
                  video_payload(codec, number, keyframe, w, h, picture));
    }
    // Key, delta, key, ... as a sound host streams.
    void send_sound(const StillStream& stream) {
        const bool key = sequence % 2 == 0;
        send(VideoCodec::h264, key, key ? stream.key.bytes : stream.delta.bytes);
    }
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

// Samples the resident memory until stopped, keeping the highest value.
class PeakMemory {
  public:
    PeakMemory() : thread_([this] {
          while (!stopping_.load()) {
              peak_.store(std::max(peak_.load(), resident_bytes()));
              std::this_thread::sleep_for(5ms);
          }
      }) {}
    ~PeakMemory() { stop(); }
    std::uint64_t stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        return std::max(peak_.load(), resident_bytes());
    }

  private:
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

// The SPS and PPS of a real stream at the largest picture the limits allow, then a slice of
// garbage where the key picture should be.
std::vector<std::uint8_t> largest_size_then_garbage() {
    TestVideoEncoder encoder("libx264", 8192, 4320, sound_fps, 400);
    const EncodedAccessUnit key =
        encoder.encode(std::vector<std::uint8_t>(std::size_t{8192} * 4320 * 4, 0x80), true);
    std::vector<std::uint8_t> bytes;
    // Keep everything before the first IDR slice, and its first bytes.
    for (std::size_t i = 0; i + 4 < key.bytes.size(); ++i) {
        if (key.bytes[i] == 0 && key.bytes[i + 1] == 0 && key.bytes[i + 2] == 1 &&
            (key.bytes[i + 3] & 0x1F) == 5) {
            bytes.assign(key.bytes.begin(), key.bytes.begin() + static_cast<std::ptrdiff_t>(i + 8));
            break;
        }
    }
    EXPECT_FALSE(bytes.empty()) << "no IDR slice in the large key frame";
    std::uint32_t state = 12345;
    for (int i = 0; i < 16384; ++i) {
        state = state * 1103515245 + 12345;
        bytes.push_back(static_cast<std::uint8_t>(state >> 16));
    }
    return bytes;
}

std::vector<std::uint8_t> jpeg_picture() {
    tjhandle handle = tjInitCompress();
    const std::vector<std::uint8_t> bgra = test_support::make_bars_bgra(width, height);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, bgra.data(), width, width * 4, height, TJPF_BGRA, &jpeg, &size,
                TJSAMP_420, 80, 0);
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return bytes;
}

TEST(WallHostileHost, OneHostileHostCostsOnlyItsOwnTile) {
    const StillStream sound = still_stream(0);
    const StillStream other = still_stream(7);
    const std::vector<std::uint8_t> large = largest_size_then_garbage();
    const std::vector<std::uint8_t> jpeg = jpeg_picture();

    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    Host attacker(relay.port(), hostile);
    SoundHosts sound_hosts(relay.port(), sound);

    FakeWindowPort window;
    std::vector<std::unique_ptr<ScreenWallSession>> tiles;
    for (int i = 0; i < tile_count; ++i) {
        ScreenWallViewerConfig config;
        config.window = &window;
        config.port = relay.port();
        config.viewer_id = viewer_of(i);
        config.target_id = host_of(i);
        config.slot = i;
        config.frame_gate = std::make_shared<ScreenWallNotificationGate>();
        config.status_gate = std::make_shared<ScreenWallNotificationGate>();
        config.secrets =
            std::make_shared<const RouteSecrets>(std::string(server::default_relay_token), "");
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
            20s);
    };
    ASSERT_TRUE(send_until_shown(0)) << "the hostile tile never showed a sound picture";
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(tiles.begin(), tiles.end(),
                               [](const auto& tile) { return tile->view().has_frame; });
        },
        20s))
        << "not every tile showed a picture";

    std::vector<std::uint64_t> shown_before;
    for (const auto& tile : tiles) shown_before.push_back(tile->view().frames_shown);
    const std::uint64_t resident_before = resident_bytes();
    PeakMemory peak;
    const auto started = Clock::now();
    const auto status_becomes = [&](const std::u16string& text) {
        return eventually([&] { return target.view().status_text == text; }, 10s);
    };

    // Truncated and corrupted JPEG, while the tile asks for JPEG (the relay drops video of any
    // other codec than the one a viewer's policy chose).
    target.update_stream_policy("jpeg", sound_fps, 88, 5000);
    const std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    EXPECT_TRUE(eventually(
        [&] {
            attacker.send(VideoCodec::jpeg, false, truncated);
            std::this_thread::sleep_for(20ms);
            return target.view().status_text == u"画面解码失败 / Frame decode failed";
        },
        10s));
    std::vector<std::uint8_t> corrupted = jpeg;
    for (std::size_t i = jpeg.size() / 3; i < jpeg.size() - 2; i += 7) corrupted[i] ^= 0x5A;
    attacker.send(VideoCodec::jpeg, false, corrupted);
    target.update_stream_policy("h264", sound_fps, 88, 5000);
    ASSERT_TRUE(send_until_shown(target.view().frames_shown)) << "H.264 did not come back";

    // The largest size the limits allow, then garbage.
    attacker.send(VideoCodec::h264, true, large, 8192, 4320);
    for (int i = 0; i < 3; ++i) {
        attacker.send(VideoCodec::h264, false, std::vector<std::uint8_t>(large.rbegin(),
                                                                           large.rend()),
                      8192, 4320);
    }

    // The tile decodes that key frame (concealing its damage) or fails it; either way the
    // stream ends in its state.
    EXPECT_TRUE(eventually([&] {
        const ScreenWallTileView view = target.view();
        return view.frame_width == 8192 ||
               view.status_text.find(u"解码失败 / Decode failed") != std::u16string::npos;
    }));

    // Just over the limits: no decoder is made for them.
    attacker.send(VideoCodec::h264, true, sound.key.bytes, 8194, 4320);
    EXPECT_TRUE(status_becomes(u"H.264 解码器不可用 / Decoder unavailable: video size 8194x4320 "
                               u"is outside the frame size limits"));
    attacker.send(VideoCodec::h264, true, sound.key.bytes, 16386, 2);

    // A key frame followed by another stream's deltas.
    attacker.send(VideoCodec::h264, true, sound.key.bytes);
    for (int i = 0; i < 4; ++i) attacker.send(VideoCodec::h264, false, other.delta.bytes);

    // A sequence that runs backwards.
    attacker.send(VideoCodec::h264, true, sound.key.bytes);
    attacker.send_numbered(attacker.sequence - 5, VideoCodec::h264, false, sound.delta.bytes);
    EXPECT_TRUE(status_becomes(u"等待 H.264 关键帧 / Waiting for keyframe"));

    // A flood of key frames.
    for (int i = 0; i < 300; ++i) attacker.send(VideoCodec::h264, true, sound.key.bytes);

    // A sound stream again: the tile recovers.
    const std::uint64_t shown_after_attack = target.view().frames_shown;
    ASSERT_TRUE(send_until_shown(shown_after_attack + 3)) << "the hostile tile did not recover";
    EXPECT_EQ(target.view().frame_width, width);

    // The others are measured over at least three seconds.
    std::this_thread::sleep_until(started + 3s);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t resident_peak = peak.stop();
    for (int i = 0; i < tile_count; ++i) {
        if (i == hostile) continue;
        const ScreenWallTileView view = tiles[static_cast<std::size_t>(i)]->view();
        const std::uint64_t shown = view.frames_shown - shown_before[static_cast<std::size_t>(i)];
        std::printf("tile %02d: %llu frames in %.1f s (%.1f/s; the host sends %d/s)\n", i + 1,
                    static_cast<unsigned long long>(shown), seconds,
                    static_cast<double>(shown) / seconds, sound_fps);
        // A third of the host's rate leaves room for a loaded machine.
        EXPECT_GE(shown, static_cast<std::uint64_t>(seconds * sound_fps / 3)) << "tile " << i + 1;
        EXPECT_TRUE(view.connected) << "tile " << i + 1;
    }
    const std::uint64_t growth = resident_peak > resident_before ? resident_peak - resident_before : 0;
    std::printf("resident memory: %llu MiB before the attack, peak %llu MiB (+%llu MiB)\n",
                static_cast<unsigned long long>(resident_before >> 20),
                static_cast<unsigned long long>(resident_peak >> 20),
                static_cast<unsigned long long>(growth >> 20));
    // One decoder at the largest allowed size holds a few pictures of 53 MiB each (YUV); the
    // bound allows for that and for the sanitizers' shadow memory, and catches a picture
    // buffer per flooded frame or a BGRA copy at full size per tile.
    EXPECT_LT(growth, std::uint64_t{768} << 20);

    for (auto& tile : tiles) tile->stop();
}

}  // namespace
}  // namespace brenmarlow::launcher
