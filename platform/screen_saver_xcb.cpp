/*
 * Holds the X screen saver off for the object's lifetime. The constructor opens a private X
 * connection, checks that MIT-SCREEN-SAVER is present at version 1.1 or later, then sends a
 * checked Suspend. Each failing step stores an errno in `error_` and returns early; the destructor
 * disconnects in every case.
 */
#include "platform/screen_saver_xcb.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>

#include "platform/x_display.h"

namespace brenmarlow::platform {

ScreenSaverSuspension::ScreenSaverSuspension(const std::string& display) {
    // An empty display string becomes null, which stands for $DISPLAY.
    connection_ = platform::connect_x_display(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
        error_ = ECONNREFUSED;
        return;
    }
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection_, &xcb_screensaver_id);
    // An extension the server lacks gives ENOTSUP.
    if (extension == nullptr || extension->present == 0) {
        error_ = ENOTSUP;
        return;
    }
    // Suspend exists from version 1.1 on; asking for the version also announces ours.
    xcb_screensaver_query_version_reply_t* version = xcb_screensaver_query_version_reply(
        connection_, xcb_screensaver_query_version(connection_, 1, 1), nullptr);
    // A server at 1.0 yields false; 1.1 or 2.0 yields true. A null reply also counts as lacking
    // Suspend.
    const bool has_suspend =
        version != nullptr &&
        (version->server_major_version > 1 ||
         (version->server_major_version == 1 && version->server_minor_version >= 1));
    // xcb allocates replies with malloc; freeing a null reply is harmless.
    std::free(version);
    if (!has_suspend) {
        error_ = ENOTSUP;
        return;
    }
    // The checked request with xcb_request_check waits for the server's answer, so a refusal shows
    // up here as EIO.
    xcb_generic_error_t* failure =
        xcb_request_check(connection_, xcb_screensaver_suspend_checked(connection_, 1));
    if (failure != nullptr) {
        std::free(failure);
        error_ = EIO;
    }
}

ScreenSaverSuspension::~ScreenSaverSuspension() {
    // Closing the connection ends the suspension.
    xcb_disconnect(connection_);
}

}  // namespace brenmarlow::platform
