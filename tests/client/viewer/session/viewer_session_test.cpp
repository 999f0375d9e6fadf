/*
 * Runs whole viewer sessions on a thread against a ScriptedRelay on loopback, with
 * FakeSessionWindow in place of the UI. The relay reads the first frame of every accepted socket
 * as a registration. It answers or drains a socket whose role is viewer-cursor, and records every
 * frame sent on the main connection, so tests can wait for them with frames_of. Tests drive a
 * session by sending frames through the relay, closing its connection or closing the window. They
 * then check the ClientSessionResult, the window's statuses and input handler, and the
 * file-transfer progress. start() returns only after a first heartbeat arrives, and the fixture's
 * destructor closes the window and joins any session still running.
 */
#include "client/viewer/viewer_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/net/tcp_socket.h"
#include "stream/relay_error_text.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;

// A window whose loop waits until a worker stops it or the test closes it as the user would.
class FakeSessionWindow final : public ViewerSessionWindow {
  public:
    // Counts JPEG submissions under the mutex and wakes wait_for, which is how the tests see a
    // picture arrive.
    bool submit_jpeg_frame(std::span<const std::uint8_t>,
                           const std::optional<protocol::CursorState>&) override {
        std::lock_guard lock(mutex_);
        ++jpeg_frames_;
        changed_.notify_all();
        return true;
    }
    // BGRA submissions are accepted and ignored.
    bool submit_bgra_frame(std::uint32_t, std::uint32_t, std::uint32_t,
                           std::span<const std::uint8_t>,
                           const std::optional<protocol::CursorState>&) override {
        return true;
    }
    void set_status(std::string text) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(std::move(text));
        changed_.notify_all();
    }
    // Only a running loop is given an exit code. Outside a loop the call just wakes waiters, and
    // begin_message_loop would clear any earlier code anyway while the window is open.
    void stop_message_loop() override {
        std::lock_guard lock(mutex_);
        if (loop_running_) {
            quit_ = 0;
        }
        changed_.notify_all();
    }
    void set_remote_cursor(const RemoteCursorState&) override {}
    void update_stats(const ViewerStatsSnapshot&) override {}
    void set_input_handler(ViewerInputHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        changed_.notify_all();
    }
    bool is_open() const override {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool input_released() const override { return true; }
    // Clearing quit_ stops an exit code left from before from ending this loop. loop_running_ lets
    // stop_message_loop know a loop is listening.
    void begin_message_loop() override {
        std::lock_guard lock(mutex_);
        loop_running_ = true;
        if (open_) quit_.reset();  // a window already closed ends the loop at once
    }
    // Blocks until stop_message_loop or user_close sets an exit code. Both set 0, so the loop
    // returns 0 either way.
    int run_message_loop() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return quit_.has_value(); });
        loop_running_ = false;
        return *quit_;
    }
    void end_message_loop() override {
        std::lock_guard lock(mutex_);
        loop_running_ = false;
    }
    void close() override { user_close(); }

    // Sets the exit code even when no loop runs. A later begin_message_loop then keeps it because
    // open_ is false, and run_message_loop returns at once.
    void user_close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        quit_ = 0;
        changed_.notify_all();
    }
    // Re-evaluates the predicate under the mutex after every change, for up to 5 s. It returns
    // false on timeout. Because the lock is held, predicates may read the public fields.
    template <typename Predicate>
    bool wait_for(Predicate predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return predicate(*this); });
    }
    // Takes no lock. Tests call it either inside a wait_for predicate, which holds the mutex, or
    // after the session thread has been joined.
    bool has_status(const std::string& text) const {
        for (const std::string& status : statuses_) {
            if (status == text) return true;
        }
        return false;
    }
    // Written by the session under mutex_. Tests read them inside wait_for, or after joining the
    // session.
    std::vector<std::string> statuses_;
    ViewerInputHandler handler_;
    int jpeg_frames_ = 0;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool loop_running_ = false;
    std::optional<int> quit_;
};

