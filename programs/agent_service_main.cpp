// BrenmarlowAgentService: the agent service, its uninstaller and the boxes it shows in a
// session.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent_service/entry/agent_service_program.h"
#include "agent_service/entry/coordinator_authority.h"
#include "agent_service/entry/service_run.h"
#include "agent_service/qt/qt_message_presenter.h"

int main(int argc, char** argv) {
    using namespace brenmarlow::agent_service;
    // Drops the program name; with argc of 0 both ends are argv, giving no arguments.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    ProgramSeams seams;
    // Wrapped in a callable, so the presenter is built only when run_agent_service_program calls
    // this seam.
    seams.presenter = [&argc, argv] { return make_program_presenter(argc, argv); };
    seams.uninstall_context = [] { return installed_uninstall_context(); };
    // A non-empty NOTIFY_SOCKET is taken as the sign that a service manager started the process;
    // an empty value counts as unset.
    seams.started_by_manager = [] {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        return socket != nullptr && *socket != '\0';
    };
    // The hooks carry the production coordinator authority factory into run_agent_service.
    seams.run_service = [] {
        ServiceRunHooks hooks;
        hooks.make_authority = make_coordinator_authority;
        return run_agent_service(hooks);
    };
    seams.input = &std::cin;
    seams.errors = &std::cerr;
    return run_agent_service_program(arguments, seams);
}
