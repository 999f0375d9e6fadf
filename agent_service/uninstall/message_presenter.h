#pragma once
// The boxes the agent program shows: a seam, so tests answer them and a machine without a display
// gets the text on standard error. Qt's boxes live in agent_service/qt/.

#include <memory>
#include <string>

namespace brenmarlow::agent_service {

enum class MessageIcon { information, warning, error };

class MessagePresenter {
  public:
    virtual ~MessagePresenter() = default;
    // A Yes/No question whose default is No; true only for Yes.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    virtual void show(const std::string& title, const std::string& text, MessageIcon icon) = 0;
};

// Standard error; a question is answered from standard input when it is a terminal, else No.
std::unique_ptr<MessagePresenter> make_stderr_presenter();

}  // namespace brenmarlow::agent_service