// A relay stand-in: accepts the viewer's main connection and its cursor channel, records every
// frame the viewer sends and lets the test answer.
class ScriptedRelay {
  public:
    // Port 0 lets the system choose a free port, which port() reports. The accept thread starts at
    // once so the viewer can connect as soon as a session starts.
    ScriptedRelay() : listener_(net::TcpListener::listen({"127.0.0.1", 0})) {
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Closing the listener ends accept_loop. Closing every socket makes each reader's blocking
    // receive_frame throw, so every thread can be joined.
    ~ScriptedRelay() {
        stopping_ = true;
        listener_.close();
        {
            std::lock_guard lock(mutex_);
            for (auto& socket : sockets_) socket->close();
        }
        acceptor_.join();
        for (auto& reader : readers_) reader.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    // Read by reader threads, so it is set before start().
    bool refuse_cursor_channel = false;

    // Blocks until the viewer's main connection has registered, and throws if it has not within 5
    // s.
    void send(MessageType type, protocol::ByteView payload) {
        std::shared_ptr<net::TcpSocket> main = wait_main();
        net::send_frame(*main, type, payload, 2000);
    }
    void close_main() { wait_main()->close(); }
    // Frames of one type the viewer sent on its main connection, waiting up to 5 s for `count`.
    std::vector<protocol::Frame> frames_of(MessageType type, std::size_t count = 1,
                                           std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(mutex_);
        std::vector<protocol::Frame> found;
        // The predicate rebuilds `found` on every wake, so on timeout the caller gets whatever has
        // arrived, possibly fewer than count. A wait of 0 ms gives a snapshot.
        changed_.wait_for(lock, wait, [&] {
            found.clear();
            for (const auto& frame : received_) {
                if (frame.message_type() == type) found.push_back(frame);
            }
            return found.size() >= count;
        });
        return found;
    }
    int cursor_registrations() {
        std::lock_guard lock(mutex_);
        return cursor_registrations_;
    }
    // Waits up to 6 s for the count, and returns false if it is not reached.
    bool wait_cursor_registrations(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 6s, [&] { return cursor_registrations_ >= count; });
    }

  private:
    std::shared_ptr<net::TcpSocket> wait_main() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return main_ != nullptr; });
        if (!main_) throw std::runtime_error("the viewer never registered");
        return main_;
    }
    // Each accept waits 100 ms, so stopping_ is checked again regularly. An exception, such as one
    // raised once the listener is closed, ends the loop. Every socket is kept in sockets_ so the
    // destructor can close it, and gets its own reader thread.
    void accept_loop() {
        while (!stopping_) {
            std::optional<net::TcpSocket> accepted;
            try {
                accepted = listener_.accept(100);
            } catch (const std::exception&) {
                return;
            }
            if (!accepted) continue;
            auto socket = std::make_shared<net::TcpSocket>(std::move(*accepted));
            std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            readers_.emplace_back([this, socket] { serve(socket); });
        }
    }
    void serve(const std::shared_ptr<net::TcpSocket>& socket) {
        try {
            // The registration may be up to 1 << 20 = 1048576 bytes. Its role= field decides how
            // the socket is treated.
            const protocol::Frame registration = net::receive_frame(*socket, 1 << 20);
            const std::string role(
                protocol::find_field(protocol::as_text(registration.payload), "role="));
            // Cursor channels are counted as they register. A refused one gets an error and is
            // closed. An accepted one is drained until its socket closes and receive_frame throws.
            if (role == "viewer-cursor") {
                {
                    std::lock_guard lock(mutex_);
                    ++cursor_registrations_;
                }
                changed_.notify_all();
                if (refuse_cursor_channel) {
                    net::send_frame(*socket, MessageType::error,
                                    protocol::as_bytes("viewer_not_authorized"), 2000);
                    socket->close();
                    return;
                }
                while (true) (void)net::receive_frame(*socket, 1 << 20);
            }
            {
                std::lock_guard lock(mutex_);
                main_ = socket;
            }
            changed_.notify_all();
            while (true) {
                // Frames on the main connection may be up to 64 << 20 bytes (64 MiB). Each one is
                // recorded and waiters are woken.
                protocol::Frame frame = net::receive_frame(*socket, 64 << 20);
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(frame));
                changed_.notify_all();
            }
        } catch (const std::exception&) {
        }
    }

    net::TcpListener listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<net::TcpSocket>> sockets_;
    std::shared_ptr<net::TcpSocket> main_;
    std::vector<protocol::Frame> received_;
    int cursor_registrations_ = 0;
};

