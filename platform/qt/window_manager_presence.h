#pragma once
// Whether a window manager runs on the X display, and the maximised show that does not depend on
// one. On a bare X server (a kiosk session, Xvfb) nobody acts on the maximised state a window
// asks for, so the control console or a fullscreen viewer would stay at its restored size in a
// corner of the screen.
// UI thread (Qt); `x11_window_manager_running` on any thread with its own connection.

#include <xcb/xcb.h>

class QWidget;

namespace brenmarlow::client {

// True when the root window names a supporting window manager check window
// (_NET_SUPPORTING_WM_CHECK) that exists and names itself the same way, as a running EWMH window
// manager keeps it; a property left behind by one that has gone does not count.
bool x11_window_manager_running(xcb_connection_t* connection);

// Shows `top` maximised; on an X display without a window manager it also gives it the screen's
// available area, which is what the maximised state would have given.
void show_maximized_on_screen(QWidget& top);

}  // namespace brenmarlow::client
