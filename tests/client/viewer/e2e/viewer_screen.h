/*
 * Helpers that read a private X display for the viewer tests: the colour of one root-window pixel,
 * a tolerant colour comparison, and a window's position and size found by its name through
 * xdotool. Each call opens and closes its own connection or xdotool process, so it can be repeated
 * in polling loops.
 */
#pragma once
// Reading a private X display for the viewer's end-to-end tests: one pixel of the root window,
// and the geometry of a window found by its name (xdotool).

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/program_process.h"

namespace brenmarlow::client {

// Channels are ints, so the differences in close_to can go negative before abs.
struct Rgb {
    int r = 0, g = 0, b = 0;
};

// Returns nothing when the display cannot be reached or the 1x1 image reply is missing or shorter
// than 4 bytes. Otherwise the bytes are read with blue first.
inline std::optional<Rgb> pixel_at(const std::string& display, int x, int y) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0U),
        nullptr);
    std::optional<Rgb> result;
    if (reply != nullptr && xcb_get_image_data_length(reply) >= 4) {
        const std::uint8_t* data = xcb_get_image_data(reply);
        result = Rgb{data[2], data[1], data[0]};
    }
    free(reply);
    xcb_disconnect(connection);
    return result;
}

// Each channel must be within 47. For example, (200, 60, 10) matches red (230, 30, 30), since the
// differences are 30, 30 and 20.
inline bool close_to(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) < 48 && std::abs(a.g - b.g) < 48 && std::abs(a.b - b.b) < 48;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Takes the first window xdotool finds by name, then parses the KEY=value lines of
// getwindowgeometry --shell. Keys other than X, Y, WIDTH and HEIGHT are ignored, and atoi turns a
// non-number into 0.
inline std::optional<Geometry> window_geometry(const std::string& display,
                                               const std::string& name) {
    test_support::ProgramProcess search("/usr/bin/xdotool", {"search", "--name", name},
                                        {"DISPLAY=" + display});
    search.wait_exit();
    const std::string id = search.out().substr(0, search.out().find('\n'));
    if (id.empty()) {
        return std::nullopt;
    }
    test_support::ProgramProcess geometry("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id},
                                          {"DISPLAY=" + display});
    geometry.wait_exit();
    Geometry result;
    std::istringstream lines(geometry.out());
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") result.x = value;
        if (key == "Y") result.y = value;
        if (key == "WIDTH") result.width = value;
        if (key == "HEIGHT") result.height = value;
    }
    // No window, or a size that is missing or not positive, gives nothing, so callers can simply
    // retry.
    if (result.width <= 0 || result.height <= 0) {
        return std::nullopt;
    }
    return result;
}

}  // namespace brenmarlow::client
