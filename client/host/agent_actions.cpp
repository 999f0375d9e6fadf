/*
 * Carries out the host's agent quick actions on Linux. run_agent_quick_action sends each action
 * name down one of three paths. The first is XCB requests on the session's display, which toggle
 * the EWMH showing-desktop state or press keys through XTest. The second launches, detached, the
 * first installed program from a fixed list. The third is a logind call that locks or ends the
 * session or schedules a reboot or power-off. Every failure is thrown as text that joins a fixed
 * prefix with linux_error_text. agent_failure_detail turns such text into one line within the
 * control message's byte limit.
 */
#include "client/host/agent_actions.h"

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/logind.h"
#include "platform/process_launcher.h"
#include "platform/x_display.h"
#include "protocol/control.h"

extern char** environ;

namespace brenmarlow::client {
namespace {

constexpr char launch_failure[] = "Could not launch the requested Windows action: ";
constexpr char shortcut_failure[] = "Could not inject the requested Windows shortcut: ";
// X keysyms for the Super+D show-desktop shortcut and for task view, which presses Super alone.
constexpr std::uint32_t keysym_super_l = 0xffeb;
constexpr std::uint32_t keysym_d = 0x64;
constexpr char setsid_program[] = "/usr/bin/setsid";

// Every failure becomes a runtime_error; for example, launch_failure with ENOENT gives the prefix,
// the system message and " (2)".
[[noreturn]] void fail(const char* prefix, int code) {
    throw std::runtime_error(prefix + linux_error_text(code));
}

// Walks the roots list to the screen with this index; an index beyond the list fails with ENODEV.
xcb_screen_t* screen_of(xcb_connection_t* connection, int screen_number) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; screens.rem > 0; ++i, xcb_screen_next(&screens)) {
        if (i == screen_number) return screens.data;
    }
    fail(shortcut_failure, ENODEV);
}

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    // only_if_exists is 0, so the server creates the atom if it does not exist; a null reply fails
    // with EIO.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    if (reply == nullptr) fail(shortcut_failure, EIO);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The 32-bit items of a root window property; empty when it is absent.
std::vector<std::uint32_t> root_property(xcb_connection_t* connection, xcb_window_t root,
                                         xcb_atom_t property, xcb_atom_t type) {
    // Asks for up to 4096 32-bit units from offset 0; the value length is in bytes and is divided
    // by 4 to count the items. A property of any other format also gives an empty list.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, property, type, 0, 4096), nullptr);
    std::vector<std::uint32_t> items;
    if (reply == nullptr) return items;
    if (reply->format == 32) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4;
        items.assign(data, data + count);
    }
    std::free(reply);
    return items;
}

// A program started in a session of its own and left running: setsid forks it away and ends,
// so nothing of ours waits for it or stops it, and it outlives the host.
void launch_detached(const std::string& program) {
    platform::ProcessLaunch launch;
    launch.executable = setsid_program;
    launch.arguments = {"--fork", program};
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        launch.environment.emplace_back(*entry);
    }
    const char* home = std::getenv("HOME");
    // The program starts in HOME only when HOME is an absolute path, otherwise in /.
    launch.working_directory = home != nullptr && *home == '/' ? home : "/";
    try {
        platform::ChildProcess starter = platform::ChildProcess::start(launch);
        // setsid ends as soon as it has forked; only a failed fork makes it fail.
        if (!starter.wait().success()) fail(launch_failure, EAGAIN);
    } catch (const std::system_error& error) {
        // A start failure keeps its own error code. The runtime_error from the exit check above is
        // not a system_error, so it passes through unchanged.
        fail(launch_failure, error.code().value());
    }
}

void launch_first_of(const std::vector<std::string>& table, const AgentActionSettings& settings) {
    std::string search_path;
    // The settings may supply the search path; otherwise PATH is used. When PATH is unset the path
    // is empty, no program is found, and the launch fails with ENOENT.
    if (settings.search_path) {
        search_path = settings.search_path();
    } else if (const char* value = std::getenv("PATH")) {
        search_path = value;
    }
    const std::optional<std::string> program = find_program_on_path(table, search_path);
    if (!program) fail(launch_failure, ENOENT);
    launch_detached(*program);
}

