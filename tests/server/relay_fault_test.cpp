// The relay when peers fail under it: a host or viewer that dies part-way through a frame or a
// transfer, a viewer that stops reading, and a stop while many connections are live.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/file_transfer.h"
#include "protocol/media.h"
#include "server/relay_impl.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;
using protocol::VideoCodec;
using testing::eventually;
using testing::loopback_relay_options;
using testing::PeerRegistration;
using testing::RelayPeer;
using testing::RunningRelay;

constexpr const char* host_id = "11111111-2222-4333-8444-555555555555";
constexpr const char* viewer_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* other_viewer_id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

std::string numbered_viewer(unsigned index) {
    char text[40];
    std::snprintf(text, sizeof text, "cccccccc-0000-4000-8000-%012x", index);
    return text;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(tasks);
    }
    return count;
}

protocol::Bytes video_payload(bool keyframe, std::uint64_t sequence, std::size_t picture_bytes) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = 1700000000000 + sequence;
    frame.width = 1280;
    frame.height = 720;
    frame.codec = VideoCodec::h264;
    frame.keyframe = keyframe;
    frame.picture.assign(picture_bytes, static_cast<std::uint8_t>(sequence));
    return protocol::encode_video_frame(frame);
}

std::unique_ptr<RelayPeer> join(std::uint16_t port, const std::string& role,
                                const std::string& device, const std::string& target = "") {
    PeerRegistration registration;
    registration.role = role;
    registration.device = device;
    registration.target = target;
    registration.video_codecs = {VideoCodec::h264};
    auto peer = std::make_unique<RelayPeer>(port);
    peer->register_as(registration);
    return peer;
}

// The peer's process dies: the connection ends with a reset, nothing orderly is sent.
void kill_peer(std::unique_ptr<RelayPeer>& peer) {
    linger abort_on_close{1, 0};
    ::setsockopt(peer->socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                 sizeof abort_on_close);
    peer.reset();
}

// Sends a header that announces a larger payload than follows.
void send_partial_frame(RelayPeer& peer, MessageType type, const protocol::Bytes& payload) {
    protocol::Bytes wire = protocol::encode_frame(type, payload);
    wire.resize(protocol::frame_header_bytes + payload.size() / 2);
    net::send_all(peer.socket(), wire.data(), wire.size(), net::deadline_after_ms(2000));
}

class RelayFaults : public ::testing::Test {
  protected:
    void await_log(RunningRelay& relay, const std::string& text, std::size_t count = 1) {
        ASSERT_TRUE(eventually([&] { return count_of(relay.log_text(), text) >= count; }, 30s))
            << "missing " << count << "x: " << text << "\n"
            << relay.log_text().substr(0, 20000);
    }
};

TEST_F(RelayFaults, HostDyingMidFrameLeavesItsViewersHostOffline) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        RunningRelay relay(loopback_relay_options());
        auto host = join(relay.port(), "host", host_id);
        await_log(relay, std::string("registered role=host device=") + host_id);
        auto first = join(relay.port(), "viewer", viewer_id, host_id);
        auto second = join(relay.port(), "viewer", other_viewer_id, host_id);
        await_log(relay, "registered role=viewer", 2);

        send_partial_frame(*host, MessageType::video_frame, video_payload(true, 1, 200000));
        if (reset) {
            kill_peer(host);
        } else {
            host->close();
        }
        for (RelayPeer* viewer : {first.get(), second.get()}) {
            EXPECT_EQ(viewer->receive_error(3000), "host_offline");
        }
        // Nothing of the cut frame reached anyone, and the relay serves the device again.
        EXPECT_FALSE(first->receive_type(MessageType::video_frame, 200).has_value());
        auto again = join(relay.port(), "host", host_id);
        await_log(relay, std::string("registered role=host device=") + host_id, 2);
    }
}

