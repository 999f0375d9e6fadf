/*
 * Asks the agent service over its control socket to uninstall itself, and reports every failure as
 * a std::runtime_error whose text a viewer is shown. request_agent_uninstall first queries the
 * status and requires the running state. It then sends the uninstall code and requires the
 * accepted answer. Finally it polls the status until the agent reports stopped or stop-pending,
 * giving up after the wait limit. The clock and the sleep come from the settings when set, so the
 * wait loop can run without real time.
 */
#include "client/host/agent_uninstall.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "client/host/agent_actions.h"
#include "platform/agent_control_socket.h"

namespace brenmarlow::client {
namespace {

// The agent's state, with a refused connection meaning "installed, not running".
struct StatusQuery {
    // Both members are references, so a StatusQuery must not outlive the settings and path it was
    // built from; in request_agent_uninstall both live for the whole call.
    const AgentUninstallSettings& settings;
    const std::string& path;

    // `failure` prefixes the thrown text. `gone_is_stopped` also counts a missing socket as
    // stopped; only the polling after an accepted uninstall passes true.
    std::uint32_t operator()(const char* failure, bool gone_is_stopped) const {
        try {
            return platform::agent_control_exchange(path, platform::agent_control_status_code,
                                                    settings.server_uid, settings.exchange_timeout);
        } catch (const std::system_error& error) {
            const int code = error.code().value();
            // A refused connection means the socket file exists but nothing listens on it, which
            // is read as the agent being stopped.
            if (code == ECONNREFUSED) return platform::agent_state_stopped;
            // Once the agent accepted, its uninstall may remove the socket before we look.
            if (gone_is_stopped && code == ENOENT) return platform::agent_state_stopped;
            throw std::runtime_error(failure + linux_error_text(code));
        }
    }
};

}  // namespace

// Codes other than the two named results read "Windows error N", so code 5 gives "Windows error 5
// (5)". Every text ends with the number in parentheses.
std::string agent_result_text(std::uint32_t code) {
    std::string message;
    switch (code) {
        case platform::agent_control_cannot_accept:
            message = "The service cannot accept control messages at this time.";
            break;
        case platform::agent_control_not_supported:
            message = "This function is not supported on this system.";
            break;
        default:
            message = "Windows error " + std::to_string(code);
    }
    return message + " (" + std::to_string(code) + ")";
}

void request_agent_uninstall(const AgentUninstallSettings& settings) {
    const std::string path =
        settings.socket_path.empty() ? platform::agent_control_socket_path() : settings.socket_path;
    // Unset hooks fall back to the real steady clock and a real sleep on this thread.
    std::function<std::chrono::steady_clock::time_point()> now = settings.now;
    if (!now) now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = settings.sleep;
    if (!sleep) sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
    const StatusQuery status{settings, path};

    std::uint32_t state = 0;
    try {
        state = platform::agent_control_exchange(path, platform::agent_control_status_code,
                                                 settings.server_uid, settings.exchange_timeout);
    } catch (const std::system_error& error) {
        const int code = error.code().value();
        if (code != ECONNREFUSED) {
            // These errno values mean the socket could not be reached at all, which picks the
            // "open" wording; other errors get the "query" wording.
            const bool opening = code == ENOENT || code == EPERM || code == EACCES ||
                                 code == ENOTSOCK || code == ENAMETOOLONG;
            throw std::runtime_error((opening ? "Could not open the installed Agent service: "
                                              : "Could not query the installed Agent service: ") +
                                     linux_error_text(code));
        }
        // A refused connection becomes the stopped state, so the running check below fails with
        // that state number.
        state = platform::agent_state_stopped;
    }
    if (state != platform::agent_state_running) {
        throw std::runtime_error("The installed Agent service is not running (state " +
                                 std::to_string(state) + ").");
    }

    std::uint32_t result = 0;
    try {
        result = platform::agent_control_exchange(path, platform::agent_control_uninstall_code,
                                                  settings.server_uid, settings.exchange_timeout);
    } catch (const std::system_error& error) {
        throw std::runtime_error("The Agent service rejected the uninstall request: " +
                                 linux_error_text(error.code().value()));
    }
    // Any answer but accepted is rejected, with its code rendered by agent_result_text.
    if (result != platform::agent_control_accepted) {
        throw std::runtime_error("The Agent service rejected the uninstall request: " +
                                 agent_result_text(result));
    }

    const auto started = now();
    for (;;) {
        // The limit is checked before each query, so at least one query always runs. A query that
        // blocks for the whole exchange timeout can carry the total past 5 seconds.
        if (now() - started >= uninstall_wait_limit) {
            throw std::runtime_error(
                "The Agent service did not enter the uninstall shutdown state within 5 seconds.");
        }
        // This passes true because the accepted uninstall may already have removed the socket.
        state = status("Could not query the installed Agent service: ", true);
        if (state == platform::agent_state_stopped || state == platform::agent_state_stop_pending) {
            return;
        }
        sleep(uninstall_poll_interval);
    }
}

}  // namespace brenmarlow::client
