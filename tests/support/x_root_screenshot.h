#pragma once
// A picture of an X display's whole root window (xcb GetImage, 24-bit TrueColor screens), as a
// QImage in Format_RGB32. Throws std::runtime_error when the display cannot be reached or the
// screen is not a 24/32-bit one. Any thread; one connection per call.

#include <QImage>
#include <string>

namespace brenmarlow::test_support {

QImage grab_x_root_window(const std::string& display);

}  // namespace brenmarlow::test_support