void run_logind_action(std::string_view action, const AgentActionSettings& settings) {
    // Only lock has its own message prefix; logoff, restart and shutdown report with
    // launch_failure.
    const char* prefix = action == "lock" ? "Could not lock the workstation: " : launch_failure;
    try {
        platform::LogindClient logind;
        if (action == "lock" || action == "logoff") {
            // The target session comes from the settings when given, otherwise it is this
            // process's own session.
            const std::string session =
                settings.session_id ? settings.session_id() : platform::own_session_id();
            if (action == "lock") {
                logind.lock_session(session);
            } else {
                logind.terminate_session(session);
            }
            return;
        }
        // The shutdown is scheduled at now plus shutdown_delay_us. Now comes from the settings
        // when given, otherwise from the system clock in microseconds since the epoch.
        std::uint64_t now_us = 0;
        if (settings.realtime_us) {
            now_us = settings.realtime_us();
        } else {
            now_us =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
        }
        // restart maps to reboot; shutdown, the only other action that reaches here, maps to
        // poweroff.
        logind.schedule_shutdown(action == "restart" ? "reboot" : "poweroff",
                                 now_us + shutdown_delay_us);
    } catch (const std::system_error& error) {
        fail(prefix, error.code().value());
    }
}

// The X connection of the session's display, closed however the action ends.
class DisplayConnection {
  public:
    explicit DisplayConnection(const std::string& display) {
        connection_ =
            platform::connect_x_display(display.empty() ? nullptr : display.c_str(), &screen_);
        // A connection object with an error is disconnected before throwing. Both failure cases
        // report ECONNREFUSED.
        if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) {
            if (connection_ != nullptr) xcb_disconnect(connection_);
            throw std::runtime_error("Could not bind to the interactive desktop: " +
                                     linux_error_text(ECONNREFUSED));
        }
    }
    ~DisplayConnection() { xcb_disconnect(connection_); }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    int screen() const { return screen_; }

  private:
    xcb_connection_t* connection_ = nullptr;
    int screen_ = 0;
};

class LinuxAgentActionRunner final : public AgentActionRunner {
  public:
    explicit LinuxAgentActionRunner(AgentActionSettings settings)
        : settings_(std::move(settings)) {}

    void run(const protocol::AgentControl& request) override {
        // uninstall takes its own path with the uninstall settings. Every other name, known or
        // not, goes to run_agent_quick_action.
        if (request.action == "uninstall") {
            request_agent_uninstall(settings_.uninstall);
        } else {
            run_agent_quick_action(request.action, settings_);
        }
    }

  private:
    AgentActionSettings settings_;
};

}  // namespace

std::string linux_error_text(int code) {
    return std::generic_category().message(code) + " (" + std::to_string(code) + ")";
}

std::string agent_failure_detail(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    // Checked after the replacement, so only a text with no characters gets the fallback; a text
    // made only of line breaks becomes spaces and is kept.
    if (text.empty()) return "Agent command failed without an error detail.";
    std::size_t cut = protocol::max_agent_control_detail_bytes;
    // Example: with a limit of 4 and the text "abc" followed by a two-byte character at bytes 3
    // and 4, text[4] is a continuation byte, so cut steps back to 3 and the result is "abc".
    if (text.size() > cut) {
        // Never split a character: step back over continuation bytes (10xxxxxx).
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
        text.resize(cut);
    }
    return text;
}

const std::vector<std::string>& task_manager_programs() {
    // Tried in this order; the first name found in any absolute PATH folder wins.
    static const std::vector<std::string> programs = {
        "gnome-system-monitor",
        "plasma-systemmonitor",
        "ksysguard",
        "xfce4-taskmanager",
        "mate-system-monitor",
        "lxtask",
        "qps",
    };
    return programs;
}

const std::vector<std::string>& settings_programs() {
    static const std::vector<std::string> programs = {
        "gnome-control-center", "systemsettings",    "systemsettings5", "xfce4-settings-manager",
        "mate-control-center",  "cinnamon-settings", "lxqt-config",
    };
    return programs;
}