// A relay whose internals the test can read while it serves.
class RunningImpl {
  public:
    RunningImpl()
        : out_stream_(&out_),
          err_stream_(&err_),
          impl_(loopback_relay_options(), out_stream_, err_stream_) {
        thread_ = std::thread([this] {
            try {
                impl_.run();
            } catch (const std::exception&) {
            }
        });
        eventually([this] { return port() != 0; });
    }
    ~RunningImpl() {
        impl_.stop();
        thread_.join();
    }
    std::uint16_t port() {
        std::lock_guard lock(impl_.listener_mutex);
        return impl_.listener ? impl_.listener->port() : 0;
    }
    bool await_log(const std::string& text) {
        return eventually([&] { return out_.contains(text) || err_.contains(text); });
    }
    std::size_t file_routes() {
        std::lock_guard lock(impl_.file_routes_mutex);
        return impl_.file_transfer_routes.size();
    }

  private:
    testing::SharedLogBuffer out_;
    testing::SharedLogBuffer err_;
    std::ostream out_stream_;
    std::ostream err_stream_;
    RelayServer::Impl impl_;
    std::thread thread_;
};

TEST_F(RelayFaults, ViewerDyingMidTransferTakesItsRouteAlong) {
    RunningImpl relay;
    auto host = join(relay.port(), "host", host_id);
    ASSERT_TRUE(relay.await_log(std::string("registered role=host device=") + host_id));
    auto viewer = join(relay.port(), "viewer", viewer_id, host_id);
    ASSERT_TRUE(host->receive_type(MessageType::stream_control).has_value());  // codec notice

    const protocol::Bytes start =
        file_transfer::encode_file_start({"t1", "report.txt", 8192, 4096, 1, std::nullopt});
    viewer->send(MessageType::file_start, start);
    ASSERT_TRUE(host->receive_type(MessageType::file_start).has_value());
    EXPECT_EQ(relay.file_routes(), 1u);

    send_partial_frame(*viewer, MessageType::file_chunk,
                       file_transfer::encode_file_chunk({"t1", 0, 0, protocol::Bytes(4096, 'x')}));
    kill_peer(viewer);
    EXPECT_TRUE(eventually([&] { return relay.file_routes() == 0; }));

    // The same transfer id is free again for the viewer's next connection.
    auto back = join(relay.port(), "viewer", viewer_id, host_id);
    ASSERT_TRUE(host->receive_type(MessageType::stream_control).has_value());
    back->send(MessageType::file_start, start);
    auto forwarded = host->receive_type(MessageType::file_start);
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(forwarded->payload, start);
    EXPECT_EQ(relay.file_routes(), 1u);
}

TEST_F(RelayFaults, StopWithTwoHundredLiveConnectionsJoinsEveryThreadInTime) {
    const std::size_t threads_before = thread_count();
    ServerOptions options = loopback_relay_options();
    options.first_frame_timeout_ms = 60000;
    options.max_pending_first_frames = 200;
    auto relay = std::make_unique<RunningRelay>(std::move(options));

    // A host with its cursor channel and 100 viewers, a second host with two viewers that
    // never read, and connections that never send their first frame: 200 in all.
    const std::string second_host = "22222222-3333-4444-8555-666666666666";
    std::vector<std::unique_ptr<RelayPeer>> peers;
    for (const std::string& device : {std::string(host_id), second_host}) {
        peers.push_back(join(relay->port(), "host", device));
        await_log(*relay, "registered role=host device=" + device);
    }
    RelayPeer& streaming_host = *peers.back();
    peers.push_back(join(relay->port(), "host-cursor", host_id));
    for (unsigned i = 0; i < 102; ++i) {
        peers.push_back(
            join(relay->port(), "viewer", numbered_viewer(i), i < 100 ? host_id : second_host));
    }
    RelayPeer& stalled_viewer = *peers.back();
    while (peers.size() < 200) peers.push_back(std::make_unique<RelayPeer>(relay->port()));
    await_log(*relay, "connection accepted", 200);
    await_log(*relay, "stream control selected Host codec host=" + second_host, 2);

    // Key frames beyond what the relay's socket buffers take for a viewer (about 4 MB) leave
    // the second host's video senders blocked in their sends.
    bool stalled = false;
    for (std::uint64_t sequence = 1; sequence <= 6 && !stalled; ++sequence) {
        streaming_host.send(MessageType::video_frame, video_payload(true, sequence, 3 << 20));
        stalled = eventually(
            [&] {
                int buffered = 0;
                ::ioctl(stalled_viewer.socket().native_handle(), FIONREAD, &buffered);
                return buffered > 0;
            },
            1s);
    }
    ASSERT_TRUE(stalled);
    for (std::uint64_t sequence = 7; sequence <= 9; ++sequence) {
        streaming_host.send(MessageType::video_frame, video_payload(true, sequence, 3 << 20));
    }

    const auto started = std::chrono::steady_clock::now();
    relay->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(relay->finished());
    EXPECT_EQ(relay->run_error(), "");
    // The log's writer thread lives as long as the relay object, which outlives stop().
    constexpr std::size_t log_writer = 1;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer starts a background thread of its own on first need.
    EXPECT_LE(thread_count(), threads_before + log_writer + 1);
#else
    EXPECT_EQ(thread_count(), threads_before + log_writer);
#endif
    EXPECT_TRUE(peers.back()->closed_by_relay());
    EXPECT_TRUE(stalled_viewer.closed_by_relay());
}

