// Tile remote control, input and files end to end: tiles against scripted agent hosts through
// the project's relay, and against a scripted relay where the relay itself must misbehave.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/wall_input.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_files.h"
#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "protocol/media.h"
#include "tests/launcher/wall/wall_test_support.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

using client::ViewerInputEvent;
using client::ViewerInputEventType;
using protocol::Frame;
using protocol::MessageType;
using server::testing::eventually;

// Tile i and agent i are paired by index. The agent built from i allows only viewer_of(i), so i =
// 0 gives the viewer "viewer-wall-001" and the host "host-0".
std::string viewer_of(int i) { return "viewer-wall-00" + std::to_string(i + 1); }
std::string host_of(int i) { return "host-" + std::to_string(i); }

// Builds a loopback config for tile i against the relay on `port`, using the relay's default token
// and the paired viewer and host names. The decoder factory is swapped for scripted decoders that
// share one fresh script, so frames are handled without a real video decoder.
ScreenWallViewerConfig tile_config(FakeWindowPort& window, std::uint16_t port, int i) {
    ScreenWallViewerConfig config = testing::loopback_tile_config(
        window, port, viewer_of(i), host_of(i), i, std::string(server::default_relay_token));
    config.decoder_factory = testing::scripted_decoders(std::make_shared<testing::DecoderScript>());
    return config;
}

// A scripted agent host: registers, grants control on request and acknowledges files.
struct ScriptedAgent {
    // The agent's own connection to the relay; every frame the agent reads or writes goes through
    // it.
    server::testing::RelayPeer peer;
    std::string id;
    std::vector<protocol::RelayedInput> inputs;

    // Registration happens in the constructor, so the host is registered with the relay before any
    // tile is started against it. Only the paired viewer is allowed, and the host offers h264 and
    // jpeg.
    ScriptedAgent(std::uint16_t port, int i) : peer(port), id(host_of(i)) {
        server::testing::PeerRegistration registration;
        registration.device = id;
        registration.allow_viewers = {viewer_of(i)};
        registration.video_codecs = {protocol::VideoCodec::h264, protocol::VideoCodec::jpeg};
        peer.register_as(registration);
    }
    // Answers the next control request with a grant for the session the relay named.
    bool grant_next_request() {
        // Waits up to 5000 for an input_control frame and returns false when none arrives, so the
        // caller fails with ASSERT instead of hanging. The reply echoes the request's viewer,
        // request_id and viewer_session_id, which ties the grant to the exact request the relay
        // forwarded.
        std::optional<Frame> request = peer.receive_type(MessageType::input_control, 5000);
        if (!request) return false;
        const protocol::InputControl control = protocol::decode_input_control(request->payload);
        peer.send_text(
            MessageType::input_control,
            protocol::encode_input_control("grant", id, control.viewer, control.request_id,
                                           control.viewer_session_id));
        return true;
    }
    std::optional<ViewerInputEvent> next_input() {
        // Returns nullopt when no input frame arrives in time. Otherwise the relayed event text is
        // parsed back into a ViewerInputEvent, so a test can compare it with the event it queued.
        std::optional<Frame> frame = peer.receive_type(MessageType::input, 5000);
        if (!frame) return std::nullopt;
        const protocol::RelayedInput relayed = protocol::decode_relayed_input(frame->payload);
        return client::parse_viewer_input_event(protocol::as_text(relayed.event));
    }
    // Acknowledges file messages as a receiving agent does until `files` completed.
    int receive_files(int files) {
        // `received` is the running byte count of the current file: reset on file_start, raised by
        // each chunk, and reported back in the chunk and completion acks. A chunk ack carries
        // sequence + 1 as the number of chunks seen, and the completion ack repeats the sender's
        // chunk count. For a file with no chunks, received stays 0 and the completion ack reports
        // 0 bytes.
        int completed = 0;
        std::uint64_t received = 0;
        while (completed < files) {
            // A timeout returns the files completed so far, so a stalled tile shows up as a short
            // count rather than a hang.
            std::optional<Frame> frame = peer.receive(5000);
            if (!frame) return completed;
            file_transfer::FileStatus ack;
            if (frame->message_type() == MessageType::file_start) {
                const auto start = file_transfer::decode_file_start(frame->payload);
                ack = {start.id, "file-start", "accepted", 0, 0, start.name, ""};
                received = 0;
            } else if (frame->message_type() == MessageType::file_chunk) {
                const auto chunk = file_transfer::decode_file_chunk(frame->payload);
                received += chunk.bytes.size();
                ack = {chunk.id, "file-chunk", "progress", received, chunk.sequence + 1, "", ""};
            } else if (frame->message_type() == MessageType::file_complete) {
                const auto complete = file_transfer::decode_file_complete(frame->payload);
                ack = {complete.id, "file-complete", "completed", received, complete.chunks, "",
                       ""};
                ++completed;
            } else {
                // Frames other than the three file messages are skipped without an ack.
                continue;
            }
            peer.send(MessageType::file_ack, file_transfer::encode_file_status(ack));
        }
        return completed;
    }
};

