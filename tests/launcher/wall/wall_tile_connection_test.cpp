// The tile connection thread and its cursor channel against a scripted relay on loopback, and
// tiles showing scripted hosts through the project's relay.

#include "launcher/wall/wall_tile_connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "launcher/wall/wall_cursor_channel.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_files.h"
#include "protocol/control.h"
#include "protocol/registration.h"
#include "tests/launcher/wall/recording_notice_sink.h"
#include "tests/launcher/wall/wall_test_support.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

using net::TransportEncryptionMode;
using protocol::Frame;
using protocol::MessageType;
using protocol::VideoCodec;
using server::testing::eventually;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The same text seals and opens frames at both ends: the fixture gives it to the tile inside its
// RouteSecrets, and the relay builds every TransportSecurity from it.
constexpr std::string_view secret = "wall-route-secret";

// The relay end of tile connections: accepts, reads and writes frames with deadlines.
struct ScriptedRelay {
    // Port 0 lets the system pick a free port. The fixture reads it back through port() into
    // config.port, so no test depends on a fixed port.
    net::TcpListener listener = net::TcpListener::listen({"127.0.0.1", 0});
    // use_encryption sets this together with the tile's mode. The plain tile at the end of the
    // encryption test keeps this disabled while its relay seals a heartbeat by hand.
    TransportEncryptionMode mode = TransportEncryptionMode::disabled;

    // Throwing turns a tile that never connects within the deadline into a test failure with a
    // message, instead of an empty optional that every caller would have to check.
    net::TcpSocket accept(std::int64_t timeout_ms = 5000) {
        std::optional<net::TcpSocket> socket = listener.accept(timeout_ms);
        if (!socket) throw std::runtime_error("the tile did not connect");
        return std::move(*socket);
    }
    // The next frame as the tile meant it (opened when encryption is on), and its wire type.
    std::pair<Frame, std::uint16_t> read(net::TcpSocket& socket, std::int64_t timeout_ms = 5000) {
        // Frames are limited to 64 MiB. The wire type is saved before the raw frame is moved into
        // open_received_frame, so a caller can compare what crossed the wire with the opened type,
        // as the encryption test does.
        Frame raw = net::receive_frame_until(socket, timeout_ms, 64 * 1024 * 1024);
        const std::uint16_t wire = raw.type;
        // Opened with the tile-to-relay context, while send below seals with the relay-to-tile
        // one, so each direction of traffic uses its own context.
        const net::TransportSecurity receive(mode, std::string(secret),
                                             std::string(net::client_to_server_context));
        return {net::open_received_frame(std::move(raw), receive), wire};
    }
    // Skips frames of other types, such as heartbeats or policies, until one of the wanted type
    // arrives. The deadline is checked only between reads, and each read is given the full
    // timeout_ms rather than what is left of it.
    Frame next(net::TcpSocket& socket, MessageType type, std::int64_t timeout_ms = 5000) {
        const auto give_up = Clock::now() + milliseconds(timeout_ms);
        while (Clock::now() < give_up) {
            Frame frame = read(socket, timeout_ms).first;
            if (frame.message_type() == type) return frame;
        }
        throw std::runtime_error("expected frame did not come");
    }
    // Seals with the relay's current mode in the relay-to-tile direction and gives the write 2 s.
    void send(net::TcpSocket& socket, MessageType type, protocol::ByteView payload) {
        const net::TransportSecurity out(mode, std::string(secret),
                                         std::string(net::server_to_client_context));
        net::send_secured_frame(socket, type, payload, 2000, out);
    }
};

// The key is passed with its '=', as in "role=", and the found value is returned as an owned
// string.
std::string field(const Frame& frame, std::string_view key) {
    return std::string(protocol::find_field(protocol::as_text(frame.payload), key));
}

// The ASCII part of a status line, for failure messages.
std::string narrow(const std::u16string& text) {
    std::string out;
    // Each UTF-16 unit at or above 0x80 becomes '.', so the Chinese half of a bilingual status
    // shows as dots while the English half stays readable in the failure output.
    for (char16_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '.');
    return out;
}

// Members are destroyed in reverse order, so the session goes first, before the config, script,
// window and relay it was started with.
struct TileFixture {
    ScriptedRelay relay;
    testing::RecordingNoticeSink window;
    std::shared_ptr<testing::DecoderScript> script = std::make_shared<testing::DecoderScript>();
    ScreenWallViewerConfig config;
    ScreenWallSession session;

