/*
 * Maps control codes to answers and runs the thread that serves the control socket. The
 * constructor prepares the socket's folder before the listener binds. It then starts a thread that
 * loops on serve with one-second deadlines, filtering callers against the front-end record and
 * answering through answer_agent_control. The destructor sets stopping_, wakes the listener and
 * joins. An uninstall request is accepted once, while running, and wakes the supervision loop.
 */
#include "agent_service/control/agent_control_server.h"

#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/data_directories.h"

namespace brenmarlow::agent_service {
namespace {

// The machine runtime folder goes through its own ensure routine; any other folder is created and
// made 0755 only when missing, and an existing one is left as it is.
std::string listener_path(std::string path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // The socket is unlinked and bound in this folder: the machine's one is checked for who may
    // replace what is put there.
    if (folder == platform::machine_runtime_directory()) {
        platform::ensure_machine_runtime_directory();
    } else if (!folder.empty() && !std::filesystem::exists(folder)) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    return path;
}

}  // namespace

std::uint32_t agent_control_status(const ServiceState& state) {
    switch (state.status().state) {
        case ServiceRunState::stopped:
            return platform::agent_state_stopped;
        case ServiceRunState::start_pending:
            return platform::agent_state_start_pending;
        case ServiceRunState::stop_pending:
            return platform::agent_state_stop_pending;
        case ServiceRunState::running:
            return platform::agent_state_running;
    }
    // Reached only for a value outside the four named states.
    return platform::agent_state_stopped;
}

std::optional<std::uint32_t> answer_agent_control(
    std::uint16_t code, platform::AgentControlCaller caller, ServiceState& state,
    const std::function<std::uint32_t()>& authorization_state) {
    switch (code) {
        case platform::agent_control_status_code:
            return agent_control_status(state);
        case platform::agent_control_authorization_code:
            // Only a root caller gets the authorization state, and only when a callback was given.
            if (caller.uid != 0 || !authorization_state) return std::nullopt;
            return authorization_state();
        case platform::agent_control_uninstall_code:
            // Short-circuiting means a request while not running leaves the flag untouched; while
            // running, exchange lets the first request win and every later one gets cannot_accept.
            if (state.status().state != ServiceRunState::running ||
                state.remote_uninstall_requested.exchange(true)) {
                return platform::agent_control_cannot_accept;
            }
            // Cuts the supervision loop's wait short so it acts on the request promptly.
            state.wake_event.set();
            return platform::agent_control_accepted;
        default:
            return platform::agent_control_not_supported;
    }
}

AgentControlServer::AgentControlServer(std::string path, std::optional<gid_t> group,
                                       ServiceState& state, FrontEndRecord& front_end,
                                       std::function<std::uint32_t()> authorization_state,
                                       platform::AgentControlLimits limits)
    : listener_(listener_path(std::move(path)), group ? 0660 : 0666, group, std::move(limits)),
      state_(state),
      front_end_(front_end),
      authorization_state_(std::move(authorization_state)) {
    // The thread starts only after every member above is initialised, since it uses them all.
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "agent-control");
        const auto allowed = [this](platform::AgentControlCaller caller) {
            return platform::is_allowed_agent_control_caller(
                caller, front_end_.uid(), front_end_.pid(), platform::parent_process_of);
        };
        const auto handler = [this](std::uint16_t code, platform::AgentControlCaller caller) {
            return answer_agent_control(code, caller, state_, authorization_state_);
        };
        // Deadlines end the wait on their own, and the destructor wakes it.
        while (!stopping_) listener_.serve(handler, allowed, std::chrono::seconds(1));
    });
}

AgentControlServer::~AgentControlServer() {
    // stopping_ is set before the wake so the woken loop sees it and exits instead of serving
    // again.
    stopping_ = true;
    listener_.wake();
    thread_.join();
}

}  // namespace brenmarlow::agent_service
