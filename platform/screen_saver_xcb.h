#pragma once
// The X screen saver (and with it DPMS) suspended through MIT-SCREEN-SAVER Suspend on an X
// connection of our own. The X server ends the suspension when that connection closes, so
// nothing outlives the holder, however it ends.
//
// Threading: one owner thread.

#include <string>

struct xcb_connection_t;

namespace brenmarlow::platform {

class ScreenSaverSuspension {
  public:
    // `display` empty: $DISPLAY. Failures leave the object not holding, with an errno:
    // ECONNREFUSED when the display cannot be opened, ENOTSUP without the extension, EIO when
    // the server refuses the request.
    explicit ScreenSaverSuspension(const std::string& display);
    ~ScreenSaverSuspension();
    ScreenSaverSuspension(const ScreenSaverSuspension&) = delete;
    ScreenSaverSuspension& operator=(const ScreenSaverSuspension&) = delete;

    bool holding() const { return error_ == 0; }
    int error() const { return error_; }

  private:
    xcb_connection_t* connection_ = nullptr;
    int error_ = 0;
};

}  // namespace brenmarlow::platform