class ViewerSessionTest : public ::testing::Test {
  protected:
    // The session dials the scripted relay's chosen port, and shares the fake window, the file
    // queue and a log written to log_out and log_err.
    ViewerSessionTest() {
        options.mode = ClientMode::viewer;
        options.device_id = "viewer-1";
        options.target = "host-1";
        options.server = {"127.0.0.1", relay.port()};
        resources.window = window;
        resources.files = files;
        resources.log = std::make_shared<StreamLog>(log_out, log_err);
    }
    // Closing the window as the user would ends a session a test left running, so join does not
    // block forever.
    ~ViewerSessionTest() override {
        if (session.joinable()) {
            window->user_close();
            session.join();
        }
    }
    // The ASSERT returns only from start(). A heartbeat means the main connection registered and
    // is being recorded.
    void start() {
        session = std::thread(
            [this] { result = run_viewer_session(options, options.server, resources); });
        ASSERT_FALSE(relay.frames_of(MessageType::heartbeat).empty());
    }
    ClientSessionResult finish() {
        session.join();
        return result;
    }
    void send_video(const protocol::VideoFrame& frame) {
        relay.send(MessageType::video_frame, protocol::encode_video_frame(frame));
    }

    ScriptedRelay relay;
    ClientOptions options;
    std::shared_ptr<FakeSessionWindow> window = std::make_shared<FakeSessionWindow>();
    std::shared_ptr<FileTransferSendQueue> files = std::make_shared<FileTransferSendQueue>();
    std::ostringstream log_out;
    std::ostringstream log_err;
    ViewerSessionResources resources;
    std::thread session;
    ClientSessionResult result;
};

// Every frame carries the same six picture bytes; only the sequence and key-frame flag vary.
protocol::VideoFrame h264_frame(std::uint64_t sequence, bool keyframe) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = 1;
    frame.width = 64;
    frame.height = 64;
    frame.codec = protocol::VideoCodec::h264;
    frame.keyframe = keyframe;
    frame.picture = {0, 0, 0, 1, 0x41, 0x9a};
    return frame;
}

TEST_F(ViewerSessionTest, EndingsGiveTheirResults) {
    // The user closes the window: no reconnect, no reason.
    start();
    window->user_close();
    ClientSessionResult closed = finish();
    // Closing the window gives exit code 0, no reconnect and an empty reason.
    EXPECT_EQ(closed.exit_code, 0);
    EXPECT_FALSE(closed.reconnect);
    EXPECT_EQ(closed.reason, "");
}

TEST_F(ViewerSessionTest, LostConnectionStopsTheSessionForAReconnect) {
    start();
    // Closing the relay's side of the main connection ends the viewer's receive.
    relay.close_main();
    ClientSessionResult lost = finish();
    EXPECT_EQ(lost.exit_code, 0);
    EXPECT_TRUE(lost.reconnect);
    // An rfind at position 0 checks that the reason starts with this prefix.
    EXPECT_EQ(lost.reason.rfind("viewer receive stopped: ", 0), 0U) << lost.reason;
    EXPECT_TRUE(window->has_status(describe_relay_error_chinese("video_stream_disconnected")));
}

TEST_F(ViewerSessionTest, HeartbeatNamesTheViewer) {
    start();
    const auto beats = relay.frames_of(MessageType::heartbeat);
    ASSERT_FALSE(beats.empty());
    // The heartbeat's device= field carries options.device_id.
    EXPECT_EQ(protocol::find_field(protocol::as_text(beats[0].payload), "device="), "viewer-1");
}

TEST_F(ViewerSessionTest, LossAsksForOneKeyFramePerLoss) {
    start();
    // Delta frames before any key frame: one request, however many follow.
    for (std::uint64_t sequence = 1; sequence <= 4; ++sequence) {
        send_video(h264_frame(sequence, false));
    }
    const auto requests = relay.frames_of(MessageType::stream_control);
    ASSERT_EQ(requests.size(), 1U);
    const auto control = protocol::decode_stream_control(requests[0].payload);
    EXPECT_EQ(control.action, "video_keyframe_request");
    EXPECT_EQ(control.host, "host-1");
    EXPECT_EQ(control.viewer, "viewer-1");
    // After a pause, a snapshot with a 0 ms wait confirms that no second request followed.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.frames_of(MessageType::stream_control, 2, 0ms).size(), 1U);
}