    TileFixture() {
        config.notices = &window;
        config.port = relay.listener.port();
        config.viewer_id = "viewer-wall-001~a1";
        config.target_id = "host-7";
        config.slot = 0;
        config.frame_gate = std::make_shared<ScreenWallNotificationGate>();
        config.status_gate = std::make_shared<ScreenWallNotificationGate>();
        // A route secret is set here, unlike in loopback_tile_config, so use_encryption can turn
        // sealing on without touching the secrets.
        config.secrets = std::make_shared<const RouteSecrets>("relay-token", std::string(secret));
        // Every decoder this tile creates answers from `script`, so tests read the decoded
        // timestamps and render flags from it.
        config.decoder_factory = testing::scripted_decoders(script);
    }
    // Tests that set hooks, a port or an authorizer on f.config do so before calling this.
    void start() { start_screen_wall_session(session, config); }
    // Sets both ends to the same mode, so the relay can open what the tile seals and the tile can
    // open what the relay seals.
    void use_encryption(TransportEncryptionMode mode) {
        relay.mode = mode;
        config.transport_encryption = mode;
    }
    // Accepts connections until one registers with the role; returns it.
    net::TcpSocket accept_role(std::string_view role, std::int64_t timeout_ms = 5000) {
        // The tile opens both a video and a cursor connection and reconnects after failures.
        // Connections whose first frame is not a registration with exactly this role are passed
        // over, and the loop accepts again until the deadline.
        const auto give_up = Clock::now() + milliseconds(timeout_ms);
        while (Clock::now() < give_up) {
            net::TcpSocket socket = relay.accept(timeout_ms);
            Frame first = relay.read(socket).first;
            if (first.message_type() == MessageType::registration && field(first, "role=") == role)
                return socket;
        }
        throw std::runtime_error("no registration with that role");
    }
    // Compares the whole status text, not a prefix.
    bool status_is(std::u16string_view text) { return session.view().status_text == text; }
    // Starts the tile and accepts its video connection, then its cursor channel.
    struct Channels {
        net::TcpSocket main;
        net::TcpSocket cursor;
    };
    // Elements of a braced list are evaluated left to right, so the video connection is always
    // accepted before the cursor one.
    Channels start_with_cursor() {
        start();
        return Channels{accept_role("viewer"), accept_role("viewer-cursor")};
    }
};

// Checks the order on a new connection: registration first, then a video_policy stream_control,
// then heartbeats. It also checks that a later policy change reaches the relay.
TEST(WallTileConnection, RegistersFirstThenSendsPolicyHeartbeatsAndPolicyChanges) {
    TileFixture f;
    f.start();
    net::TcpSocket main = f.relay.accept();
    Frame registration = f.relay.read(main).first;
    ASSERT_EQ(registration.message_type(), MessageType::registration);
    EXPECT_EQ(field(registration, "role="), "viewer");
    EXPECT_EQ(field(registration, "device="), "viewer-wall-001~a1");
    EXPECT_EQ(field(registration, "target="), "host-7");
    // Both offered codecs must appear somewhere in the registration text. Only their presence is
    // checked, not which field holds them.
    EXPECT_NE(protocol::as_text(registration.payload).find("h264"), std::string_view::npos);
    EXPECT_NE(protocol::as_text(registration.payload).find("jpeg"), std::string_view::npos);

    const Frame policy = f.relay.read(main).first;
    ASSERT_EQ(policy.message_type(), MessageType::stream_control);
    const protocol::StreamControl first = protocol::decode_stream_control(policy.payload);
    EXPECT_EQ(first.action, "video_policy");
    EXPECT_EQ(first.codec, std::nullopt);  // "auto" names no codec
    EXPECT_EQ(first.capture_fps, 10);
    EXPECT_EQ(first.host, "host-7");
    // The waiting-for-host status and the connected flag follow from registering alone, since this
    // relay never reports the host.
    EXPECT_TRUE(
        eventually([&] { return f.status_is(u"等待共享机 host-7 上线 / Waiting for host-7"); }));
    EXPECT_TRUE(f.session.view().connected);

    // Only the codec and frame rate of the changed policy are checked below. next() skips any
    // heartbeat that arrives first.
    f.session.update_stream_policy("h264", 15, 88, 5000);
    const protocol::StreamControl changed =
        protocol::decode_stream_control(f.relay.next(main, MessageType::stream_control).payload);
    EXPECT_EQ(changed.codec, VideoCodec::h264);
    EXPECT_EQ(changed.capture_fps, 15);

    // Timed from after the policy change, which is later than registration, so the 1 s lower bound
    // is looser than the 2 s interval stated below.
    const auto waited_from = Clock::now();
    f.relay.next(main, MessageType::heartbeat, 4000);
    EXPECT_GE(Clock::now() - waited_from, milliseconds(1000));  // 2 s after registration
    f.session.stop();
}

