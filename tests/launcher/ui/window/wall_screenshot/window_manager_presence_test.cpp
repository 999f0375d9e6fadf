// The window manager check against a bare X server, with the check windows an EWMH window
// manager keeps, and with what one leaves behind when it is gone.

#include "launcher/ui/window/window_manager_presence.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/client/capture/xvfb_display.h"

namespace brenmarlow::launcher {
namespace {

// Starts its own 640 x 480 Xvfb for each test. display_ is declared before connection_, so the
// server already exists when the constructor connects to it. Moving that member lower would make
// the connection run before the display.
class WindowManagerCheck : public ::testing::Test {
  protected:
    WindowManagerCheck()
        : connection_(xcb_connect(display_.name().c_str(), nullptr), xcb_disconnect),
          root_(xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root) {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        // xcb replies are malloc'd, so std::free releases the reply when the constructor ends.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection_.get(),
                                  xcb_intern_atom(connection_.get(), 0, sizeof name - 1, name),
                                  nullptr),
            std::free);
        check_ = reply->atom;
    }

    xcb_window_t new_window() {
        const xcb_window_t window = xcb_generate_id(connection_.get());
        // A 1 x 1 InputOnly window that is never mapped: the check only needs a live window id a
        // property can name.
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        return window;
    }
    // Writes one 32-bit WINDOW value to the check atom on `on`. The flush makes it visible to
    // other connections before they ask.
    void name_check_window(xcb_window_t on, xcb_window_t named) {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, on, check_, XCB_ATOM_WINDOW,
                            32, 1, &named);
        xcb_flush(connection_.get());
    }
    // A second client's view, as the console would have it.
    bool seen_running() {
        // A fresh connection sees only what the fixture has already flushed to the server.
        xcb_connection_t* other = xcb_connect(display_.name().c_str(), nullptr);
        const bool running = x11_window_manager_running(other);
        xcb_disconnect(other);
        return running;
    }

    client::testing::XvfbDisplay display_{640, 480};
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_;
    xcb_atom_t check_ = XCB_ATOM_NONE;
};

// Only a check window that names itself counts. A root naming a window without that property
// fails, and so does a name left behind after the window is destroyed.
TEST_F(WindowManagerCheck, OnlyALiveSelfNamingCheckWindowCounts) {
    EXPECT_FALSE(seen_running()) << "a bare X server";
    EXPECT_FALSE(x11_window_manager_running(nullptr));

    const xcb_window_t check = new_window();
    name_check_window(root_, check);
    EXPECT_FALSE(seen_running()) << "the check window does not name itself";

    name_check_window(check, check);
    EXPECT_TRUE(seen_running()) << "a running window manager";

    // The destroy has to be flushed first, or the second client would still find the window alive.
    xcb_destroy_window(connection_.get(), check);
    xcb_flush(connection_.get());
    EXPECT_FALSE(seen_running()) << "the root names a window that is gone";
}

}  // namespace
}  // namespace brenmarlow::launcher