TEST_F(ViewerSessionTest, JpegFramesReachTheWindow) {
    start();
    protocol::VideoFrame frame;
    frame.codec = protocol::VideoCodec::jpeg;
    frame.has_metadata = true;
    frame.width = 2;
    frame.height = 2;
    frame.sequence = 1;
    // The picture is only a JPEG start marker and end marker (FF D8, FF D9).
    frame.picture = {0xFF, 0xD8, 0xFF, 0xD9};
    send_video(frame);
    EXPECT_TRUE(window->wait_for([](FakeSessionWindow& w) { return w.jpeg_frames_ == 1; }));
}

TEST_F(ViewerSessionTest, GrantInstallsAnInputPathAndRevokeRemovesIt) {
    start();
    // A grant addressed to viewer-1 makes the session install an input handler in the window.
    relay.send(MessageType::input_control, protocol::as_bytes(protocol::encode_input_control(
                                               "grant", "host-1", "viewer-1", "r1", "session-1")));
    ASSERT_TRUE(window->wait_for([](FakeSessionWindow& w) { return w.handler_ != nullptr; }));
    ViewerInputEvent key;
    key.type = ViewerInputEventType::key_down;
    key.vk = 0x41;
    key.scan = 0x1E;
    ViewerInputHandler handler;
    // Copies the handler while the window's mutex is held. The predicate returns true at once, so
    // this does not wait.
    window->wait_for([&](FakeSessionWindow& w) {
        handler = w.handler_;
        return true;
    });
    // The installed handler accepts the key, and the relay receives exactly one input frame whose
    // text parses back to the same event.
    EXPECT_TRUE(handler(key));
    const auto inputs = relay.frames_of(MessageType::input);
    ASSERT_EQ(inputs.size(), 1U);
    EXPECT_EQ(parse_viewer_input_event(protocol::as_text(inputs[0].payload)), key);

    // A grant for another viewer changes nothing; a revoke of this session removes the path.
    relay.send(MessageType::input_control, protocol::as_bytes(protocol::encode_input_control(
                                               "revoke", "host-1", "viewer-2", "r2", "session-1")));
    relay.send(MessageType::input_control, protocol::as_bytes(protocol::encode_input_control(
                                               "revoke", "host-1", "viewer-1", "r3", "session-1")));
    // Only the revoke naming viewer-1 removes the handler and shows the revoked status.
    EXPECT_TRUE(window->wait_for([](FakeSessionWindow& w) {
        return w.handler_ == nullptr &&
               w.has_status("共享端已撤销远程控制权限 / Remote input control revoked by host");
    }));
    // The copy taken before the revoke now refuses events.
    EXPECT_FALSE(handler(key));
}

TEST_F(ViewerSessionTest, RefusedCursorChannelIsRetried) {
    // Every cursor registration is answered with viewer_not_authorized. Seeing a second
    // registration within 6 s shows that the session tried again.
    relay.refuse_cursor_channel = true;
    start();
    EXPECT_TRUE(relay.wait_cursor_registrations(2));
    window->user_close();
    // A refused cursor channel does not leave a reason once the user closes the window.
    EXPECT_EQ(finish().reason, "");
}

