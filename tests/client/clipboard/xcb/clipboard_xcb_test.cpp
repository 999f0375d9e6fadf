/*
 * Exercises the X11 clipboard class against a private Xvfb display, with the xclip program acting
 * as the other client on that display. A display and an idle keeper connection are shared by the
 * whole suite. Each test gets its own temporary folder for xclip's input file and builds its own
 * X11Clipboard on the display's name. The tests check that text copied elsewhere reaches
 * ClipboardSync once without repeated conversion requests, and that text written here pastes back
 * with UTF8_STRING and TIMESTAMP offered. They also check that multi-megabyte text crosses both
 * ways, that a silent or absent owner yields no text, and that non-UTF-8 text is refused.
 */
#include "client/clipboard/xcb/clipboard_xcb.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "client/clipboard/clipboard_sync.h"
#include "platform/process_launcher.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Created once for the suite and deleted in TearDownTestSuite; every test reaches it only
        // through its name.
        display_ = new test_support::XvfbDisplay("640x480x24");
        // The X server resets when its last client leaves, refusing connections meanwhile; one
        // idle client keeps it up between tests.
        keeper_ = xcb_connect(display_->name().c_str(), nullptr);
    }
    static void TearDownTestSuite() {
        // The keeper is dropped before the display it is connected to is deleted.
        xcb_disconnect(keeper_);
        delete display_;
        display_ = nullptr;
    }

    // `xclip` takes the clipboard with the text and serves it from the background. The text
    // goes through a file of this test's own: another run writing a shared one could hand
    // xclip its text, or an empty file.
    void copy_with_xclip(const std::string& text) {
        const std::string file = folder_.file("clipboard-input");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before xclip is started.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        platform::ProcessLaunch launch;
        launch.executable = "/usr/bin/xclip";
        launch.arguments = {"-selection", "clipboard", "-t", "UTF8_STRING", "-i", file};
        launch.environment = {"DISPLAY=" + display_->name()};
        // The wait covers only the launched xclip; the clipboard can still change hands after it
        // returns, which is why reads go through read_until.
        platform::ChildProcess::start(launch).wait();
    }

    std::string paste_with_xclip(const std::string& target = "UTF8_STRING") {
        // The target lets a test ask for the TARGETS list instead of the text itself.
        return display_->run("/usr/bin/xclip", {"-selection", "clipboard", "-t", target, "-o"});
    }

    // Reads until the clipboard shows `expected` (xclip takes ownership from the background).
    std::optional<std::string> read_until(X11Clipboard& clipboard, const std::string& expected) {
        std::optional<std::string> text;
        // Polls every 5 ms for up to 10 s and returns the last text read even if it never matched,
        // so the caller's assertion shows what was actually seen.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            text = clipboard.read_clipboard_text();
            // An empty optional never equals the expected string, so a clipboard with no text
            // keeps the loop going.
            if (text == expected) break;
            std::this_thread::sleep_for(5ms);
        }
        return text;
    }

    static test_support::XvfbDisplay* display_;
    static xcb_connection_t* keeper_;
    test_support::TemporaryDirectory folder_;
};

test_support::XvfbDisplay* X11ClipboardTest::display_ = nullptr;
xcb_connection_t* X11ClipboardTest::keeper_ = nullptr;

// Appends the four multibyte glyphs in turn until at least `bytes` bytes are reached, so the
// result is valid UTF-8 that can overshoot by up to one glyph; for example, bytes 5 gives "漢字", 6
// bytes.
std::string cjk_text(std::size_t bytes) {
    std::string text;
    const char* glyphs[] = {"漢", "字", "かな", "한글"};
    for (std::size_t i = 0; text.size() < bytes; ++i) text += glyphs[i % 4];
    return text;
}

TEST_F(X11ClipboardTest, CopyElsewhereIsSentOnceAndAskedForOnce) {
    X11Clipboard clipboard(display_->name());
    ClipboardSync sync(
        "host", [&] { return clipboard.read_clipboard_text(); },
        [&](const std::string& text) { clipboard.write_clipboard_text(text); });
    copy_with_xclip("copied on the host");
    ASSERT_EQ(read_until(clipboard, "copied on the host"), "copied on the host");
    // The payload must end in a blank line followed by the copied text; what comes before that is
    // not checked here.
    const auto payload = sync.poll_local_change();
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->ends_with("\n\ncopied on the host"));

    // With the clipboard unchanged, five more polls must report nothing and must not raise the
    // count of conversion requests sent to the owner.
    const std::uint64_t asked = clipboard.conversion_requests();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sync.poll_local_change());
    EXPECT_EQ(clipboard.conversion_requests(), asked);
}

