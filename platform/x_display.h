#pragma once
// Opening an X connection from any thread. Safe from any thread.

#include <xcb/xcb.h>

#include <string>

namespace brenmarlow::platform {

// xcb_connect, one caller at a time: libXau looks up the authority file through a static
// buffer, so two threads connecting at once (capture, cursor, input, clipboard) race on it.
// `display_name` null means $DISPLAY. The caller owns the result and checks
// xcb_connection_has_error, as with xcb_connect.
xcb_connection_t* connect_x_display(const char* display_name, int* screen_number);

// Whether a Qt GUI can start: true for a non-X platform plugin ($QT_QPA_PLATFORM other than
// xcb), else whether $DISPLAY accepts a connection. Qt aborts the process when its X platform
// cannot reach the display, so windows ask this first and answer a plain "no".
bool qt_display_reachable();

// Why a window cannot open, for a program's one line: "no display could be opened
// (DISPLAY=:7)", or "(DISPLAY is not set)".
std::string display_unavailable_text();

}  // namespace brenmarlow::platform
