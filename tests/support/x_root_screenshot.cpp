/*
 * Captures the whole root window of an X display as a Format_RGB32 QImage, and averages the colour
 * of small pixel neighbourhoods in such a capture. grab_x_root_window opens its own xcb connection
 * for each call, and the unique_ptr deleter closes it on every return or throw. mean_colour_around
 * only reads the image it is given.
 */
#include "tests/support/x_root_screenshot.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace brenmarlow::test_support {

QImage grab_x_root_window(const std::string& display) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.c_str(), nullptr), xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) {
        throw std::runtime_error("cannot connect to X display " + display);
    }
    // Only the first screen of the setup is read.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    const std::uint16_t width = screen->width_in_pixels;
    const std::uint16_t height = screen->height_in_pixels;
    xcb_generic_error_t* error = nullptr;
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(connection.get(),
                            xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                          0, 0, width, height, ~0U),
                            &error),
        std::free);
    // The error, if any, is freed straight away. A failed request shows up as a null reply, which
    // the next check turns into a throw.
    std::free(error);
    if (!reply || reply->depth != 24) {
        throw std::runtime_error("cannot read the root window of " + display);
    }
    const int length = xcb_get_image_data_length(reply.get());
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    // Every one of the height rows must supply width*4 bytes; for example, 640x480 needs 1228800.
    if (length < 0 || static_cast<std::size_t>(length) < row_bytes * height) {
        throw std::runtime_error("the root window of " + display + " is not a 32-bit image");
    }
    // Z-pixmap rows of a 24-bit depth screen are 32-bit little-endian xRGB, as Format_RGB32.
    QImage image(width, height, QImage::Format_RGB32);
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    for (int y = 0; y < height; ++y) {
        // Each row is copied into scanLine(y), so the copy does not depend on QImage's row stride.
        std::memcpy(image.scanLine(y), data + row_bytes * static_cast<std::size_t>(y), row_bytes);
    }
    return image;
}

MeanColour mean_colour_around(const QImage& image, int x, int y) {
    MeanColour sum;
    int count = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            // Near an edge only the pixels inside the image count; a corner pixel averages a 3x3
            // block of 9.
            if (!image.valid(x + dx, y + dy)) continue;
            const QRgb pixel = image.pixel(x + dx, y + dy);
            sum.r += qRed(pixel);
            sum.g += qGreen(pixel);
            sum.b += qBlue(pixel);
            ++count;
        }
    }
    // -1000 lies outside 0..255, so a comparison with a real colour cannot mistake it for one.
    if (count == 0) return {-1000, -1000, -1000};
    return {sum.r / count, sum.g / count, sum.b / count};
}

}  // namespace brenmarlow::test_support
