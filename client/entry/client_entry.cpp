#include "client/entry/client_entry.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/entry/client_option_parser.h"
#include "platform/process_job.h"
#include "protocol/authorization/agent_authorization_ipc.h"
#include "stream/relay_error_text.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {
namespace {

int run_modes(int argc, const char* const* argv, const ClientServices& services,
              ClientRuntime& runtime) {
    // The agent's host runs for the session user with the agent group's secrets: that user may
    // not attach to it or read its memory, from before the options (and the token) are read.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--require-agent-authorization") {
            ::prctl(PR_SET_DUMPABLE, 0);
            // Started keeping the agent group as effective group, it lost its death signal at
            // exec; it ends with the front end that started it.
            if (!platform::rearm_death_signal()) return 2;
        }
    }
    std::vector<std::string> warnings;
    ClientOptions options;
    try {
        options = parse_client_options(argc, argv, warnings);
    } catch (...) {
        for (const std::string& warning : warnings) {
            runtime.log.err(warning);
        }
        throw;
    }
    for (const std::string& warning : warnings) {
        runtime.log.err(warning);
    }
    if (options.mode == ClientMode::viewer) {
        return run_viewer(options, services.viewer, runtime);
    }
    std::unique_ptr<agent_authorization_ipc::Client> agent_client;
    if (options.require_agent_authorization) {
        if (!services.agent_channel_usable()) {
            throw std::logic_error("Agent authorization IPC is required before Host startup.");
        }
        agent_client = std::make_unique<agent_authorization_ipc::Client>(STDIN_FILENO);
    }
    return run_host(options, agent_client.get(), services.host, runtime);
}

}  // namespace

bool standard_input_is_agent_channel() {
    return agent_authorization_ipc::is_usable_channel(STDIN_FILENO, ::getppid());
}

int run_client(int argc, const char* const* argv, const ClientServices& services,
               ClientRuntime& runtime) {
    try {
        return run_modes(argc, argv, services, runtime);
    } catch (const std::invalid_argument& error) {
        runtime.log.write_err("BrenmarlowClient argument error: " +
                              escape_control_characters(error.what()) + "\n" + client_usage_text());
        return 2;
    } catch (const std::exception& error) {
        // A session's failure may carry text a peer sent.
        runtime.log.write_err(
            "BrenmarlowClient fatal error: " + escape_control_characters(error.what()) + "\n");
        return 1;
    }
}

}  // namespace brenmarlow::client