TEST_F(ViewerSessionTest, FilesAreSentAndTheHostsVerdictDecides) {
    test_support::TemporaryDirectory dir;
    const auto path = std::filesystem::path(dir.path()) / "a.txt";
    std::ofstream(path) << "hello";
    start();
    // The same path is listed twice, so two transfers of "hello" are queued.
    files->enqueue(ViewerFileTransferRequest{{path, path}, std::nullopt});
    // First file: accepted and completed.
    auto starts = relay.frames_of(MessageType::file_start);
    ASSERT_EQ(starts.size(), 1U);
    const auto start_message = file_transfer::decode_file_start(starts[0].payload);
    // Answers with the id from the first file_start. Only a rejection carries a reason.
    const auto ack = [&](const std::string& message, const std::string& status) {
        file_transfer::FileStatus answer;
        answer.id = start_message.id;
        answer.message = message;
        answer.status = status;
        answer.name = "a.txt";
        answer.reason = status == "rejected" ? "no room" : "";
        relay.send(MessageType::file_ack, file_transfer::encode_file_status(answer));
    };
    // Accepting the start lets the viewer send the file and then file_complete.
    ack("file-start", "accepted");
    ASSERT_EQ(relay.frames_of(MessageType::file_complete).size(), 1U);
    ack("file-complete", "completed");
    // Second file (same one queued twice): rejected at its start.
    ASSERT_EQ(relay.frames_of(MessageType::file_start, 2).size(), 2U);
    // The second file is rejected at its start.
    ack("file-start", "rejected");
    EXPECT_TRUE(window->wait_for([&](FakeSessionWindow&) {
        const FileTransferProgress progress = files->progress();
        return progress.sent_files == 1 && progress.failed_files == 1;
    }));
    // Within 200 ms there is still only one file_complete, so the rejected file was never
    // completed.
    EXPECT_EQ(relay.frames_of(MessageType::file_complete, 2, 200ms).size(), 1U);
}

// A queued file that is gone when its turn comes is named with the system's reason, in the
// window and on stderr.
TEST_F(ViewerSessionTest, AFileThatCannotBeReadIsNamedWithTheReason) {
    test_support::TemporaryDirectory dir;
    const auto missing = std::filesystem::path(dir.path()) / "gone.txt";
    std::ofstream(missing) << "soon gone";
    // The file exists when it is queued and is deleted before the session starts, so reading it
    // fails only when its turn comes.
    ASSERT_EQ(files->enqueue(ViewerFileTransferRequest{{missing}, std::nullopt}).files_queued, 1U);
    std::filesystem::remove(missing);
    start();
    const std::string text = "无法读取本地文件 / Could not read local file: " + missing.string() +
                             " (No such file or directory)";
    EXPECT_TRUE(window->wait_for([&](FakeSessionWindow& w) { return w.has_status(text); }));
    // A file that cannot be read sends no file_start.
    EXPECT_TRUE(relay.frames_of(MessageType::file_start, 1, 200ms).empty());
}

// The relay's notice that the host left, then the closed connection: the session ends as the
// host's departure and the window keeps saying so.
TEST_F(ViewerSessionTest, AHostThatLeftEndsTheSessionWithItsNotice) {
    start();
    // The error arrives before the close, so the session reports the host leaving instead of a
    // lost stream.
    relay.send(MessageType::error, protocol::as_bytes("host_offline"));
    relay.close_main();
    const ClientSessionResult left = finish();
    EXPECT_TRUE(left.reconnect);
    EXPECT_EQ(left.reason, viewer_host_left_reason);
    EXPECT_TRUE(window->has_status(describe_relay_error_chinese("host_offline")));
    EXPECT_FALSE(window->has_status(describe_relay_error_chinese("video_stream_disconnected")));
}

TEST_F(ViewerSessionTest, PolicyIsForwardedOncePerChange) {
    test_support::TemporaryDirectory dir;
    const auto path = std::filesystem::path(dir.path()) / "policy.txt";
    // Overwrites the file with an encoded video_policy for host-1 and viewer-1 at the given frames
    // per second.
    const auto write_policy = [&](int fps) {
        std::ofstream(path) << protocol::encode_stream_policy("video_policy", "host-1", "viewer-1",
                                                              fps, 0, 0, "");
    };
    write_policy(10);
    options.stream_policy_file = path.string();
    start();
    // The first poll forwards the policy once as a stream_control.
    ASSERT_EQ(relay.frames_of(MessageType::stream_control).size(), 1U);
    std::this_thread::sleep_for(600ms);  // two more polls of the same text
    EXPECT_EQ(relay.frames_of(MessageType::stream_control, 2, 0ms).size(), 1U);
    // Changed text makes the next poll forward a second stream_control carrying the new
    // capture_fps.
    write_policy(20);
    const auto sent = relay.frames_of(MessageType::stream_control, 2);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(protocol::decode_stream_control(sent[1].payload).capture_fps, 20);
}

}  // namespace
}  // namespace brenmarlow::client
