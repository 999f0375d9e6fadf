// The relay when peers fail under it: a host or viewer that dies part-way through a frame or a
// transfer, a viewer that stops reading, and a stop while many connections are live.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/file_transfer.h"
#include "protocol/media.h"
#include "server/core/relay_impl.h"
#include "server/core/relay_lifecycle.h"
#include "server/routing/routing_tables.h"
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

// Entries of a /proc folder, or only those whose name `keep` accepts.
std::size_t entries_of(const char* folder,
                       const std::function<bool(const std::string&)>& keep = {}) {
    std::size_t count = 0;
    if (DIR* listing = ::opendir(folder)) {
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.' && (!keep || keep(entry->d_name))) ++count;
        }
        ::closedir(listing);
    }
    return count;
}

std::size_t thread_count() { return entries_of("/proc/self/task"); }

// Sockets only: the relay's writer threads may start meanwhile with descriptors of their own.
std::size_t open_sockets() {
    return entries_of("/proc/self/fd", [](const std::string& name) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + name;
        return ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
               std::string_view(target).starts_with("socket:");
    });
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

// Reads a peer's frames on a thread of its own and notes when each arrived, keyed
// "video:<sequence>", "cursor:<sequence>", "clipboard:<text>" or "error:<text>".
class ArrivalLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ArrivalLog(RelayPeer& peer) : peer_(peer), thread_([this] { run(); }) {}
    ~ArrivalLog() {
        done_.store(true);
        thread_.join();
    }
    ArrivalLog(const ArrivalLog&) = delete;
    ArrivalLog& operator=(const ArrivalLog&) = delete;

    std::optional<Clock::time_point> arrival(const std::string& key,
                                             std::chrono::milliseconds limit = 10s) {
        std::optional<Clock::time_point> at;
        eventually(
            [&] {
                std::lock_guard lock(mutex_);
                auto found = arrivals_.find(key);
                if (found != arrivals_.end()) at = found->second;
                return at.has_value();
            },
            limit);
        return at;
    }

  private:
    void run() {
        while (!done_.load()) {
            // A read starts only once data is there, and then takes the whole frame.
            pollfd waiting{peer_.socket().native_handle(), POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            auto frame = peer_.receive(10000);
            if (!frame) break;
            const auto now = Clock::now();
            std::string key;
            switch (frame->message_type()) {
                case MessageType::video_frame:
                    key = "video:" +
                          std::to_string(protocol::parse_video_frame_view(frame->payload).sequence);
                    break;
                case MessageType::cursor_update:
                    key = "cursor:" +
                          std::to_string(protocol::decode_cursor_update(frame->payload).sequence);
                    break;
                case MessageType::clipboard:
                    key = "clipboard:" + std::string(protocol::as_text(frame->payload));
                    break;
                case MessageType::error:
                    key = "error:" + std::string(protocol::as_text(frame->payload));
                    break;
                default:
                    continue;
            }
            std::lock_guard lock(mutex_);
            arrivals_.emplace(key, now);
        }
    }

    RelayPeer& peer_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrivals_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A peer that stops reading with a tiny receive window: the relay's writes to it block after
// a few kibibytes.
void stop_reading(RelayPeer& peer) {
    int bytes = 4096;
    ::setsockopt(peer.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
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
        std::lock_guard lock(impl_.lifecycle->listener_mutex);
        return impl_.lifecycle->listener ? impl_.lifecycle->listener->port() : 0;
    }
    bool await_log(const std::string& text) {
        return eventually([&] { return out_.contains(text) || err_.contains(text); });
    }
    std::size_t file_routes() {
        std::lock_guard lock(impl_.routing_tables->file_routes_mutex);
        return impl_.routing_tables->file_transfer_routes.size();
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

// A stop ends some three hundred threads at once (workers, their writers, the pool), which is
// CPU work alone: about 0.3 s in a sanitizer build on an idle machine, but several seconds when
// sanitizer-built suites run side by side, as CI runs them. A sanitizer build gets more room;
// every time-out that could end a connection instead stays far beyond it.
#if defined(BRENMARLOW_THREAD_SANITIZER) || defined(__SANITIZE_ADDRESS__)
#define STOP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STOP_TEST_SANITIZED 1
#endif
#endif
#if defined(STOP_TEST_SANITIZED)
constexpr auto stop_limit = 10s;
#else
constexpr auto stop_limit = 3s;
#endif

TEST_F(RelayFaults, AReturningHostHoldsNoViewerItTookOverOnceThatViewerLeaves) {
    RunningRelay relay(loopback_relay_options());
    auto host = join(relay.port(), "host", host_id);
    await_log(relay, std::string("registered role=host device=") + host_id);
    auto viewer = join(relay.port(), "viewer", viewer_id, host_id);
    await_log(relay, std::string("registered role=viewer device=") + viewer_id);
    auto returned = join(relay.port(), "host", host_id);
    await_log(relay, std::string("replacing existing host device=") + host_id);
    host.reset();
    await_log(relay, std::string("connection closed role=host device=") + host_id);

    // The viewer's socket on the relay's side is released with the viewer's session, which
    // nothing may keep once the viewer is gone; the returning host is still connected.
    const std::size_t before = open_sockets();
    viewer.reset();
    await_log(relay, std::string("connection closed role=viewer device=") + viewer_id);
    EXPECT_TRUE(eventually([&] { return open_sockets() + 2 <= before; }, 5s))
        << before << " sockets before, " << open_sockets() << " after";
}

TEST_F(RelayFaults, StopWithTwoHundredLiveConnectionsJoinsEveryThreadInTime) {
    const std::size_t threads_before = thread_count();
    ServerOptions options = loopback_relay_options();
    // No connection may end by a time-out of its own: the stop alone ends them all, well inside
    // every one of these.
    options.first_frame_timeout_ms = 60000;
    options.idle_timeout_ms = 60000;
    options.relay_send_timeout_ms = 60000;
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, stop_limit);
    EXPECT_TRUE(relay->finished());
    EXPECT_EQ(relay->run_error(), "");
    // The log's writer thread lives as long as the relay object, which outlives stop().
    constexpr std::size_t log_writer = 1;
#if defined(BRENMARLOW_THREAD_SANITIZER)
    // The thread sanitizer starts a background thread of its own on first need.
    EXPECT_LE(thread_count(), threads_before + log_writer + 1);
#else
    EXPECT_EQ(thread_count(), threads_before + log_writer);
#endif
    EXPECT_TRUE(peers.back()->closed_by_relay());
    // Megabytes of key frames wait in the stalled viewer's socket before the close; reading them
    // takes a while under the thread sanitizer.
    EXPECT_TRUE(stalled_viewer.closed_by_relay(15000));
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

// Resident memory of this process, which runs the relay.
std::uint64_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(file);
    }
    return static_cast<std::uint64_t>(resident) *
           static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(RelayFaults, PeersThatAnnounceTheLargestFrameAndSendLittleHoldOnlyWhatArrived) {
    ServerOptions options = loopback_relay_options();
    options.idle_timeout_ms = 5000;  // also the time a started frame has to arrive whole
    RunningRelay relay(std::move(options));
    protocol::Bytes announced = protocol::encode_frame(MessageType::clipboard, {});
    announced[8] = 0x00;  // payload length 67108864, the largest the relay takes
    announced[9] = 0x00;
    announced[10] = 0x00;
    announced[11] = 0x04;
    announced.insert(announced.end(), 9, 'x');

    constexpr unsigned hoarders = 64;
    std::vector<std::unique_ptr<RelayPeer>> peers;
    for (unsigned i = 0; i < hoarders; ++i) {
        peers.push_back(join(relay.port(), "host", numbered_viewer(i)));
    }
    await_log(relay, "registered role=host", hoarders);
    // Their threads exist now; what the announcements cost comes on top.
    const std::uint64_t before = resident_bytes();
    for (auto& peer : peers) {
        net::send_all(peer->socket(), announced.data(), announced.size(),
                      net::deadline_after_ms(2000));
    }
    // Meanwhile the relay serves everyone else.
    auto host = join(relay.port(), "host", host_id);
    await_log(relay, std::string("registered role=host device=") + host_id);
    auto viewer = join(relay.port(), "viewer", viewer_id, host_id);
    await_log(relay, std::string("registered role=viewer device=") + viewer_id);
    host->send_text(MessageType::clipboard, "still served");
    auto copied = viewer->receive_type(MessageType::clipboard, 5000);
    ASSERT_TRUE(copied.has_value()) << relay.log_text().substr(0, 20000);
    EXPECT_EQ(protocol::as_text(copied->payload), "still served");

    // Room for what arrived (64 KiB each), far inside the relay-wide budget; not 64 MiB each.
    constexpr std::uint64_t allowance = 64ULL << 20;
    EXPECT_LT(resident_bytes(), before + allowance);
    for (auto& peer : peers) {
        EXPECT_TRUE(peer->closed_by_relay(10000));
    }
    await_log(relay, "recv timed out after receiving a partial frame", hoarders);
}

// What a viewer that stops reading holds up, measured against its send time-out.
class StalledViewer : public RelayFaults {
  protected:
    static constexpr auto send_timeout = 3000ms;
    // Well below the send time-out that a held-up frame would wait out, with room for a loaded
    // machine.
    static constexpr auto on_time = 2000ms;

    // Frames never age on this relay: a starved machine must not make the relay drop a late
    // frame, which would leave the stalled viewer without a blocked write or the healthy one
    // without the frame a test waits for.
    StalledViewer()
        : relay_(options(), {}, [held = std::chrono::steady_clock::now()] { return held; }) {}
    static ServerOptions options() {
        ServerOptions options = loopback_relay_options();
        options.relay_send_timeout_ms = static_cast<std::uint32_t>(send_timeout.count());
        // The scripted viewers send no heartbeats; a slow run must not outlast their idle time.
        options.idle_timeout_ms = 60000;
        return options;
    }
    // A host with a healthy viewer and one that stopped reading while its relay writes block.
    void start() {
        host_ = join(relay_.port(), "host", host_id);
        await_log(relay_, std::string("registered role=host device=") + host_id);
        stalled_ = join(relay_.port(), "viewer", viewer_id, host_id);
        healthy_ = join(relay_.port(), "viewer", other_viewer_id, host_id);
        await_log(relay_, "stream control selected Host codec host=", 2);
        stop_reading(*stalled_);
        arrivals_ = std::make_unique<ArrivalLog>(*healthy_);
        // Two large key frames: the stalled viewer's video write blocks in the first.
        for (std::uint64_t sequence : {1, 2}) {
            host_->send(MessageType::video_frame, video_payload(true, sequence, 3 << 20));
        }
        ASSERT_TRUE(arrivals_->arrival("video:2").has_value()) << relay_.log_text();
    }
    void expect_on_time(const std::string& key, ArrivalLog::Clock::time_point sent_at) {
        auto at = arrivals_->arrival(key);
        ASSERT_TRUE(at.has_value()) << key << "\n" << relay_.log_text().substr(0, 20000);
        EXPECT_GE(*at, sent_at) << key;
        EXPECT_LT(*at - sent_at, on_time) << key;
    }

    RunningRelay relay_;
    std::unique_ptr<RelayPeer> host_, stalled_, healthy_;
    std::unique_ptr<ArrivalLog> arrivals_;
};

TEST_F(StalledViewer, HoldsUpNeitherTheHostNorTheOtherViewersAndIsCutOffAfterItsTimeOut) {
    start();
    const auto sent_at = ArrivalLog::Clock::now();
    host_->send_text(MessageType::clipboard, "first");
    protocol::CursorState cursor;
    cursor.visible = false;
    host_->send(MessageType::cursor_update, protocol::encode_cursor_update(host_id, 7, 1, cursor));
    host_->send(MessageType::video_frame, video_payload(true, 3, 8192));
    host_->send_text(MessageType::clipboard, "second");
    for (const char* key : {"clipboard:first", "cursor:7", "video:3", "clipboard:second"}) {
        expect_on_time(key, sent_at);
    }
    // Cut off once its blocked write reaches the time-out (reading it would unblock it).
    const std::string dropped =
        std::string("relay destination dropped role=viewer device=") + viewer_id;
    EXPECT_TRUE(eventually([&] { return relay_.log_contains(dropped); }, send_timeout + 2s));
    EXPECT_LT(ArrivalLog::Clock::now() - sent_at, send_timeout + 2s);
    await_log(relay_, std::string("connection closed role=viewer device=") + viewer_id);
    EXPECT_FALSE(relay_.log_contains(std::string("device=") + other_viewer_id + " error"));
}

TEST_F(StalledViewer, AHostLeavingOrComingBackIsNotHeldUp) {
    start();
    // The host comes back on a new connection: its publication hands the viewers over.
    auto sent_at = ArrivalLog::Clock::now();
    auto returned = join(relay_.port(), "host", host_id);
    ASSERT_TRUE(returned->receive_type(MessageType::stream_control, 10000).has_value());
    EXPECT_LT(ArrivalLog::Clock::now() - sent_at, on_time);  // its codec notice
    // The viewers are handed over when the publication retires the old connection; a frame
    // that comes while they are still in transition is not theirs to get.
    await_log(relay_, std::string("replacing existing host device=") + host_id);
    EXPECT_LT(ArrivalLog::Clock::now() - sent_at, on_time);
    sent_at = ArrivalLog::Clock::now();
    returned->send(MessageType::video_frame, video_payload(true, 10, 8192));
    expect_on_time("video:10", sent_at);

    // It leaves: the other viewer hears of it at once.
    sent_at = ArrivalLog::Clock::now();
    returned->close();
    expect_on_time("error:host_offline", sent_at);
}

}  // namespace
}  // namespace brenmarlow::server