// For each reason the relay sends an error frame. The tile must drop to disconnected with the
// matching text, then register again no sooner than 1 s later. An unknown reason is shown after a
// generic prefix, with its newline kept.
TEST(WallTileConnection, RelayErrorsShowTheirTextAndTheTileReconnectsAfterASecond) {
    struct Case {
        std::string reason;
        std::u16string text;
    };
    const Case cases[] = {
        {"host_offline", u"等待共享机 host-7 上线 / Waiting for host-7"},
        {"auth_failed", u"令牌不匹配 / Token mismatch"},
        {"rate\nlimited", u"服务器错误 / Server error: rate\nlimited"},
    };
    for (const Case& c : cases) {
        TileFixture f;
        f.start();
        net::TcpSocket main = f.accept_role("viewer");
        const auto refused = Clock::now();
        f.relay.send(main, MessageType::error, protocol::as_bytes(c.reason));
        // On failure the message prints the current status through narrow(), because the status is
        // UTF-16.
        ASSERT_TRUE(eventually([&] { return !f.session.view().connected && f.status_is(c.text); }))
            << c.reason << ": " << narrow(f.session.view().status_text);
        // Each case uses a fresh fixture, so this reconnect arrives on the same listener as the
        // refused connection.
        net::TcpSocket again = f.accept_role("viewer", 4000);
        EXPECT_GE(Clock::now() - refused, milliseconds(1000)) << c.reason;
        f.session.stop();
    }
    // With an empty second argument, the host-offline text names the Agent in place of a host id.
    EXPECT_EQ(relay_error_status_text("host_offline", ""),
              u"等待共享机 Agent 上线 / Waiting for Agent");
}

// In optional and required mode the tile seals everything it sends. A plain frame from the relay
// is taken in optional mode and ends the connection in required mode. The plain tile after the
// loop gets the reverse case.
TEST(WallTileConnection, EncryptionModesWrapEveryFrameAndRefuseTheOtherKind) {
    for (TransportEncryptionMode mode :
         {TransportEncryptionMode::optional, TransportEncryptionMode::required}) {
        TileFixture f;
        f.use_encryption(mode);
        f.start();
        net::TcpSocket main = f.relay.accept();
        auto [registration, wire] = f.relay.read(main);
        EXPECT_EQ(registration.message_type(), MessageType::registration);
        // The registration and the policy both cross the wire as type 14, although their opened
        // types differ; read() reports the two separately.
        EXPECT_EQ(wire, 14);
        EXPECT_EQ(f.relay.read(main).second, 14);  // the policy too
        // A plain frame: accepted when optional, the end of the connection when required.
        net::send_frame(main, MessageType::cursor_update,
                        protocol::encode_cursor_update("host-7", 1, 0, {true, 3, 3, 8, 8}), 2000);
        // When the plain frame is accepted, the cursor update's visible flag reaches the view.
        // When it is refused, the transport layer's error text appears in the reconnect status.
        if (mode == TransportEncryptionMode::optional) {
            EXPECT_TRUE(eventually([&] { return f.session.view().cursor_shown; }));
        } else {
            EXPECT_TRUE(eventually([&] {
                return f.status_is(
                    u"画面连接中断，正在重连 / Reconnecting screen: Brenmarlow transport "
                    u"encryption required but received plaintext frame.");
            }));
        }
        f.session.stop();
    }
    // A tile with the default disabled mode. The relay seals a heartbeat by hand with the
    // relay-to-tile context and bypasses relay.send, whose mode is still disabled.
    TileFixture plain;
    plain.start();
    net::TcpSocket main = plain.accept_role("viewer");
    const net::TransportSecurity sealing(TransportEncryptionMode::required, std::string(secret),
                                         std::string(net::server_to_client_context));
    net::send_secured_frame(main, MessageType::heartbeat, {}, 2000, sealing);
    EXPECT_TRUE(eventually([&] {
        return plain.status_is(
            u"画面连接中断，正在重连 / Reconnecting screen: Brenmarlow transport encryption is "
            u"disabled but received encrypted frame.");
    }));
}

