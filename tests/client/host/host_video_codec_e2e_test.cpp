// A host session streaming to a scripted relay on loopback: the relay names HEVC, which this
// machine cannot encode, and reads what the host sends back.

#include <gtest/gtest.h>

#include <mutex>

#include "media/decoder_facade.h"
#include "protocol/control.h"
#include "protocol/media.h"
#include "protocol/net/tcp_socket.h"
#include "tests/client/host/fake_capture.h"
#include "tests/client/host/host_e2e_support.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;
using protocol::VideoCodec;
using server::testing::eventually;

// Accepts the host's connections; answers the first (the main one) with a stream policy once
// its registration arrived, and records every frame it carries.
class ScriptedVideoRelay {
  public:
    // Listens on an ephemeral port; the accept thread polls with a 100 ms timeout so it notices
    // stopping_, marks only the first accepted connection as main, and gives every connection its
    // own reader thread.
    explicit ScriptedVideoRelay(std::string first_answer)
        : listener_(net::TcpListener::listen({"127.0.0.1", 0})) {
        accept_thread_ = std::thread([this, answer = std::move(first_answer)] {
            bool main = true;
            while (!stopping_.load()) {
                auto socket = listener_.accept(100);
                if (!socket) continue;
                // Shared so the destructor can close the socket while its reader still uses it.
                auto shared = std::make_shared<net::TcpSocket>(std::move(*socket));
                // Guards sockets_ and readers_, which the destructor also touches.
                std::lock_guard lock(mutex_);
                sockets_.push_back(shared);
                readers_.emplace_back(
                    [this, shared, main, answer] { read(*shared, main, answer); });
                main = false;
            }
        });
    }
    // Joining the accept thread first stops new readers; closing the sockets wakes blocked reads;
    // the readers are swapped out under the lock and joined outside it, since a reader takes
    // mutex_ to record a frame and would deadlock against a join made while holding it.
    ~ScriptedVideoRelay() {
        stopping_.store(true);
        accept_thread_.join();
        std::vector<std::thread> readers;
        {
            std::lock_guard lock(mutex_);
            for (auto& socket : sockets_) socket->close();
            readers.swap(readers_);
        }
        for (auto& reader : readers) reader.join();
    }
    protocol::Endpoint endpoint() const { return {"127.0.0.1", listener_.port()}; }
    // Copies of the main connection's recorded frames of one type, in arrival order.
    std::vector<protocol::Frame> frames(MessageType type) {
        std::lock_guard lock(mutex_);
        std::vector<protocol::Frame> matching;
        for (const auto& frame : main_frames_) {
            if (frame.message_type() == type) matching.push_back(frame);
        }
        return matching;
    }

  private:
    // On the main connection the first frame is taken as the registration and answered with the
    // policy, not recorded; later frames are recorded. Other connections are read and dropped. Any
    // exception, including one from a closed socket, ends the reader.
    void read(net::TcpSocket& socket, bool main, const std::string& answer) {
        bool registered = false;
        // Blocking reads: closing the socket at the end wakes them.
        while (!stopping_.load()) {
            try {
                // 1 << 24 caps a frame at 16,777,216 bytes.
                auto frame = net::receive_frame(socket, 1 << 24);
                if (!main) continue;
                if (!registered) {
                    registered = true;
                    net::send_frame(socket, static_cast<std::uint16_t>(MessageType::stream_control),
                                    protocol::as_bytes(answer), 3000);
                    continue;
                }
                std::lock_guard lock(mutex_);
                main_frames_.push_back(std::move(frame));
            } catch (const std::exception&) {
                return;
            }
        }
    }

    net::TcpListener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<net::TcpSocket>> sockets_;
    std::vector<std::thread> readers_;
    std::vector<protocol::Frame> main_frames_;
    std::thread accept_thread_;
};