std::optional<std::string> find_program_on_path(const std::vector<std::string>& names,
                                                std::string_view search_path) {
    // Names form the outer loop, so list order beats PATH order. For example, if
    // gnome-system-monitor is only in /usr/bin and ksysguard is in an earlier PATH folder,
    // gnome-system-monitor is still chosen.
    for (const std::string& name : names) {
        std::size_t begin = 0;
        // The <= lets a trailing colon yield a final empty entry; after the last entry begin
        // passes the size and the loop ends. An empty search path gives one empty entry and no
        // match.
        while (begin <= search_path.size()) {
            std::size_t end = search_path.find(':', begin);
            if (end == std::string_view::npos) end = search_path.size();
            const std::string_view folder = search_path.substr(begin, end - begin);
            begin = end + 1;
            // Only absolute folders: an empty or relative entry would run whatever the
            // current folder holds.
            if (folder.empty() || folder.front() != '/') continue;
            const std::string candidate = std::string(folder) + "/" + name;
            struct stat info {};
            // The candidate must be a regular file that this process may execute.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

void show_desktop(xcb_connection_t* connection, int screen_number) {
    const xcb_window_t root = screen_of(connection, screen_number)->root;
    const xcb_atom_t supported = intern(connection, "_NET_SUPPORTED");
    const xcb_atom_t showing = intern(connection, "_NET_SHOWING_DESKTOP");
    const auto atoms = root_property(connection, root, supported, XCB_ATOM_ATOM);
    // When the window manager does not list _NET_SHOWING_DESKTOP in _NET_SUPPORTED, this falls
    // back to pressing Super+D.
    if (std::find(atoms.begin(), atoms.end(), showing) == atoms.end()) {
        press_shortcut(connection, screen_number, {keysym_super_l, keysym_d});
        return;
    }
    const auto current = root_property(connection, root, showing, XCB_ATOM_CARDINAL);
    // An absent or zero value means the desktop is not being shown, so the message asks to show
    // it; any other value asks to leave that mode.
    const bool shown = !current.empty() && current.front() != 0;

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = root;
    message.type = showing;
    message.data.data32[0] = shown ? 0 : 1;
    // Sent to the root window with the substructure masks, as EWMH requires for client messages to
    // the window manager; the checked request turns an X error into EIO.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_send_event_checked(
                        connection, 0, root,
                        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                        reinterpret_cast<const char*>(&message)));
    if (error != nullptr) {
        std::free(error);
        fail(shortcut_failure, EIO);
    }
}

void press_shortcut(xcb_connection_t* connection, int screen_number,
                    const std::vector<std::uint32_t>& keysyms) {
    const xcb_window_t root = screen_of(connection, screen_number)->root;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    // Needs the XTEST extension on the server, otherwise fails with ENOSYS.
    if (xtest == nullptr || xtest->present == 0) fail(shortcut_failure, ENOSYS);

    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
    if (symbols == nullptr) fail(shortcut_failure, ENOMEM);
    std::vector<xcb_keycode_t> codes;
    for (const std::uint32_t keysym : keysyms) {
        xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, keysym);
        // Uses the first keycode bound to each keysym. A keysym without one is skipped here and
        // then caught by the count check below (EINVAL).
        if (found != nullptr && found[0] != XCB_NO_SYMBOL) codes.push_back(found[0]);
        std::free(found);
    }
    xcb_key_symbols_free(symbols);
    if (codes.size() != keysyms.size()) fail(shortcut_failure, EINVAL);

    // Every key down in order, then every key up in reverse order.
    std::vector<xcb_void_cookie_t> cookies;
    for (const xcb_keycode_t code : codes) {
        cookies.push_back(xcb_test_fake_input_checked(connection, XCB_KEY_PRESS, code,
                                                      XCB_CURRENT_TIME, root, 0, 0, 0));
    }
    // Example: Super+D sends press Super, press D, release D, release Super.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        cookies.push_back(xcb_test_fake_input_checked(connection, XCB_KEY_RELEASE, *code,
                                                      XCB_CURRENT_TIME, root, 0, 0, 0));
    }
    bool failed = false;
    // Every cookie is checked, and each error freed, before a single EIO is reported for any
    // failure.
    for (const xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            std::free(error);
            failed = true;
        }
    }
    if (failed) fail(shortcut_failure, EIO);
}

void run_agent_quick_action(std::string_view action, const AgentActionSettings& settings) {
    if (action == "show-desktop" || action == "task-view") {
        // Only the display actions open an X connection, and it is closed when this block ends.
        const DisplayConnection display(settings.display);
        if (action == "show-desktop") {
            show_desktop(display.get(), display.screen());
        } else {
            press_shortcut(display.get(), display.screen(), {keysym_super_l});
        }
    } else if (action == "task-manager") {
        launch_first_of(task_manager_programs(), settings);
    } else if (action == "open-settings") {
        launch_first_of(settings_programs(), settings);
    } else if (action == "lock" || action == "logoff" || action == "restart" ||
               action == "shutdown") {
        run_logind_action(action, settings);
    } else {
        // Unknown names end here with invalid_argument rather than runtime_error.
        throw std::invalid_argument("Unsupported Agent quick action.");
    }
}

std::unique_ptr<AgentActionRunner> make_agent_action_runner(AgentActionSettings settings) {
    return std::make_unique<LinuxAgentActionRunner>(std::move(settings));
}

}  // namespace brenmarlow::client
