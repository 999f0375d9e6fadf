#pragma once
// Brings the window of another process to the front over EWMH: the mapped top-level window whose
// _NET_WM_PID is the process (from _NET_CLIENT_LIST, else the root's children), maximised and
// activated with a _NET_ACTIVE_WINDOW request. Without a window manager the window is raised and
// given the input focus directly. Any thread; one X connection per call.

#include <sys/types.h>

#include <chrono>

namespace brenmarlow::platform {

enum class WindowFocusResult : int {
    no_window = 0,  // a complete search found no visible window of the process
    focused = 1,    // the window is the active one
    refused = 2,    // found but not made active, or no display answered
};

// `display_name` null means $DISPLAY. `settle` bounds the wait for a window manager to act.
WindowFocusResult focus_process_window(
    pid_t pid, const char* display_name = nullptr,
    std::chrono::milliseconds settle = std::chrono::milliseconds(500));

}  // namespace brenmarlow::platform
