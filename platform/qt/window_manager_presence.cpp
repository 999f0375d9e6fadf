/*
 * Tells whether an EWMH window manager runs on an X11 display, and shows a top-level widget
 * maximized even when none does. atom_named and check_window_of each wrap one xcb round trip;
 * x11_window_manager_running follows the root window's check property to a window and requires
 * that window to name itself.
 */
#include "platform/qt/window_manager_presence.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace brenmarlow::client {
namespace {

using Reply = std::unique_ptr<void, decltype(&std::free)>;

std::optional<xcb_atom_t> atom_named(xcb_connection_t* connection, const char* name) {
    // only_if_exists is 1, so a name no client has interned gives XCB_ATOM_NONE instead of being
    // created. xcb replies are malloc'd, hence free.
    const Reply reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr),
        std::free);
    const auto* atom = static_cast<const xcb_intern_atom_reply_t*>(reply.get());
    if (atom == nullptr || atom->atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    return atom->atom;
}

// The window a window's check property names; nothing when it is missing or the window is gone.
std::optional<xcb_window_t> check_window_of(xcb_connection_t* connection, xcb_window_t window,
                                            xcb_atom_t check) {
    xcb_generic_error_t* error = nullptr;
    // One 32-bit unit from offset 0; an error is freed and shows only as a null reply.
    const Reply reply(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, check, XCB_ATOM_WINDOW, 0, 1),
            &error),
        std::free);
    std::free(error);
    const auto* property = static_cast<xcb_get_property_reply_t*>(reply.get());
    // A window id needs type WINDOW, format 32 and at least 4 bytes; anything else counts as
    // missing.
    if (property == nullptr || property->type != XCB_ATOM_WINDOW || property->format != 32 ||
        xcb_get_property_value_length(property) < 4) {
        return std::nullopt;
    }
    xcb_window_t named = XCB_WINDOW_NONE;
    std::memcpy(&named, xcb_get_property_value(property), sizeof named);
    return named;
}

}  // namespace

bool x11_window_manager_running(xcb_connection_t* connection) {
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        return false;
    }
    const std::optional<xcb_atom_t> check = atom_named(connection, "_NET_SUPPORTING_WM_CHECK");
    if (!check) {
        return false;  // no client ever named it: no EWMH window manager has run here
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const std::optional<xcb_window_t> named = check_window_of(connection, root, *check);
    if (!named || *named == XCB_WINDOW_NONE) {
        return false;
    }
    // An exited window manager can leave the root's property naming a gone window; only a window
    // that names itself counts.
    const std::optional<xcb_window_t> itself = check_window_of(connection, *named, *check);
    return itself && *itself == *named;
}

void show_maximized_on_screen(QWidget& top) {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // showMaximized leaves maximizing to the window manager, so on X11 without one the widget gets
    // the screen's available area itself, falling back to the primary screen.
    if (x11 != nullptr && !x11_window_manager_running(x11->connection())) {
        const QScreen* screen =
            top.screen() != nullptr ? top.screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            top.setGeometry(screen->availableGeometry());
        }
    }
    top.showMaximized();
}

}  // namespace brenmarlow::client