TEST(WallTileRelay, AGrantedTileSendsClicksAndKeysThatReachTheAgent) {
    // The tile asks for control and the scripted agent grants it; only then are a click and a key
    // queued. Both must arrive at the agent in queue order and unchanged.
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    ScriptedAgent agent(relay.port(), 0);
    FakeWindowPort window;
    ScreenWallSession session;
    start_screen_wall_session(session, tile_config(window, relay.port(), 0));
    ASSERT_TRUE(eventually([&] { return session.view().connected; }));
    // The call does not report control at once: control depends on the agent's grant, which the
    // next line sends.
    EXPECT_FALSE(request_remote_control(session));
    ASSERT_TRUE(agent.grant_next_request());
    // Waits until the tile's control state reaches 3 after the grant; on failure, the message
    // prints the state the tile is stuck in.
    ASSERT_TRUE(eventually([&] { return session.view().control_state == 3; }))
        << session.view().control_state;

    ViewerInputEvent down;
    down.type = ViewerInputEventType::button_down;
    down.button = client::RemoteMouseButton::left;
    down.x = 640;
    down.y = 360;
    ViewerInputEvent key;
    key.type = ViewerInputEventType::key_down;
    key.vk = 0x41;
    key.scan = 0x1e;
    ASSERT_TRUE(queue_wall_input(session, down));
    ASSERT_TRUE(queue_wall_input(session, key));
    // next_input returns events in arrival order, so these two checks also assert that the click
    // came before the key.
    EXPECT_EQ(agent.next_input(), down);
    EXPECT_EQ(agent.next_input(), key);
    session.stop();
}

TEST(WallTileRelay, ATwoFileBatchReachesTwoAgents) {
    // Each of two tiles sends a 300000-byte file and an empty one to its own agent. The empty file
    // checks that a zero-length transfer still completes.
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    test_support::TemporaryDirectory directory;
    const std::string first = directory.write("one.txt", std::string(300000, 'a'));
    const std::string second = directory.write("two.txt", "");
    FakeWindowPort window;
    std::vector<std::unique_ptr<ScriptedAgent>> agents;
    std::vector<std::unique_ptr<ScreenWallSession>> tiles;
    for (int i = 0; i < 2; ++i) {
        agents.push_back(std::make_unique<ScriptedAgent>(relay.port(), i));
        tiles.push_back(std::make_unique<ScreenWallSession>());
        start_screen_wall_session(*tiles.back(), tile_config(window, relay.port(), i));
    }
    for (auto& tile : tiles) {
        ASSERT_TRUE(eventually([&] { return tile->view().connected; }));
        ASSERT_TRUE(queue_wall_files(*tile, first, 9));
        ASSERT_TRUE(queue_wall_files(*tile, second, 9));
    }
    // receive_files blocks, so each agent reads on its own thread. The atomic sums both results,
    // and 4 means two files completed at each of the two agents.
    std::vector<std::thread> receivers;
    std::atomic<int> completed{0};
    for (auto& agent : agents) {
        // The lambda binds to the agent object, whose address the unique_ptr keeps fixed, rather
        // than to the vector element.
        receivers.emplace_back([&completed, &a = *agent] { completed += a.receive_files(2); });
    }
    for (auto& receiver : receivers) receiver.join();
    EXPECT_EQ(completed.load(), 4);
    for (auto& tile : tiles) {
        // The tile's own count can lag behind the agent's last ack, hence eventually; on failure
        // the failed count is printed.
        EXPECT_TRUE(eventually([&] { return tile->view().batch_files_sent == 2; }))
            << tile->view().batch_files_failed;
        const ScreenWallTileView view = tile->view();
        // 300000 + 0: the empty file adds no bytes.
        EXPECT_EQ(view.batch_bytes_sent, 300000u);
        EXPECT_EQ(view.batch_files_failed, 0u);
        tile->stop();
    }
}

// The relay end of one tile without the project's relay, so the test can cut the connection at
// the moment it chooses.
struct CuttingRelay {
    // Port 0 lets the system pick a free port, which the tests pass to the tile through
    // listener.port().
    net::TcpListener listener = net::TcpListener::listen({"127.0.0.1", 0});