TEST_F(RelayFaults, ViewerThatStopsReadingIsCutOffAloneAfterTheSendTimeout) {
    ServerOptions options = loopback_relay_options();
    // Slack for a reader slowed down by a sanitizer, yet well below the 5 s default.
    options.relay_send_timeout_ms = 1000;
    RunningRelay relay(std::move(options));
    auto host = join(relay.port(), "host", host_id);
    await_log(relay, std::string("registered role=host device=") + host_id);
    auto stalled = join(relay.port(), "viewer", viewer_id, host_id);
    auto reader = join(relay.port(), "viewer", other_viewer_id, host_id);
    await_log(relay, "stream control selected Host codec host=", 2);

    std::mutex mutex;
    std::vector<std::uint64_t> received;
    std::atomic<bool> done{false};
    std::thread reading([&] {
        while (!done.load()) {
            // A read starts only once data is there, and then takes the whole frame: a time-out
            // part-way through a large frame would lose the frame boundary.
            pollfd waiting{reader->socket().native_handle(), POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            auto frame = reader->receive(10000);
            if (!frame) break;
            if (frame->message_type() != MessageType::video_frame) continue;
            std::lock_guard lock(mutex);
            received.push_back(protocol::parse_video_frame_view(frame->payload).sequence);
        }
    });
    auto received_sequence = [&](std::uint64_t sequence) {
        std::lock_guard lock(mutex);
        return std::find(received.begin(), received.end(), sequence) != received.end();
    };

    // Groups of a large key frame and small deltas until the stalled viewer is dropped.
    const std::string dropped =
        std::string("relay destination dropped role=viewer device=") + viewer_id;
    std::uint64_t sequence = 0;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!relay.log_contains(dropped) && std::chrono::steady_clock::now() < limit) {
        ++sequence;
        host->send(MessageType::video_frame, video_payload(sequence % 8 == 1, sequence,
                                                           sequence % 8 == 1 ? 512 * 1024 : 8192));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(relay.log_contains(dropped)) << relay.log_text();
    EXPECT_TRUE(relay.log_contains(std::string("relay send failed device=") + viewer_id));

    // The host and the other viewer go on: whole new groups still reach the reader. The
    // stalled viewer's departure restarts the host's video epoch, which may cost the reader the
    // group in flight, so groups are sent until one arrives whole.
    bool group_arrived = eventually([&] {
        const std::uint64_t first = sequence + 1;
        for (std::uint64_t i = 0; i < 4; ++i) {
            host->send(MessageType::video_frame, video_payload(i == 0, ++sequence, 8192));
        }
        return eventually(
            [&] {
                for (std::uint64_t s = first; s < first + 4; ++s) {
                    if (!received_sequence(s)) return false;
                }
                return true;
            },
            300ms);
    });
    EXPECT_TRUE(group_arrived) << relay.log_text().substr(0, 20000);
    done.store(true);
    reading.join();
    EXPECT_TRUE(stalled->closed_by_relay());
    EXPECT_FALSE(
        relay.log_contains(std::string("connection closed role=viewer device=") + other_viewer_id));
    EXPECT_FALSE(relay.log_contains("connection closed role=host"));
}

}  // namespace
}  // namespace brenmarlow::server
