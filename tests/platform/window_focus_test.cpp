/*
 * Checks focus_process_window against a private Xvfb server. Two /bin/sleep children are started
 * through a ProcessJob, and the test maps a window tagged with one child's pid through its own XCB
 * connection. It then expects that window to get input focus and be resized, the other child to
 * have no window, the unmapped window to be ignored, and an unreachable display to be refused.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process_job.h"
#include "platform/window_focus_xcb.h"
#include "tests/support/xvfb.h"

namespace brenmarlow::platform {
namespace {

using namespace std::chrono_literals;

// Passing 0 for only_if_exists creates the atom if the server lacks it. A failed request leaves
// reply null and gives XCB_ATOM_NONE, and free on null does nothing.
xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// One round trip: every request before it has been handled.
void sync(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// A mapped top-level window that says it belongs to `pid`.
xcb_window_t map_window_of(xcb_connection_t* connection, pid_t pid) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const auto value = static_cast<std::uint32_t>(pid);
    // The pid is stored as a single 32-bit CARDINAL item under _NET_WM_PID.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                        intern(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_map_window(connection, window);
    sync(connection);
    return window;
}

TEST(WindowFocus, WindowOfTheProcessIsRaisedAndAWindowlessOneHasNone) {
    test_support::Xvfb xvfb;
    ProcessJob job;
    ChildStart sleeper;
    sleeper.executable = "/bin/sleep";
    sleeper.arguments = {"30"};
    OwnedChild with_window = job.start(sleeper);
    OwnedChild windowless = job.start(sleeper);

    xcb_connection_t* connection = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    const xcb_window_t window = map_window_of(connection, with_window.pid());

    EXPECT_EQ(focus_process_window(with_window.pid(), xvfb.display().c_str()),
              WindowFocusResult::focused);
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->focus, window);
    std::free(focus);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    ASSERT_NE(geometry, nullptr);
    // The window was created 100 pixels wide, so this width shows focus_process_window also
    // resized it.
    EXPECT_EQ(geometry->width, 640);  // the whole screen
    std::free(geometry);

    EXPECT_EQ(focus_process_window(windowless.pid(), xvfb.display().c_str()),
              WindowFocusResult::no_window);
    xcb_unmap_window(connection, window);
    // Without this round trip the unmap might still be queued when focus_process_window queries
    // the server.
    sync(connection);
    EXPECT_EQ(focus_process_window(with_window.pid(), xvfb.display().c_str()),
              WindowFocusResult::no_window)
        << "an unmapped window counts as visible";
    xcb_disconnect(connection);

    // A display name that cannot be opened, with a zero duration, must come back as refused rather
    // than no_window.
    EXPECT_EQ(focus_process_window(with_window.pid(), "no-such-display", 0ms),
              WindowFocusResult::refused);
}

}  // namespace
}  // namespace brenmarlow::platform
