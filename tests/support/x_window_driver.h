#pragma once
// Drives a program's top-level window on a test display as a user would: find it by its title,
// click in it, and ask it to close the way a window manager's close button does
// (WM_DELETE_WINDOW). Also the processes a test started, read from /proc.

#include <dirent.h>
#include <sys/types.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_stat.h"
#include "tests/support/program_process.h"

namespace brenmarlow::test_support {

// The output of `xdotool ARGUMENTS` on `display`.
inline std::string xdotool(const std::string& display, const std::vector<std::string>& arguments) {
    ProgramProcess run("/usr/bin/xdotool", arguments, {"DISPLAY=" + display});
    run.wait_exit();
    return run.out();
}

// Whether `window` is a child of the root: a top-level window, the one a close request is for
// (toolkits may give inner windows the same title).
inline bool is_top_level(const std::string& display, xcb_window_t window) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool top = false;
    if (xcb_connection_has_error(connection) == 0) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        top = tree != nullptr && tree->parent == tree->root;
        std::free(tree);
    }
    xcb_disconnect(connection);
    return top;
}

// The visible top-level window titled `title` (its decimal id), waiting up to `limit`; "" if
// none.
inline std::string wait_for_window(const std::string& display, const std::string& title,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::istringstream found(
            xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"}));
        for (std::string id; std::getline(found, id);) {
            if (!id.empty() && is_top_level(display, static_cast<xcb_window_t>(std::stoul(id)))) {
                return id;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

inline void click_in_window(const std::string& display, const std::string& window, int x, int y) {
    xdotool(display, {"mousemove", "--sync", "--window", window, std::to_string(x),
                      std::to_string(y), "click", "1"});
}

// Sends WM_DELETE_WINDOW to `window`; false when the display could not be reached.
inline bool request_window_close(const std::string& display, const std::string& window) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return false;
    }
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(std::stoul(window));
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    xcb_disconnect(connection);
    return true;
}

// Asks `window` to close until `program` ends, again each second it stays, as a user clicks
// again: a request sent just as the window appeared was seen lost, the window staying open with
// its program waiting in it. False when the program still runs after `limit`.
inline bool close_window_of(ProgramProcess& program, const std::string& display,
                            const std::string& window,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!request_window_close(display, window)) return program.has_ended();
        const auto again =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        while (std::chrono::steady_clock::now() < again) {
            if (program.has_ended()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return program.has_ended();
}

struct ProcessEntry {
    pid_t parent = 0;
    char state = '?';
    std::string name;  // the kernel's short command name
};

// Every process of this PID namespace, by pid.
inline std::map<pid_t, ProcessEntry> process_table() {
    std::map<pid_t, ProcessEntry> table;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return table;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const auto stat = platform::read_process_stat(pid);
        if (!stat) continue;  // gone meanwhile
        ProcessEntry process;
        process.name = stat->name;
        process.state = stat->state;
        process.parent = stat->parent;
        table[pid] = process;
    }
    ::closedir(proc);
    return table;
}

// The live (not zombie) descendants of `root`, by pid.
inline std::map<pid_t, ProcessEntry> live_descendants(pid_t root) {
    const std::map<pid_t, ProcessEntry> table = process_table();
    std::map<pid_t, ProcessEntry> found;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        const pid_t parent = queue.back();
        queue.pop_back();
        for (const auto& [pid, process] : table) {
            if (process.parent != parent || found.contains(pid)) continue;
            queue.push_back(pid);
            if (process.state != 'Z') found.emplace(pid, process);
        }
    }
    return found;
}

}  // namespace brenmarlow::test_support