    // The tile's main connection; its cursor channel's connections are dropped.
    net::TcpSocket accept() {
        // Every connection is read for its first frame, and only one whose role= field is "viewer"
        // is returned. Any other socket is closed when it goes out of scope at the end of the loop
        // body. No connection within 5000 throws, which fails the test.
        for (;;) {
            std::optional<net::TcpSocket> socket = listener.accept(5000);
            if (!socket) throw std::runtime_error("the tile did not connect");
            const Frame first = net::receive_frame_until(*socket, 5000, 64 * 1024 * 1024);
            if (protocol::find_field(protocol::as_text(first.payload), "role=") == "viewer") {
                return std::move(*socket);
            }
        }
    }
    // Frames of other types are read and thrown away, so a test can wait for one message without
    // modelling the rest of the traffic.
    static Frame next(net::TcpSocket& socket, MessageType type) {
        for (;;) {
            Frame frame = net::receive_frame_until(socket, 5000, 64 * 1024 * 1024);
            if (frame.message_type() == type) return frame;
        }
    }
    static void send(net::TcpSocket& socket, MessageType type, std::string_view text) {
        net::send_frame(socket, type, protocol::as_bytes(text), 2000);
    }
    // Reads the tile's next control request and grants it with the config's ids, the request's own
    // request_id and the fixed session id "bms-1".
    static void grant(net::TcpSocket& socket, const ScreenWallViewerConfig& config) {
        const protocol::InputControl request =
            protocol::decode_input_control(next(socket, MessageType::input_control).payload);
        send(socket, MessageType::input_control,
             protocol::encode_input_control("grant", config.target_id, config.viewer_id,
                                            request.request_id, "bms-1"));
    }
};

// The session gets a copy of the config, so the test keeps its own for grant. Inside the block the
// relay sees the restart command and then drops the socket before sending any result. The tile
// must report the command as failed, reconnect and accept a new command.
TEST(WallTileRelay, ACommandSentOnALostConnectionFailsAndTheTileTakesTheNext) {
    CuttingRelay relay;
    FakeWindowPort window;
    ScreenWallSession session;
    ScreenWallViewerConfig config = tile_config(window, relay.listener.port(), 0);
    start_screen_wall_session(session, copy_construct_viewer_config(config));
    {
        net::TcpSocket socket = relay.accept();
        ASSERT_TRUE(eventually([&] { return session.view().connected; }));
        ASSERT_TRUE(send_agent_command(session, "restart"));
        CuttingRelay::grant(socket, config);
        const protocol::AgentControl command = protocol::decode_agent_control(
            CuttingRelay::next(socket, MessageType::agent_control).payload);
        EXPECT_EQ(command.action, "restart");
    }  // closed before any result
    // Waits for command state 4, which the tile reaches once the connection drops while the
    // command is still open.
    ASSERT_TRUE(eventually([&] { return session.view().command_state == 4; }));
    EXPECT_EQ(session.view().command_text,
              u"远程指令发送失败 / Could not send Agent command: connection lost before the "
              u"result arrived.");
    // A second accept shows the tile dialed again by itself after the cut.
    net::TcpSocket again = relay.accept();
    ASSERT_TRUE(eventually([&] { return session.view().connected; }));
    EXPECT_TRUE(send_agent_command(session, "lock"));
    session.stop();
}

