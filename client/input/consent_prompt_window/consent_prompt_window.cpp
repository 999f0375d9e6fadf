/*
 * Reads a question from standard input, shows it in a topmost Yes/No warning box and turns the
 * answer into the program's exit code. Input and display are checked before QApplication is built,
 * so each of those failures exits denied without opening a window. make_input_consent_box only
 * builds the box, and run_input_consent_prompt shows it and waits for the answer. Only an explicit
 * Yes grants.
 */
#include "client/input/consent_prompt_window/consent_prompt_window.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/input/consent/input_consent.h"
#include "platform/x_display.h"

namespace brenmarlow::client {
namespace {

// The question is about 1 KiB; anything far beyond that is not ours.
constexpr std::size_t max_question_bytes = 64 * 1024;

// Every denial path calls this before it returns, so standard error says why the prompt refused.
void tell(const char* cause) {
    std::fprintf(stderr, "BrenmarlowClient input consent prompt: %s\n", cause);
}

// Reads until end of file and retries reads that a signal interrupted. A read error gives false,
// and so does a question larger than max_question_bytes. The size is checked after each append, so
// 64 KiB plus one byte fails even if end of file comes next.
bool read_question(std::string& question) {
    char buffer[4096];
    for (;;) {
        const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        question.append(buffer, static_cast<std::size_t>(got));
        if (question.size() > max_question_bytes) return false;
    }
}

}  // namespace

std::unique_ptr<QMessageBox> make_input_consent_box(const QString& question) {
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(
        QString::fromUtf8(input_consent_prompt_caption.data(),
                          static_cast<qsizetype>(input_consent_prompt_caption.size())));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);  // peer texts must never turn into markup
    box->setText(question);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Enter and Escape both land on No, so a stray keystroke denies.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
}

int run_input_consent_prompt(int argc, char** argv) {
    std::string question;
    if (!read_question(question)) {
        tell("the question could not be read from standard input");
        return input_consent_prompt_denied;
    }
    if (question.empty()) {
        tell("no question on standard input");
        return input_consent_prompt_denied;
    }
    // QApplication cannot be built without a display, so reachability is checked first and a
    // missing display becomes an ordinary denial.
    if (!platform::qt_display_reachable()) {
        tell("the display cannot be opened");
        return input_consent_prompt_denied;
    }
    QApplication application(argc, argv);
    auto box = make_input_consent_box(
        QString::fromUtf8(question.data(), static_cast<qsizetype>(question.size())));
    box->show();
    box->raise();
    box->activateWindow();
    const int answer = box->exec();
    // Any result other than Yes counts as a denial, including No and Escape.
    if (answer != QMessageBox::Yes) {
        tell("the request was not granted");
        return input_consent_prompt_denied;
    }
    return input_consent_prompt_granted;
}

}  // namespace brenmarlow::client
