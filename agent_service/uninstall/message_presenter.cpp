/*
 * Supplies a MessagePresenter that writes every title and text to standard error and reads a
 * yes/no answer from standard input.
 */
#include "agent_service/uninstall/message_presenter.h"

#include <unistd.h>

#include <iostream>

namespace brenmarlow::agent_service {
namespace {

class StderrPresenter final : public MessagePresenter {
  public:
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        std::cerr << title << "\n" << text << "\n";
        // Without a terminal on standard input the answer is No without waiting; otherwise only
        // "y", "Y" or "yes" count, so empty input or "YES" give No.
        if (::isatty(STDIN_FILENO) == 0) return false;
        std::cerr << "[y/N] " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        return answer == "y" || answer == "Y" || answer == "yes";
    }
    void show(const std::string& title, const std::string& text, MessageIcon) override {
        std::cerr << title << "\n" << text << "\n";
    }
};

}  // namespace

std::unique_ptr<MessagePresenter> make_stderr_presenter() {
    return std::make_unique<StderrPresenter>();
}

}  // namespace brenmarlow::agent_service