// A 600000-byte file is queued before the tile has a connection. The first connection acknowledges
// the start, lets one chunk through and is cut. On the second connection the file must start again
// under the same id, with chunk offsets from 0.
TEST(WallTileRelay, AFileCutOffMidwayIsSentAgainFromItsStartUnderTheSameId) {
    CuttingRelay relay;
    test_support::TemporaryDirectory directory;
    const std::string path = directory.write("again.bin", std::string(600000, 'q'));
    FakeWindowPort window;
    ScreenWallSession session;
    start_screen_wall_session(session, tile_config(window, relay.listener.port(), 0));
    ASSERT_TRUE(queue_wall_files(session, path, 0));  // queued while down
    std::string id;
    {
        net::TcpSocket socket = relay.accept();
        const auto start = file_transfer::decode_file_start(
            CuttingRelay::next(socket, MessageType::file_start).payload);
        id = start.id;
        net::send_frame(
            socket, MessageType::file_ack,
            file_transfer::encode_file_status({id, "file-start", "accepted", 0, 0, "", ""}), 2000);
        // Leaving the block destroys the socket right after one chunk, so the transfer is cut
        // midway.
        CuttingRelay::next(socket, MessageType::file_chunk);
    }
    net::TcpSocket socket = relay.accept();
    const auto start = file_transfer::decode_file_start(
        CuttingRelay::next(socket, MessageType::file_start).payload);
    EXPECT_EQ(start.id, id);
    net::send_frame(socket, MessageType::file_ack,
                    file_transfer::encode_file_status({id, "file-start", "accepted", 0, 0, "", ""}),
                    2000);
    // Each chunk's offset must equal the bytes of all earlier chunks, starting at 0, so the resend
    // does not resume from the cut.
    std::uint64_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        const auto chunk = file_transfer::decode_file_chunk(
            CuttingRelay::next(socket, MessageType::file_chunk).payload);
        EXPECT_EQ(chunk.offset, offset);
        offset += chunk.bytes.size();
    }
    CuttingRelay::next(socket, MessageType::file_complete);
    // The completion ack reports the full 600000 bytes in 3 chunks, matching the three chunks read
    // above.
    net::send_frame(
        socket, MessageType::file_ack,
        file_transfer::encode_file_status({id, "file-complete", "completed", 600000, 3, "", ""}),
        2000);
    ASSERT_TRUE(eventually([&] { return session.view().batch_files_sent == 1; }));
    // One file in the batch, not two: the resend counts as the same file.
    EXPECT_EQ(session.view().batch_file_count, 1u);
    EXPECT_EQ(session.view().batch_bytes_sent, 600000u);
    session.stop();
}

// Input and commands queued from the window thread while the tile threads send them.
TEST(WallTileRelay, InputAndCommandsQueuedWhileTilesSend) {
    // Races the test thread, which queues input and commands, against the tile's sending threads.
    CuttingRelay relay;
    FakeWindowPort window;
    ScreenWallSession session;
    ScreenWallViewerConfig config = tile_config(window, relay.listener.port(), 0);
    start_screen_wall_session(session, copy_construct_viewer_config(config));
    net::TcpSocket socket = relay.accept();
    ASSERT_TRUE(eventually([&] { return session.view().connected; }));
    request_remote_control(session);
    CuttingRelay::grant(socket, config);
    ASSERT_TRUE(eventually([&] { return session.view().control_state == 3; }));
    std::atomic<bool> done{false};
    // Drains everything the tile sends, so the socket never fills and blocks the tile's senders.
    // The 200 timeout lets the reader notice done, and any exception, such as the socket closing,
    // ends it quietly.
    std::thread reader([&] {
        try {
            while (!done) net::receive_frame_until(socket, 200, 64 * 1024 * 1024);
        } catch (const std::exception&) {
        }
    });
    ViewerInputEvent move;
    // 2000 events are queued: every third is a key_down and the rest are moves. A lock command
    // goes out every 100 events, 20 in all, and view() is read between queues to contend with the
    // tile threads.
    for (int i = 0; i < 2000; ++i) {
        move.x = i;
        move.type = i % 3 == 0 ? ViewerInputEventType::key_down : ViewerInputEventType::move;
        queue_wall_input(session, move);
        if (i % 100 == 0) send_agent_command(session, "lock");
        (void)session.view();
    }
    // The queue must drain to zero, so nothing queued during the race is left stuck.
    EXPECT_TRUE(eventually([&] { return session.queued_input_count() == 0; }));
    // done is set before stop, and the reader is joined after it, so its loop exits on the next
    // timeout or on the closed socket.
    done = true;
    session.stop();
    reader.join();
}