// The authorizer is called on each socket before the tile registers, with that connection's role
// and a mask. Here it writes a host_hello naming the role, so each connection shows which call
// came before its registration.
TEST(WallTileConnection, AuthorizerRunsBeforeRegistrationOnBothConnections) {
    TileFixture f;
    struct Call {
        std::string role;
        std::uint64_t mask;
    };
    // Both tile connections call the authorizer, so its records are guarded.
    std::mutex mutex;
    std::vector<Call> calls;
    f.config.relay_authorizer = [&](net::TcpSocket& socket, std::string_view role,
                                    std::string_view viewer, std::string_view target,
                                    std::uint64_t mask) {
        EXPECT_EQ(viewer, "viewer-wall-001~a1");
        EXPECT_EQ(target, "host-7");
        {
            std::lock_guard lock(mutex);
            calls.push_back({std::string(role), mask});
        }
        net::send_frame(socket, MessageType::host_hello, protocol::as_bytes(role), 2000);
    };
    f.start();
    std::vector<net::TcpSocket> sockets;  // kept open: no reconnect muddles the order
    for (int i = 0; i < 2; ++i) {
        sockets.push_back(f.relay.accept());
        const Frame first = f.relay.read(sockets.back()).first;
        EXPECT_EQ(first.message_type(), MessageType::host_hello);
        const Frame registration = f.relay.read(sockets.back()).first;
        EXPECT_EQ(registration.message_type(), MessageType::registration);
        // The hello written by the authorizer must come before the registration on the same
        // socket, and both must name the same role.
        EXPECT_EQ(field(registration, "role="), protocol::as_text(first.payload));
    }
    // Stopped first, so no tile thread calls the authorizer while the records are read.
    f.session.stop();
    std::lock_guard lock(mutex);
    // Exactly two calls: with both sockets still open nothing reconnected, and the video
    // connection was authorized before the cursor channel.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].role, "viewer");
    EXPECT_EQ(calls[0].mask, 31u);
    EXPECT_EQ(calls[1].role, "viewer-cursor");
    EXPECT_EQ(calls[1].mask, 1u);
}

