/*
 * Serialises xcb_connect behind one process-wide mutex, and builds on it a reachability probe for
 * Qt and a message that names $DISPLAY when no display opens.
 */
#include "platform/x_display.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace brenmarlow::platform {

xcb_connection_t* connect_x_display(const char* display_name, int* screen_number) {
    static std::mutex connect_mutex;
    const std::lock_guard lock(connect_mutex);
    return xcb_connect(display_name, screen_number);
}

bool qt_display_reachable() {
    const char* qt_platform = std::getenv("QT_QPA_PLATFORM");
    if (qt_platform != nullptr && *qt_platform != 0 &&
        std::string_view(qt_platform).rfind("xcb", 0) != 0) {
        return true;
    }
    xcb_connection_t* connection = connect_x_display(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    // xcb_connect returns an error connection rather than null on failure, so it is disconnected
    // either way.
    xcb_disconnect(connection);
    return reachable;
}

std::string display_unavailable_text() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) {
        return "no display could be opened (DISPLAY is not set)";
    }
    return "no display could be opened (DISPLAY=" + std::string(display) + ")";
}

}  // namespace brenmarlow::platform