// From the window record: a click and a key on a focused tile reach the agent with the tile's
// pixels and the wire's key codes, and a two-file batch to two tiles completes.
TEST(WallWindowThroughRelay, ClickKeysAndABatchFromTheWindowReachTheAgents) {
    // Drives the window record rather than the tile functions. Slots 0 and 1 get device ids and
    // running sessions, each paired with a scripted agent.
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    test_support::TemporaryDirectory directory;
    FakeWindowPort port;
    LauncherWindow window;
    window.port = &port;
    std::vector<std::unique_ptr<ScriptedAgent>> agents;
    for (int i = 0; i < 2; ++i) {
        agents.push_back(std::make_unique<ScriptedAgent>(relay.port(), i));
        window.wall.slot_records[static_cast<std::size_t>(i)].device_id = host_of(i);
        window.wall.slot_records[static_cast<std::size_t>(i)].session =
            std::make_unique<ScreenWallSession>();
        start_screen_wall_session(*window.wall.slot_records[static_cast<std::size_t>(i)].session,
                                  tile_config(port, relay.port(), i));
    }
    ScreenWallSession& tile = *window.wall.slot_records[0].session;
    // The agent's picture (decoded as 4 x 2) until the tile shows it.
    std::uint64_t sequence = 1;
    // Keeps sending video frames with rising sequence numbers until the tile reports a frame,
    // since the first ones may arrive before the tile is ready.
    ASSERT_TRUE(eventually([&] {
        const Frame frame = testing::video_frame(protocol::VideoCodec::h264, sequence++, true);
        agents[0]->peer.send(MessageType::video_frame, frame.payload);
        return tile.view().has_frame;
    }));
    ASSERT_EQ(tile.view().frame_width, 4u);
    ASSERT_EQ(tile.view().frame_height, 2u);
    // A 4 x 2 picture shown in 80 x 40 gives 20 window pixels per agent pixel.
    window.wall.slot_records[0].body_rect =
        LayoutRect{100, 100, 82, 42};  // the picture fills 80 x 40
    // Focusing the slot sends the control request, which the agent grants on the next line.
    ASSERT_TRUE(window.wall.focus_slot(window.port, 0, !window.devices.checked_devices.empty(),
                                       file_batch_in_progress(window)));
    ASSERT_TRUE(agents[0]->grant_next_request());
    ASSERT_TRUE(eventually([&] { return tile.view().control_state == 3; }));

    WallPointerEvent click;
    click.type = ViewerInputEventType::button_down;
    click.button = 1;
    click.modifiers = 0x08;
    // x = 180 is 79 pixels into the 80-pixel picture, which lands in agent column 3 of 0..3. y =
    // 140 is 39 of 40, which lands in agent row 1 of 0..1.
    click.x = 101 + 79;  // the last pixel of the shown picture is the agent's last pixel
    click.y = 101 + 39;
    ASSERT_TRUE(window.wall.pointer_event(window.port, click));
    WallKeyEvent key;
    key.vk = 0x2e;  // Delete: extended, set-1 scan 0x53
    key.scan = 0x53;
    key.extended = true;
    ASSERT_TRUE(window.wall.key_event(key));
    std::optional<ViewerInputEvent> pressed;
    // Move events the pointer may produce first are skipped; the first event of any other type
    // must be the button press.
    ASSERT_TRUE(eventually([&] {
        pressed = agents[0]->next_input();
        return pressed && pressed->type != ViewerInputEventType::move;
    }));
    EXPECT_EQ(pressed->type, ViewerInputEventType::button_down);
    EXPECT_EQ(pressed->x, 3);
    EXPECT_EQ(pressed->y, 1);
    EXPECT_EQ(pressed->button, client::RemoteMouseButton::left);
    const std::optional<ViewerInputEvent> typed = agents[0]->next_input();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->vk, 0x2eu);
    EXPECT_EQ(typed->scan, 0x53u);
    EXPECT_TRUE(typed->extended);
    // Ending tile input must release everything still held: the key_up arrives first, then the
    // button_up at the same agent x.
    window.wall.end_tile_input(window.port);  // releases the button and the key on the agent
    EXPECT_EQ(agents[0]->next_input()->type, ViewerInputEventType::key_up);
    const std::optional<ViewerInputEvent> released = agents[0]->next_input();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->type, ViewerInputEventType::button_up);
    EXPECT_EQ(released->x, 3);

    // Group control: the batch goes to both tiles.
    window.wall.set_input_mode(window.port, true, false);
    // The group input mode makes the batch from slot 0 target both tiles, and slot 1 must be
    // connected before the files are sent.
    ASSERT_TRUE(eventually([&] { return window.wall.slot_records[1].session->view().connected; }));
    const std::vector<std::filesystem::path> files = {
        directory.write("one.txt", std::string(300000, 'a')), directory.write("two.txt", "x")};
    ASSERT_TRUE(send_files_to_wall(window, 0, files));
    EXPECT_EQ(window.file_batch.target_count, 2u);
    std::vector<std::thread> receivers;
    for (auto& agent : agents) receivers.emplace_back([&a = *agent] { a.receive_files(2); });
    for (auto& receiver : receivers) receiver.join();
    EXPECT_TRUE(eventually([&] { return !file_batch_in_progress(window); }));
    const FileBatchProgress progress = file_batch_progress(window);
    EXPECT_EQ(progress.percent, 100u);
    EXPECT_EQ(progress.files_sent, 4u);
    // Each tile receives 300000 + 1 bytes, and there are two tiles; files_sent 4 is two files at
    // each.
    EXPECT_EQ(progress.bytes_done, 2 * 300001);
    // Stops every slot that holds a session; empty slots are skipped.
    for (Slot& slot : window.wall.slot_records) {
        if (slot.session) slot.session->stop();
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
