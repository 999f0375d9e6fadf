#pragma once
// The nine Agent actions a granted viewer may run on the host, and their texts.
// - show-desktop: toggles EWMH _NET_SHOWING_DESKTOP on the root window as Super+D does; Super+D
//   itself through XTest when the window manager does not list it in _NET_SUPPORTED.
// - task-view: Super through XTest (the desktops' overview key).
// - task-manager, open-settings: the first program of a fixed table found on PATH, started
//   detached as ourselves (the host runs as the session user) and never waited for.
// - lock, logoff, restart, shutdown: logind LockSession, TerminateSession, ScheduleShutdown
//   ("reboot" or "poweroff", 3 s ahead) for our own session.
// - uninstall: the uninstall request over the agent control socket (agent_uninstall.h).
// Every failure is one exception whose text ends in the Linux error text "<message> (<errno>)".
//
// Threading: runs on the host's receive thread; keeps no state between calls.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/host/agent_uninstall.h"
#include "client/host/host_session_hooks.h"

namespace brenmarlow::client {

// The Linux text of an errno: its message, " (", the number, ")".
std::string linux_error_text(int code);

// The detail of a "failed" answer: line breaks become blanks, an empty text becomes "Agent
// command failed without an error detail.", a text over 2048 bytes is cut to at most 2048
// bytes at a UTF-8 character boundary.
std::string agent_failure_detail(std::string text);

// Programs tried in order for "task-manager" and "open-settings".
const std::vector<std::string>& task_manager_programs();
const std::vector<std::string>& settings_programs();

// The first name of the table that is an executable file in a folder of `search_path` (a PATH
// value); nothing when none is.
std::optional<std::string> find_program_on_path(const std::vector<std::string>& names,
                                                std::string_view search_path);

inline constexpr std::uint64_t shutdown_delay_us = 3'000'000;

// What the actions reach, replaceable by tests.
struct AgentActionSettings {
    std::string display;                         // empty: $DISPLAY
    std::function<std::string()> search_path;    // default: $PATH
    std::function<std::string()> session_id;     // default: platform::own_session_id
    std::function<std::uint64_t()> realtime_us;  // default: CLOCK_REALTIME in microseconds
    AgentUninstallSettings uninstall;
};

// One of the eight actions other than "uninstall"; std::invalid_argument "Unsupported Agent
// quick action." for any other text, std::runtime_error for failures.
void run_agent_quick_action(std::string_view action, const AgentActionSettings& settings = {});

// The session's runner: "uninstall" through request_agent_uninstall, the rest through
// run_agent_quick_action.
std::unique_ptr<AgentActionRunner> make_agent_action_runner(AgentActionSettings settings = {});

// The two X11 actions on an open connection (exposed for tests).
void show_desktop(xcb_connection_t* connection, int screen_number);
void press_shortcut(xcb_connection_t* connection, int screen_number,
                    const std::vector<std::uint32_t>& keysyms);

}  // namespace brenmarlow::client
