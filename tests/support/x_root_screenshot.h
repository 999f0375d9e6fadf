#pragma once
// A picture of an X display's whole root window (xcb GetImage, 24-bit TrueColor screens), as a
// QImage in Format_RGB32. Throws std::runtime_error when the display cannot be reached or the
// screen is not a 24/32-bit one. Any thread; one connection per call.

#include <QImage>
#include <string>

namespace brenmarlow::test_support {

QImage grab_x_root_window(const std::string& display);

struct MeanColour {
    int r = 0, g = 0, b = 0;
};
// The mean colour of the 5 x 5 pixels around `x`, `y` of a grab (those inside it); -1000 in each
// channel when none is.
MeanColour mean_colour_around(const QImage& image, int x, int y);

}  // namespace brenmarlow::test_support
