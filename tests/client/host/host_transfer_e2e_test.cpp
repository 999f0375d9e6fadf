/*
 * Drives a host session with desktop transfer services on a virtual X display, using a scripted
 * viewer on a loopback relay to send files and exchange clipboard text. SetUp starts the relay,
 * then the host with a receive folder, a drop user whose home is a temporary directory, and a
 * reveal hook routed to RevealRecorder, and attaches the viewer last. send_file streams a file in
 * 5-byte chunks and waits for the host's final answer. The tests then read the written file from
 * the folder the drop point picked and check which paths were revealed. Clipboard text goes
 * through xclip on the same display in one direction and through clipboard frames in the other.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "client/clipboard/clipboard_sync.h"
#include "client/host/host_desktop_transfer.h"
#include "protocol/file_transfer.h"
#include "tests/client/host/host_e2e_support.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;
using server::testing::eventually;
using server::testing::loopback_relay_options;
using server::testing::RunningRelay;
using testing::HostSessionThread;
using testing::ScriptedViewer;
using testing::XvfbDisplay;

constexpr int screen_width = 320;
constexpr int screen_height = 240;
const std::string relay_token = "e2e-transfer-token";
const std::string host_device = "host-transfer-e2e";

// A missing file gives an empty string, not an exception, so the comparisons fail as a plain
// mismatch.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// xclip on the test's own display: the helper that owns the selection exits when the host takes
// it over or the display goes away.
void set_display_clipboard(const std::string& display, const std::string& text) {
    const std::string command =
        "xclip -display " + display + " -selection clipboard -i >/dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "w");
    // ASSERT in a void helper only returns from the helper; the calling test keeps running with
    // the failure recorded.
    ASSERT_NE(pipe, nullptr);
    std::fwrite(text.data(), 1, text.size(), pipe);
    // pclose yields xclip's exit status, so any nonzero status fails the test.
    ASSERT_EQ(::pclose(pipe), 0);
}

// Returns nullopt when xclip cannot start or exits nonzero, which keeps a failed read apart from
// an empty clipboard.
std::optional<std::string> display_clipboard(const std::string& display) {
    const std::string command =
        "xclip -display " + display + " -selection clipboard -o 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
    if (::pclose(pipe) != 0) return std::nullopt;
    return text;
}

// Polls at a pace that does not flood the display with xclip processes.
bool display_clipboard_becomes(const std::string& display, const std::string& text) {
    // Checks at least once, then about every 50 ms for 5 seconds, so roughly 100 xclip runs at
    // most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        if (display_clipboard(display) == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A top-level window titled with a folder path, as a file manager shows the folder it browses.
class FolderWindow {
  public:
    // Opens its own connection and creates a 100 by 80 window at x, y on the first screen's root,
    // titled through WM_NAME; no window manager is needed for this.
    FolderWindow(const std::string& display, const std::string& title, int x, int y) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 100, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()),
                            title.data());
        xcb_map_window(connection_, window);
        // A round trip: the window is mapped before the test drops on it.
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    // Closing the connection lets the X server destroy the window along with it.
    ~FolderWindow() { xcb_disconnect(connection_); }
    FolderWindow(const FolderWindow&) = delete;
    FolderWindow& operator=(const FolderWindow&) = delete;

  private:
    xcb_connection_t* connection_ = nullptr;
};

// Stands in for showing a received file: it records each requested path and reports success until
// fail_with sets an error code. The mutex is there because the host calls reveal from its own
// threads while the test reads paths().
class RevealRecorder {
  public:
    FileRevealOutcome reveal(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        FileRevealOutcome outcome;
        // launched and error both follow failure_: zero means a successful launch with error 0.
        outcome.launched = failure_ == 0;
        outcome.error = failure_;
        return outcome;
    }
    // Every later reveal fails with `code` (1312: no desktop user).
    void fail_with(std::uint32_t code) {
        std::lock_guard lock(mutex_);
        failure_ = code;
    }
    // Returns a copy so the caller can inspect it without holding the lock.
    std::vector<std::filesystem::path> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
    std::uint32_t failure_ = 0;
};

class HostTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        testing::draw_pattern(display_.name(), screen_width, screen_height);
        auto options = loopback_relay_options();
        options.token = relay_token;
        relay_ = std::make_unique<RunningRelay>(std::move(options));
        ASSERT_NE(relay_->port(), 0);
        ClientOptions host;
        host.mode = ClientMode::host;
        host.device_id = host_device;
        host.token = relay_token;
        host.server = {"127.0.0.1", relay_->port()};
        host.server_explicit = true;
        host.capture_fps = 10;
        host.video_codec = "jpeg";
        host.receive_dir = receive_dir_.path();
        HostDesktopTransferSettings settings;
        settings.display_name = display_.name();
        // The suite may run as root with nobody at the console: drops go to a user of the test.
        std::filesystem::create_directory(std::filesystem::path(home_.path()) / "Desktop");
        // Always hands back the test's own uid, gid and temporary home, never the error-code
        // alternative.
        settings.drop_user = [home = home_.path()]() -> std::variant<DropUser, std::uint32_t> {
            return DropUser{::getuid(), ::getgid(), home};
        };
        settings.reveal = [this](const std::filesystem::path& path) {
            return reveals_.reveal(path);
        };
        // The customizer copies settings into its capture and adds the transfer services to the
        // host's service set.
        host_ = std::make_unique<HostSessionThread>(
            host, protocol::Endpoint{"127.0.0.1", relay_->port()},
            [settings](HostSessionServices& services) {
                add_desktop_transfer_services(services, settings);
            });
        // Attached last, once relay and host are up; a null viewer fails SetUp and skips the test
        // body.
        viewer_ = testing::attach_viewer(relay_->port(), host_device, relay_token);
        ASSERT_TRUE(viewer_);
    }

    // Sends a file in 5-byte chunks and returns the host's last answer.
    std::optional<file_transfer::FileStatus> send_file(
        const std::string& id, const std::string& name, const std::string& content,
        std::optional<file_transfer::FileDropPoint> drop_point = std::nullopt) {
        // For example, the 7-byte text "content" goes as chunk 0 at offset 0 with 5 bytes and
        // chunk 1 at offset 5 with 2 bytes, and file_complete then reports 7 bytes in 2 chunks.
        constexpr std::size_t chunk_size = 5;
        file_transfer::FileStart start{id, name, content.size(), chunk_size, 1, drop_point};
        auto& peer = viewer_->peer();
        peer.send(MessageType::file_start, file_transfer::encode_file_start(start));
        std::uint32_t chunks = 0;
        for (std::size_t offset = 0; offset < content.size(); offset += chunk_size) {
            const std::string piece = content.substr(offset, chunk_size);
            file_transfer::FileChunk chunk{id, chunks++, offset,
                                           protocol::Bytes(piece.begin(), piece.end())};
            peer.send(MessageType::file_chunk, file_transfer::encode_file_chunk(chunk));
        }
        peer.send(MessageType::file_complete,
                  file_transfer::encode_file_complete({id, content.size(), chunks}));
        // Intermediate acks are skipped; the loop stops on the completion message or a rejected or
        // failed status, and gives nullopt once 5000 ms pass with no ack.
        while (auto ack = peer.receive_type(MessageType::file_ack, 5000)) {
            auto status = file_transfer::decode_file_status(ack->payload);
            if (status.message == "file-complete" || status.status == "rejected" ||
                status.status == "failed")
                return status;
        }
        return std::nullopt;
    }

    // The text of the next clipboard frame the viewer gets, checked for the host's source.
    std::optional<std::string> next_clipboard_text() {
        auto frame = viewer_->peer().receive_type(MessageType::clipboard, 5000);
        if (!frame) return std::nullopt;
        const std::string payload(protocol::as_text(frame->payload));
        // The payload is a header, a blank line, then the text; splitting at the first blank line
        // keeps blank lines inside the text intact.
        const std::size_t split = payload.find("\n\n");
        if (split == std::string::npos) return std::nullopt;
        const ClipboardHeader header = parse_clipboard_header(payload.substr(0, split));
        // EXPECT rather than ASSERT, so a wrong source is reported but the text is still returned.
        EXPECT_EQ(header.source, host_device);
        return payload.substr(split + 2);
    }

    XvfbDisplay display_{screen_width, screen_height};
    test_support::TemporaryDirectory receive_dir_;
    test_support::TemporaryDirectory home_;
    // Members are destroyed in reverse order: viewer_, host_ and relay_ go before reveals_, the
    // directories and the display the host uses.
    RevealRecorder reveals_;
    std::unique_ptr<RunningRelay> relay_;
    std::unique_ptr<HostSessionThread> host_;
    std::unique_ptr<ScriptedViewer> viewer_;
};

TEST_F(HostTransfer, FileBesideASameNamedOneGetsTheNextFreeNameAndIsShown) {
    const std::filesystem::path folder = receive_dir_.path();
    // A file of the same name already waits in the folder, so the incoming one has to be given
    // another name.
    receive_dir_.write("report.txt", "older file, kept");
    const std::string content = "line one\nline two\n\x01\x02 binary tail";

    const auto status = send_file("t-1", "report.txt", content);
    ASSERT_TRUE(status) << host_->log_text();
    EXPECT_EQ(status->status, "completed") << status->reason;
    EXPECT_EQ(status->bytes_received, content.size());

    EXPECT_EQ(read_file(folder / "report (2).txt"), content);
    EXPECT_EQ(read_file(folder / "report.txt"), "older file, kept");
    // No partial file may remain next to the finished one.
    EXPECT_FALSE(std::filesystem::exists(folder / "report (2).txt.part"));
    // The ack can come before the reveal is recorded, so this polls.
    ASSERT_TRUE(eventually([&] { return !reveals_.paths().empty(); }));
    EXPECT_EQ(reveals_.paths().front().filename(), "report (2).txt");
}

// Without a desktop user no file can be shown: said once, in words, not after every file.
TEST_F(HostTransfer, AFolderThatCannotBeShownIsToldOnce) {
    // Set before any file arrives, so both reveals fail.
    reveals_.fail_with(1312);
    for (const char* name : {"first.txt", "second.txt"}) {
        const auto status = send_file(name, name, "content");
        ASSERT_TRUE(status) << host_->log_text();
        EXPECT_EQ(status->status, "completed") << status->reason;
    }
    ASSERT_TRUE(eventually([&] { return reveals_.paths().size() == 2; }));
    const std::string told = "could not open receive folder error=1312 (no desktop user is logged "
                             "in to show it to; received files stay in " +
                             receive_dir_.path() + ")";
    const std::string log = host_->log_text();
    ASSERT_NE(log.find(told), std::string::npos) << log;
    // A second search from just past the first match must find nothing.
    EXPECT_EQ(log.find(told, log.find(told) + 1), std::string::npos) << "told twice: " << log;
}

TEST_F(HostTransfer, DropPointsPickTheFolderWindowTheDesktopOrTheReceiveFolder) {
    test_support::TemporaryDirectory browsed;
    // The window covers x 40 to 140 and y 30 to 110, so the drop point 60, 50 below lands on it.
    FolderWindow window(display_.name(), browsed.path(), 40, 30);
    // The capture bounds are known once the first picture went out.
    ASSERT_TRUE(viewer_->next_frame(5000)) << host_->log_text();
    const std::filesystem::path desktop = std::filesystem::path(home_.path()) / "Desktop";
    const std::filesystem::path received = receive_dir_.path();

    struct Case {
        const char* id;
        file_transfer::FileDropPoint point;
        std::filesystem::path folder;
    };
    // 60, 50 lies inside the window; 250, 200 is inside the 320 by 240 picture but off the window;
    // x = 325 lies past the picture's right edge.
    const Case cases[] = {
        {"on-window", {60, 50}, browsed.path()},
        {"on-desktop", {250, 200}, desktop},
        {"off-picture", {screen_width + 5, 10}, received},
    };
    for (const Case& drop : cases) {
        SCOPED_TRACE(drop.id);
        const std::string content = std::string("bytes of ") + drop.id;
        const auto status = send_file(drop.id, std::string(drop.id) + ".txt", content, drop.point);
        ASSERT_TRUE(status) << host_->log_text();
        EXPECT_EQ(status->status, "completed") << status->reason;
        EXPECT_EQ(read_file(drop.folder / (std::string(drop.id) + ".txt")), content)
            << host_->log_text();
    }
    // Only the file that went to the receive folder is shown.
    ASSERT_TRUE(eventually([&] { return !reveals_.paths().empty(); }));
    EXPECT_EQ(reveals_.paths().size(), 1U);
    EXPECT_EQ(reveals_.paths().front().filename(), "off-picture.txt");
}

TEST_F(HostTransfer, ClipboardTextTravelsBothWaysWithoutEcho) {
    set_display_clipboard(display_.name(), "copied on the host");
    // The host reports a copy made on its display to the viewer, marked with its own device as
    // source.
    EXPECT_EQ(next_clipboard_text(), "copied on the host") << host_->log_text();

    // The text holds a blank line, which must survive the trip into the host's clipboard.
    ClipboardPayload from_viewer{"viewer-e2e", 1, "pasted from the viewer\n\nsecond paragraph"};
    viewer_->peer().send_text(MessageType::clipboard, encode_clipboard_payload(from_viewer));
    EXPECT_TRUE(display_clipboard_becomes(display_.name(), from_viewer.text)) << host_->log_text();

    // The next text the viewer sees is a new local copy, not its own text coming back.
    set_display_clipboard(display_.name(), "copied again");
    EXPECT_EQ(next_clipboard_text(), "copied again");
}

}  // namespace
}  // namespace brenmarlow::client