// Worked example: frames 1 to 5 arrive in one read, and only frame 3 is a key frame. video_frame
// stamps each frame with 1000 + sequence, so the decoder must see only 1003, 1004 and 1005 and
// render only the last. The view must show one frame, with sequence 5 and two counted as skipped.
TEST(WallTileConnection, ABurstDecodesFromItsKeyFrameAndPublishesOnlyTheNewest) {
    TileFixture f;
    f.start();
    net::TcpSocket main = f.accept_role("viewer");
    ASSERT_TRUE(eventually([&] { return f.session.view().connected; }));
    protocol::Bytes burst;
    for (std::uint64_t s = 1; s <= 5; ++s) {
        const Frame frame = testing::video_frame(VideoCodec::h264, s, s == 3);
        // encode_frame gives the plain wire bytes of one frame. Plain bytes work here because the
        // fixture leaves encryption disabled.
        const protocol::Bytes bytes = protocol::encode_frame(frame.type, frame.payload);
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    // One write, so the five frames are buffered together when the tile looks.
    net::send_all(main, burst.data(), burst.size(), net::deadline_after_ms(2000));
    ASSERT_TRUE(eventually([&] { return f.session.view().frames_shown == 1; }));
    const ScreenWallTileView view = f.session.view();
    EXPECT_EQ(view.frame_sequence, 5u);
    EXPECT_EQ(view.frames_skipped, 2u);
    // The scripted backend writes these lists while holding the same mutex.
    std::lock_guard lock(f.script->mutex);
    EXPECT_EQ(f.script->decoded_inputs, (std::vector<std::uint64_t>{1003, 1004, 1005}));
    EXPECT_EQ(f.script->render_flags, (std::vector<bool>{false, false, true}));
}

TEST(WallTileConnection, StopIsSeenWithinASliceOfThePause) {
    TileFixture f;
    f.config.port = 1;  // nothing listens: every attempt fails and pauses
    f.start();
    // Waiting for the failure status gives the tile time to fail at least once and enter its pause
    // before the stop is asked.
    ASSERT_TRUE(eventually([&] {
        return f.session.view().status_text.starts_with(
            u"未连上服务 / Could not connect to server: ");
    }));
    // The 700 ms bound passes only if the tile checks for the stop within its 1 s pause rather
    // than sleeping the pause out.
    const auto asked = Clock::now();
    f.session.stop();
    EXPECT_LT(Clock::now() - asked, milliseconds(700));  // the pause is 1 s
}

// A 16 MiB clipboard frame is sent right after registration while the relay reads nothing. It
// fills both socket buffers and blocks the send, and stop() must still return.
TEST(WallTileConnection, StopReturnsWhileASendIsBlockedOnARelayThatStoppedReading) {
    TileFixture f;
    std::atomic<bool> sending{false};
    // Far more than the socket buffers of both ends hold while the relay reads nothing.
    const protocol::Bytes big(16 * 1024 * 1024, 0x11);
    auto hooks = std::make_shared<TileTestHooks>();
    // The hook hands the frame to the tile's own send, and `sending` tells the test the hook was
    // reached.
    hooks->after_registration = [&](const TileSend& send) {
        sending = true;
        send(MessageType::clipboard, big);
    };
    f.config.test_hooks = hooks;
    f.start();
    net::TcpSocket main = f.relay.accept();
    // Each wait ends as soon as it gets there; the limits only bound a loaded machine.
    ASSERT_TRUE(eventually([&] { return sending.load(); }, milliseconds(30000)));
    // The send is under way once bytes pile up unread at the relay; then it blocks.
    ASSERT_TRUE(eventually(
        [&] {
            // FIONREAD reports how many received bytes the relay socket holds unread. The ioctl's
            // result is not checked, so a failure leaves 0 and polling goes on until more than 32
            // KiB (32768 bytes) are waiting.
            int unread = 0;
            ::ioctl(main.native_handle(), FIONREAD, &unread);
            return unread > (32 << 10);
        },
        milliseconds(30000)));
    // A short extra pause lets the writer fill the remaining buffer space, so the stop arrives
    // while the send is blocked rather than while data still flows.
    std::this_thread::sleep_for(milliseconds(100));
    // Run on another thread, so a stop that hangs shows up as a timeout below instead of hanging
    // the test itself.
    auto stopped = std::async(std::launch::async, [&] { f.session.stop(); });
    // A tile that waited for the relay to read would never stop before the close below.
    EXPECT_EQ(stopped.wait_for(milliseconds(20000)), std::future_status::ready);
    main.close();  // frees a tile that ignored the stop, so a failure ends here
    stopped.wait();
}

// Holds the tile thread just before one idle wait whose time-out reaches past a second (the
// heartbeat), then records what ended that wait.
struct HeldIdleWait {
    std::mutex mutex;
    std::condition_variable changed;
    // Only the first qualifying wait is held; later waits pass through.
    bool armed = true;
    bool held = false;
    bool released = false;
    bool ended = false;
    TileWaitResult result;

    std::shared_ptr<TileTestHooks> hooks() {
        auto made = std::make_shared<TileTestHooks>();
        // Waits shorter than 1 s are let through, so only a wait that could last until the
        // heartbeat is held. The tile thread then blocks here until release(); the condition wait
        // releases the mutex meanwhile.
        made->before_idle_wait = [this](std::int64_t timeout_ms) {
            std::unique_lock lock(mutex);
            if (!armed || timeout_ms < 1000) return;
            armed = false;
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        };
        // Records only the end of the held wait, and only once, so later waits cannot overwrite
        // the result.
        made->idle_wait_ended = [this](std::int64_t, const TileWaitResult& waited) {
            std::lock_guard lock(mutex);
            if (held && !ended) {
                ended = true;
                result = waited;
                changed.notify_all();
            }
        };
        return made;
    }
    // False if no qualifying wait began within 5 s.
    bool wait_held() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return held; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Empty if the held wait had not ended 5 s after this call began waiting.
    std::optional<TileWaitResult> wait_ended() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [this] { return ended; })) {
            return std::nullopt;
        }
        return result;
    }
};

