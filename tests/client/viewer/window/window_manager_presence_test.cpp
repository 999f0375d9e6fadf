// The window manager check against a bare X server, with the check windows an EWMH window
// manager keeps, and with what one leaves behind when it is gone; a fullscreen viewer on a bare X
// server fills the screen.

#include "platform/qt/window_manager_presence.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/viewer/window/viewer_window.h"
#include "tests/client/capture/xvfb_display.h"

namespace brenmarlow::client {
namespace {

class WindowManagerCheck : public ::testing::Test {
  protected:
    WindowManagerCheck()
        : connection_(xcb_connect(display_.name().c_str(), nullptr), xcb_disconnect),
          root_(xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root) {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection_.get(),
                                  xcb_intern_atom(connection_.get(), 0, sizeof name - 1, name),
                                  nullptr),
            std::free);
        check_ = reply->atom;
    }

    xcb_window_t new_window() {
        const xcb_window_t window = xcb_generate_id(connection_.get());
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        return window;
    }
    void name_check_window(xcb_window_t on, xcb_window_t named) {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, on, check_, XCB_ATOM_WINDOW,
                            32, 1, &named);
        xcb_flush(connection_.get());
    }
    // A second client's view, as the console would have it.
    bool seen_running() {
        xcb_connection_t* other = xcb_connect(display_.name().c_str(), nullptr);
        const bool running = x11_window_manager_running(other);
        xcb_disconnect(other);
        return running;
    }

    testing::XvfbDisplay display_{640, 480};
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_;
    xcb_atom_t check_ = XCB_ATOM_NONE;
};

TEST_F(WindowManagerCheck, OnlyALiveSelfNamingCheckWindowCounts) {
    EXPECT_FALSE(seen_running()) << "a bare X server";
    EXPECT_FALSE(x11_window_manager_running(nullptr));

    const xcb_window_t check = new_window();
    name_check_window(root_, check);
    EXPECT_FALSE(seen_running()) << "the check window does not name itself";

    name_check_window(check, check);
    EXPECT_TRUE(seen_running()) << "a running window manager";

    xcb_destroy_window(connection_.get(), check);
    xcb_flush(connection_.get());
    EXPECT_FALSE(seen_running()) << "the root names a window that is gone";
}

// The window's size once Qt has applied what the show asked for (geometry changes on xcb arrive
// as events; the wait ends as soon as the size settles, not at the deadline).
QSize settled_size(QWidget& widget, QSize wanted) {
    QElapsedTimer timer;
    timer.start();
    while (widget.size() != wanted && timer.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return widget.size();
}

// Qt on the test's own X server, kept off any session bus (libdbus keeps what a failed bus
// start allocated, which the leak check would report).
class ViewerOnBareXServer : public ::testing::Test {
  protected:
    ViewerOnBareXServer() {
        set("DISPLAY", display_.name());
        set("QT_QPA_PLATFORM", "xcb");
        set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
    ~ViewerOnBareXServer() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::shared_ptr<ViewerWindow> open(bool fullscreen) {
        ViewerWindowOptions options;
        options.client_width = 400;
        options.client_height = 300;
        options.fullscreen = fullscreen;
        return ViewerWindow::create(std::move(options));
    }

    testing::XvfbDisplay display_{640, 480};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ViewerOnBareXServer, FullscreenFillsTheScreenAndANormalWindowKeepsItsSize) {
    {
        const auto window = open(true);
        ASSERT_TRUE(window);
        EXPECT_EQ(settled_size(*window->widget_for_tests(), QSize(640, 480)), QSize(640, 480));
    }
    const auto window = open(false);
    ASSERT_TRUE(window);
    QApplication::processEvents();
    EXPECT_EQ(window->widget_for_tests()->size(), QSize(400, 300));
}

}  // namespace
}  // namespace brenmarlow::client