TEST_F(X11ClipboardTest, AppliedTextReadsBackElsewhereAndIsNotEchoed) {
    X11Clipboard clipboard(display_->name());
    ClipboardSync sync(
        "host", [&] { return clipboard.read_clipboard_text(); },
        [&](const std::string& text) { clipboard.write_clipboard_text(text); });
    // Applying a payload from another origin writes its text to the X clipboard through the write
    // callback given to the sync.
    sync.apply_remote_payload(encode_clipboard_payload({"viewer", 1, "from the viewer ✓"}));
    EXPECT_EQ(paste_with_xclip(), "from the viewer ✓");
    // The text just applied must not come back as a local change, otherwise it would be sent
    // straight back.
    EXPECT_FALSE(sync.poll_local_change());
    // Asking xclip for the TARGETS target returns the list of formats the current owner offers.
    const std::string offered = paste_with_xclip("TARGETS");
    EXPECT_NE(offered.find("UTF8_STRING"), std::string::npos) << offered;
    EXPECT_NE(offered.find("TIMESTAMP"), std::string::npos) << offered;
}

TEST_F(X11ClipboardTest, LargeTextsCrossInPiecesBothWays) {
    X11Clipboard clipboard(display_->name());
    // Five MiB of multibyte text; the reverse direction adds 7 bytes so its size is not the same
    // round number.
    const std::string ours = cjk_text(5 * 1024 * 1024);
    clipboard.write_clipboard_text(ours);
    // EXPECT_TRUE on a comparison keeps a failure from printing megabytes of text.
    EXPECT_TRUE(paste_with_xclip() == ours);

    const std::string theirs = cjk_text(5 * 1024 * 1024 + 7);
    copy_with_xclip(theirs);
    EXPECT_TRUE(read_until(clipboard, theirs) == theirs);
}

TEST_F(X11ClipboardTest, SilentOwnerAndNoOwnerGiveNoText) {
    // The second argument is the wait that the elapsed-time check below expects a read to last at
    // least.
    X11Clipboard clipboard(display_->name(), 100ms);
    // A client that takes the selection and never answers.
    xcb_connection_t* silent = xcb_connect(display_->name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(silent));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
    const xcb_window_t window = xcb_generate_id(silent);
    xcb_create_window(silent, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // 9 is the length of "CLIPBOARD"; only_if_exists 0 creates the atom if it does not exist yet.
    auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_TRUE(atom);
    // This connection never reads its events, so conversion requests sent to its window go
    // unanswered.
    xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // The blocking GetInputFocus reply ensures the server has handled the ownership change before
    // the clipboard asks.
    std::free(
        xcb_get_input_focus_reply(silent, xcb_get_input_focus(silent), nullptr));  // round trip

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(clipboard.read_clipboard_text());
    // The read must give up only after the full 100 ms wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    // The owner leaves: no owner, no text, and nothing to ask.
    xcb_disconnect(silent);
    // A separate connection polls the owner until the server reports none, since the disconnect
    // above is processed by the server on its own schedule.
    xcb_connection_t* observer = xcb_connect(display_->name().c_str(), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto* atom_reply =
            xcb_intern_atom_reply(observer, xcb_intern_atom(observer, 0, 9, "CLIPBOARD"), nullptr);
        auto* owner = xcb_get_selection_owner_reply(
            observer, xcb_get_selection_owner(observer, atom_reply->atom), nullptr);
        // A missing reply counts as not gone, so the loop asks again.
        const bool gone = owner && owner->owner == XCB_WINDOW_NONE;
        std::free(owner);
        std::free(atom_reply);
        if (gone) break;
        std::this_thread::sleep_for(5ms);
    }
    xcb_disconnect(observer);
    // A new clipboard starts with a conversion count of zero, so the last check shows that no
    // request was sent when there is no owner.
    X11Clipboard fresh(display_->name(), 100ms);
    EXPECT_FALSE(fresh.read_clipboard_text());
    EXPECT_EQ(fresh.conversion_requests(), 0U);
}

TEST_F(X11ClipboardTest, RefusesTextThatIsNotUtf8) {
    X11Clipboard clipboard(display_->name());
    // 0xE9 opens a three-byte UTF-8 sequence with nothing after it, so the text is invalid and the
    // write must fail with this exact message.
    EXPECT_EQ(test_support::error_of<std::runtime_error>(
                  [&] { clipboard.write_clipboard_text("caf\xE9"); }),
              "Clipboard text is not valid UTF-8.");
}

}  // namespace
}  // namespace brenmarlow::client