// Work given between the tile's last look at its queues and its wait must end that wait at
// once: the wait otherwise lasts until the heartbeat, seconds later.
TEST(WallTileConnection, WorkGivenWhileTheTileGoesIdleEndsItsWaitAtOnce) {
    // The file duty needs a real readable file. It is written to a temporary folder with
    // owner-only read and write permission.
    test_support::TemporaryDirectory folder;
    const std::string file = folder.write("note.txt", "hello", 0600);
    struct Case {
        const char* duty;
        std::function<void(ScreenWallSession&)> give;
        std::optional<MessageType> sent;  // none: the duty is a stop
    };
    // Each duty is given while the tile is held between its last look at its queues and its wait,
    // which is the window this test is about.
    const Case cases[] = {
        {"policy change",
         [](ScreenWallSession& s) { s.update_stream_policy("h264", 15, 88, 5000); },
         MessageType::stream_control},
        {"control request", [](ScreenWallSession& s) { request_remote_control(s); },
         MessageType::input_control},
        {"file", [&](ScreenWallSession& s) { ASSERT_TRUE(queue_wall_files(s, file, 0)); },
         MessageType::file_start},
        {"stop", [](ScreenWallSession& s) { s.request_stop(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duty);
        HeldIdleWait held;  // outlives the tile thread, which the fixture joins
        TileFixture f;
        f.config.test_hooks = held.hooks();
        f.start();
        net::TcpSocket main = f.accept_role("viewer");
        // accept_role consumed the registration and this consumes the first policy, so any later
        // frame was caused by the duty.
        f.relay.next(main, MessageType::stream_control);  // the first policy
        ASSERT_TRUE(held.wait_held());
        // Given while the tile thread is held in the hook, so the tile cannot see it before the
        // wait begins.
        c.give(f.session);
        held.release();
        const std::optional<TileWaitResult> ended = held.wait_ended();
        ASSERT_TRUE(ended.has_value());
        // A held wait that ran to its time-out would reach past a second, so the test requires the
        // wait to report `woken`.
        EXPECT_TRUE(ended->woken);
        // For every duty except stop, the frame the duty causes must also reach the relay.
        if (c.sent) f.relay.next(main, *c.sent);
        f.session.stop();
    }
}

// The nice value of the first thread of this process with the name; none when there is none.
std::optional<int> nice_of_thread(std::string_view name) {
    // Linux lists each thread of the process under /proc/self/task by its thread id, with the
    // thread's name in comm. getpriority with PRIO_PROCESS and a thread id reads that one thread's
    // nice value.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line != name) continue;
        // errno is cleared first because -1 is also a valid nice value, so only a set errno marks
        // a failure.
        errno = 0;
        const int nice = ::getpriority(
            PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename().string())));
        if (nice == -1 && errno != 0) continue;  // the thread ended meanwhile
        return nice;
    }
    return std::nullopt;
}

// Worked example: with the test thread at nice 0, the tile threads must sit at 5. At 16 the sum is
// 21, which is capped at 19, the largest nice value.
TEST(WallTileConnection, TileThreadsRunBelowTheWindowsPriority) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ASSERT_EQ(errno, 0);
    TileFixture f;
    // Both threads exist once both connections have been accepted. The channels are kept open so
    // neither reconnects during the check.
    auto channels = f.start_with_cursor();
    EXPECT_EQ(nice_of_thread("wall-tile"), std::min(19, own + 5));
    EXPECT_EQ(nice_of_thread("wall-cursor"), std::min(19, own + 5));
    f.session.stop();
}

// A second CursorChannel on the same session, built directly with no transport security. The 1 s
// bound shows that stop() does not wait out the channel's 2 s heartbeat wait.
TEST(WallCursorChannel, StoppingTheChannelEndsItsWaitForTheNextHeartbeat) {
    TileFixture f;
    auto tile = f.start_with_cursor();
    // A second channel of the same session, stopped while it waits two seconds for its heartbeat.
    const net::TransportSecurity none(TransportEncryptionMode::disabled, "", "");
    CursorChannel channel(f.session, f.config, none, none);
    // The new channel registers on its own connection, which accept_role finds among the fixture's
    // connections by its role.
    net::TcpSocket cursor = f.accept_role("viewer-cursor");
    const auto asked = Clock::now();
    channel.stop();
    EXPECT_LT(Clock::now() - asked, milliseconds(1000));
    f.session.stop();
}

