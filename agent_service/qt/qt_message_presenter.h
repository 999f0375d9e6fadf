#pragma once
// Qt message boxes behind the agent program's MessagePresenter. The presenter owns its
// QApplication, so it ends with the presenter. Threading: the program's main thread only.

#include <memory>

#include "agent_service/uninstall/message_presenter.h"

namespace brenmarlow::agent_service {

// Qt boxes when the display that DISPLAY names can be opened, else the standard-error presenter.
std::unique_ptr<MessagePresenter> make_program_presenter(int& argc, char** argv);

}  // namespace brenmarlow::agent_service