TEST(HostVideoCodec, AnHevcPolicyFallsBackOnceAndStreamsH264At1080p) {
    // A policy naming HEVC for this host and viewer-1.
    const std::string policy = protocol::encode_stream_control(
        "video_policy", "host-codec", "viewer-1", VideoCodec::hevc, 0, 0, 0, "viewer-1");
    ScriptedVideoRelay relay(policy);
    testing::FakeScreen screen;
    // 1920 by 1080 is the 1080p picture the codec checks below expect.
    screen.bounds = {0, 0, 1920, 1080, true};
    ClientOptions options;
    options.mode = ClientMode::host;
    options.device_id = "host-codec";
    options.token = "codec-token";
    options.server = relay.endpoint();
    options.server_explicit = true;
    options.capture_fps = 15;
    options.video_codec = "hevc";
    testing::HostSessionThread host(options, relay.endpoint(),
                                    [&screen](HostSessionServices& services) {
                                        services.capture = testing::fake_capture_platform(screen);
                                    });

    // Re-parses every recorded video frame on each call, so each poll sees the latest list.
    const auto videos = [&] {
        std::vector<protocol::VideoFrame> decoded;
        for (const auto& frame : relay.frames(MessageType::video_frame)) {
            decoded.push_back(protocol::parse_video_frame(frame.payload));
        }
        return decoded;
    };
    ASSERT_TRUE(eventually([&] { return !videos().empty(); }, std::chrono::seconds(10)))
        << host.log_text();
    // The first picture goes out as JPEG; the codec change only shows once the screen changes and
    // the next pass encodes.
    EXPECT_EQ(videos()[0].codec, VideoCodec::jpeg);
    EXPECT_EQ(videos()[0].width, 1920U);
    screen.value = 90;  // a changed screen: the next pass encodes
    ASSERT_TRUE(eventually(
        [&] {
            const auto all = videos();
            return !all.empty() && all.back().codec == VideoCodec::h264;
        },
        std::chrono::seconds(10)))
        << host.log_text();

    std::vector<protocol::VideoFrame> h264;
    for (auto& video : videos()) {
        if (video.codec == VideoCodec::h264) h264.push_back(std::move(video));
    }
    // Only a keyframe can be decoded on its own, as the decode below does.
    ASSERT_TRUE(h264.front().keyframe);
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, 1920, 1080, &error);
    ASSERT_NE(decoder, nullptr) << error;
    const auto picture = decoder->Decode(h264.front().picture, true, 1, true, &error);
    ASSERT_EQ(picture.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(picture.width, 1920U);
    // Pixel (960, 540) starts at byte (540 * 1920 + 960) * 4 = 4,151,040 in the 4-byte pixels;
    // lossy coding gets 3 levels of slack from the screen value 90.
    EXPECT_NEAR(picture.pixels[(540 * 1920 + 960) * 4], 90, 3);

    std::vector<protocol::StreamControl> unavailable;
    for (const auto& frame : relay.frames(MessageType::stream_control)) {
        auto control = protocol::decode_stream_control(frame.payload);
        if (control.action == "video_codec_unavailable") unavailable.push_back(control);
    }
    // The fallback must be announced exactly once, however many frames follow.
    ASSERT_EQ(unavailable.size(), 1U);
    EXPECT_EQ(unavailable[0].codec, VideoCodec::hevc);
    EXPECT_EQ(unavailable[0].host, "host-codec");
    const std::string log = host.log_text();
    const auto line = log.find("hevc encode failed; falling back to h264 reason=");
    ASSERT_NE(line, std::string::npos) << log;
    // Searching again past the first match makes sure the failure was logged only once.
    EXPECT_EQ(log.find("hevc encode failed", line + 1), std::string::npos) << log;
    EXPECT_NE(log.find("video encoder active codec=h264 resolution=1920x1080"), std::string::npos);
    host.stop("test stop");
    ASSERT_TRUE(host.wait_finished());
}

}  // namespace
}  // namespace brenmarlow::client