// An auth_failed on the cursor connection makes only the cursor channel retry, 2 s later. The
// video status and the connected flag stay as they were.
TEST(WallCursorChannel, RefusedRegistrationLeavesVideoAloneAndRetriesEveryTwoSeconds) {
    TileFixture f;
    auto [main, cursor] = f.start_with_cursor();
    const auto refused = Clock::now();
    f.relay.send(cursor, MessageType::error, protocol::as_bytes("auth_failed"));
    net::TcpSocket retry = f.accept_role("viewer-cursor", 5000);
    EXPECT_GE(Clock::now() - refused, milliseconds(2000));
    EXPECT_TRUE(f.status_is(u"等待共享机 host-7 上线 / Waiting for host-7"));
    EXPECT_TRUE(f.session.view().connected);

    // The retried channel works: a cursor update sent on it moves the view's cursor to x 21.
    f.relay.send(retry, MessageType::cursor_update,
                 protocol::encode_cursor_update("host-7", 4, 0, {true, 21, 22, 8, 8}));
    EXPECT_TRUE(eventually([&] { return f.session.view().cursor.x == 21; }));

    // Refused again, then stopped during the pause: the stop does not wait the 2 s out.
    f.relay.send(retry, MessageType::error, protocol::as_bytes("auth_failed"));
    // Gives the channel time to read the refusal and enter its 2 s pause before the stop.
    std::this_thread::sleep_for(milliseconds(150));
    const auto asked = Clock::now();
    f.session.stop();
    EXPECT_LT(Clock::now() - asked, milliseconds(1000));  // the pause is 2 s
}

// Tiles showing scripted hosts through the project's relay while they start and stop; run under
// the thread sanitizer as well.
TEST(WallTilesThroughRelay, TilesShowHostsAndStartAndStopWhilePublishing) {
    // Three tiles are started and stopped three times on the same session objects against a live
    // relay, while a publisher thread keeps sending key frames to every host.
    server::ServerOptions options = server::testing::loopback_relay_options();
    server::testing::RunningRelay relay(std::move(options));
    ASSERT_NE(relay.port(), 0);
    constexpr int tiles = 3;
    std::vector<std::unique_ptr<server::testing::RelayPeer>> hosts;
    for (int i = 0; i < tiles; ++i) {
        auto host = std::make_unique<server::testing::RelayPeer>(relay.port());
        server::testing::PeerRegistration registration;
        registration.device = "host-" + std::to_string(i);
        // Viewer i+1 watches host-i, so viewer-wall-001 is the only viewer host-0 allows, matching
        // the viewer ids given below.
        registration.allow_viewers = {"viewer-wall-00" + std::to_string(i + 1)};
        registration.video_codecs = {VideoCodec::h264, VideoCodec::jpeg};
        host->register_as(registration);
        hosts.push_back(std::move(host));
    }
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        std::uint64_t sequence = 1;
        while (publishing) {
            for (auto& host : hosts) {
                const Frame frame = testing::video_frame(VideoCodec::h264, sequence, true);
                // A failed send is swallowed, so the publisher goes on with the other hosts and
                // later sequences.
                try {
                    host->send(MessageType::video_frame, frame.payload);
                } catch (const std::exception&) {
                }
            }
            ++sequence;
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    testing::RecordingNoticeSink window;
    // One script is shared by all tiles and rounds, and its mutex serializes the decoders of
    // different tiles.
    auto script = std::make_shared<testing::DecoderScript>();
    std::vector<std::unique_ptr<ScreenWallSession>> sessions;
    for (int i = 0; i < tiles; ++i) sessions.push_back(std::make_unique<ScreenWallSession>());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < tiles; ++i) {
            ScreenWallViewerConfig config;
            config.notices = &window;
            config.port = relay.port();
            config.viewer_id = "viewer-wall-00" + std::to_string(i + 1);
            config.target_id = "host-" + std::to_string(i);
            config.slot = i;
            // A frame gate is set here but no status gate, unlike in the other fixtures.
            config.frame_gate = std::make_shared<ScreenWallNotificationGate>();
            config.secrets =
                std::make_shared<const RouteSecrets>(std::string(server::default_relay_token), "");
            config.decoder_factory = testing::scripted_decoders(script);
            start_screen_wall_session(*sessions[static_cast<std::size_t>(i)], std::move(config));
        }
        for (auto& session : sessions) {
            EXPECT_TRUE(eventually([&] { return session->view().frames_shown > 0; }))
                << narrow(session->view().status_text);
        }
        // All tiles are asked to stop before any is waited on, so their shutdowns overlap.
        for (auto& session : sessions) session->request_stop();
        for (auto& session : sessions) session->stop();
    }
    // The publisher is stopped only after every round, so tiles always start against hosts that
    // are publishing.
    publishing = false;
    publisher.join();
}

}  // namespace
}  // namespace brenmarlow::launcher
