/*
 * Shows the agent program's messages as Qt message boxes when an X display can be reached, and
 * otherwise falls back to the standard-error presenter. make_program_presenter picks the
 * presenter. The Qt presenter builds its QApplication in its constructor, so every box it shows
 * has an application object that lives as long as the presenter.
 */
#include "agent_service/qt/qt_message_presenter.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/x_display.h"

namespace brenmarlow::agent_service {
namespace {

class QtMessagePresenter final : public MessagePresenter {
  public:
    QtMessagePresenter(int& argc, char** argv) : application_(argc, argv) {}

    // Returns true only when the user picks Yes. No is the default button, so any other outcome,
    // including a box dismissed without choosing, gives false.
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        return QMessageBox::warning(
                   nullptr, QString::fromStdString(title), QString::fromStdString(text),
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    }
    void show(const std::string& title, const std::string& text, MessageIcon icon) override {
        const QString caption = QString::fromStdString(title);
        const QString body = QString::fromStdString(text);
        switch (icon) {
            case MessageIcon::information:
                QMessageBox::information(nullptr, caption, body);
                break;
            case MessageIcon::warning:
                QMessageBox::warning(nullptr, caption, body);
                break;
            case MessageIcon::error:
                QMessageBox::critical(nullptr, caption, body);
                break;
        }
    }

  private:
    QApplication application_;
};

}  // namespace

std::unique_ptr<MessagePresenter> make_program_presenter(int& argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    // An unset or empty DISPLAY means there is no X session to draw on, so the texts go to
    // standard error without any note being printed.
    if (display == nullptr || *display == '\0') return make_stderr_presenter();
    // Qt aborts on a display it cannot open; the texts go to standard error instead.
    if (!platform::qt_display_reachable()) {
        const std::string line =
            "BrenmarlowAgentService: " + platform::display_unavailable_text() + "\n";
        std::fputs(line.c_str(), stderr);
        return make_stderr_presenter();
    }
    return std::make_unique<QtMessagePresenter>(argc, argv);
}

}  // namespace brenmarlow::agent_service
