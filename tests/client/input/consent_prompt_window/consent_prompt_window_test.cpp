/*
 * Checks the input consent prompt in two ways. The first test builds the message box in this
 * process on Qt's offscreen platform and inspects it. The fixture instead starts the standalone
 * prompt program through ConsentPromptProcess under an Xvfb server and answers it with xdotool.
 * ask starts the prompt on a background thread and returns its future, wait_for_box polls for the
 * window by title, and answer keeps focusing and pressing keys until that future is ready. A test
 * calls ask first, since wait_for_box and answer need a prompt that is already running.
 */
#include "client/input/consent_prompt_window/consent_prompt_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "client/input/consent/consent_prompt_process.h"
#include "client/input/consent/input_consent.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

// A pointer to steady_clock_ns, handed to ConsentPromptProcess as its clock and called in ask to
// place the deadline.
constexpr auto steady_ns = steady_clock_ns;

TEST(ConsentPromptBox, AsksWithYesAndNoAndNoAsTheDefault) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "consent_prompt_window_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    // The viewer name carries HTML tags, so the plain-text format checked below shows them as
    // typed instead of rendering them.
    const auto question =
        QString::fromUtf8(format_input_consent_prompt("host-1", "<b>viewer</b>", "r", "s").c_str());
    const auto box = make_input_consent_box(question);
    EXPECT_EQ(box->windowTitle().toStdString(), std::string(input_consent_prompt_caption));
    EXPECT_EQ(box->text(), question);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    // defaultButton returns a QPushButton pointer and button a QAbstractButton pointer, so one is
    // cast for the comparison.
    EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
    EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::No));
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ::unsetenv("QT_QPA_PLATFORM");
}

class ConsentPromptOnX : public ::testing::Test {
  protected:
    // Runs the real prompt program through the host's prompt callback.
    std::future<InputConsentAction> ask(std::vector<std::string> environment) {
        // Held in a member so the async lambda can still reach it after ask returns; a second ask
        // replaces it, so a test reads the earlier future before asking again.
        prompts_ = std::make_unique<ConsentPromptProcess>(
            ConsentPromptProgram{BRENMARLOW_CONSENT_PROMPT_PROGRAM, {}, std::move(environment)},
            steady_ns);
        return std::async(std::launch::async, [this] {
            // If steady_ns counts nanoseconds, the deadline lies 30 s ahead, longer than answer's
            // 40 tries of 500 ms.
            return prompts_->prompt({"host-1", "viewer-1", "req-1", "vs-1", 1},
                                    steady_ns() + 30'000'000'000);
        });
    }

    // The box's window, once it is on the display.
    std::string wait_for_box() {
        // 200 polls 50 ms apart allow about 10 s; xdotool prints one window id per line, and only
        // the first is kept.
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto found =
                xvfb_.run("/usr/bin/xdotool", {"search", "--name", "Remote Control Request"});
            if (!found.empty()) return found.substr(0, found.find('\n'));
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no prompt window appeared";
        return {};
    }

    // Presses the keys on the box until its program ends: a box that is mapped but not yet
    // focused lets the first presses pass by.
    InputConsentAction answer(std::future<InputConsentAction>& asked, const std::string& keys) {
        const auto window = wait_for_box();
        for (int attempt = 0; attempt < 40; ++attempt) {
            xvfb_.run("/usr/bin/xdotool", {"windowfocus", "--sync", window});
            xvfb_.run("/usr/bin/xdotool", {"key", keys});
            if (asked.wait_for(500ms) == std::future_status::ready) return asked.get();
        }
        ADD_FAILURE() << keys << " did not answer the box";
        // get still blocks until the prompt program ends, at the latest at its deadline.
        return asked.get();
    }

    test_support::XvfbDisplay xvfb_;
    std::unique_ptr<ConsentPromptProcess> prompts_;
};

TEST_F(ConsentPromptOnX, YesGrantsAndReturnTakesTheDefaultNo) {
    auto granted = ask({"DISPLAY=" + xvfb_.name()});
    // Alt+Y reaches the Yes button through its shortcut, while Return presses the default, which
    // the first test shows is No.
    EXPECT_EQ(answer(granted, "alt+y"), InputConsentAction::grant);
    auto denied = ask({"DISPLAY=" + xvfb_.name()});
    EXPECT_EQ(answer(denied, "Return"), InputConsentAction::deny);
}

TEST_F(ConsentPromptOnX, AClosedBoxOrNoDisplayDenies) {
    auto closed = ask({"DISPLAY=" + xvfb_.name()});
    const auto window = wait_for_box();
    // The pid comes from the window itself, so the signal reaches the prompt program and not Xvfb
    // or xdotool.
    const auto pid = xvfb_.run("/usr/bin/xdotool", {"getwindowpid", window});
    ASSERT_FALSE(pid.empty()) << "Qt names its process on the window";
    // SIGTERM ends the program before it gives an answer, and the process turns that into a
    // denial.
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    ASSERT_EQ(closed.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(closed.get(), InputConsentAction::deny);

    // With an empty environment there is no DISPLAY, so the program cannot show a window and its
    // run must end in deny within 15 s.
    auto nowhere = ask({});
    ASSERT_EQ(nowhere.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(nowhere.get(), InputConsentAction::deny);
}

}  // namespace
}  // namespace brenmarlow::client
