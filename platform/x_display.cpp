#include "platform/x_display.h"

#include <mutex>

namespace brenmarlow::platform {

xcb_connection_t* connect_x_display(const char* display_name, int* screen_number) {
    static std::mutex connect_mutex;
    const std::lock_guard lock(connect_mutex);
    return xcb_connect(display_name, screen_number);
}

}  // namespace brenmarlow::platform
