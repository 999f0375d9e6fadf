#pragma once
// The agent program's entry: which mode the arguments ask for, the helper's argument checks, and
// the run of each mode with the boxes behind a seam.
//
// Modes (arguments compared whole and case-sensitively; n = their number):
//   n = 1 "--self-test" or "--version": nothing, exit 0
//   n = 1 "--uninstall", "--uninstall-elevated", "--uninstall-quiet",
//         "--uninstall-elevated-quiet": the uninstall, its exit code
//   n = 3 "--uninstall-helper" <parent pid> <flag>: the helper, 0 or 1
//   n = 1 "--show-message": a box with the title and text from standard input, 0
//   anything else: the service (started by the service manager: 0 or 1; by hand: 2)

#include <sys/types.h>

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "agent_service/uninstall/agent_uninstall.h"
#include "agent_service/uninstall/message_presenter.h"

namespace brenmarlow::agent_service {

enum class ProgramMode {
    nothing,
    uninstall,
    uninstall_elevated,
    uninstall_quiet,
    uninstall_elevated_quiet,
    uninstall_helper,
    show_message,
    service,
};

ProgramMode program_mode(const std::vector<std::string>& arguments);

struct HelperArguments {
    pid_t parent_pid = 0;
    bool interactive = false;
};
// The helper's checks in order: the flag, root, the parent pid; std::invalid_argument or
// std::runtime_error with their texts (an unparsable pid throws the conversion's own exception).
HelperArguments parse_helper_arguments(const std::string& parent_pid, const std::string& flag,
                                       bool elevated);

inline constexpr char installer_hint[] =
    "请通过Brenmarlow共享端安装包安装和启动此服务。\nInstall and start this service through the "
    "Brenmarlow Agent installer.";

struct ProgramSeams {
    std::function<std::unique_ptr<MessagePresenter>()> presenter;
    std::function<UninstallContext()> uninstall_context;
    // The service, once the manager is known to have started us; its exit code.
    std::function<int()> run_service;
    std::function<bool()> started_by_manager;
    std::istream* input = nullptr;   // --show-message's title and text
    std::ostream* errors = nullptr;  // the hint
};

int run_agent_service_program(const std::vector<std::string>& arguments, ProgramSeams& seams);

}  // namespace brenmarlow::agent_service
