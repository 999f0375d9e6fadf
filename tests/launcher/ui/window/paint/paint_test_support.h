#pragma once
// Pictures of the painters checked by colours at known points: fonts differ between machines,
// so no test compares whole images.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <cstdlib>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/paint_rules.h"

namespace brenmarlow::launcher::testing {

inline RgbColor pixel(const QImage& image, int x, int y) {
    const QColor c = image.pixelColor(x, y);
    return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
            static_cast<std::uint8_t>(c.blue())};
}

inline bool near(RgbColor a, RgbColor b, int tolerance) {
    return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.blue - b.blue) <= tolerance;
}

// Pixels of `rect` within `tolerance` of `color` per channel.
inline int count_near(const QImage& image, const LayoutRect& rect, RgbColor color,
                      int tolerance = 24) {
    int count = 0;
    for (int y = std::max(0, rect.y); y < std::min(image.height(), rect.bottom()); ++y) {
        for (int x = std::max(0, rect.x); x < std::min(image.width(), rect.right()); ++x) {
            count += near(pixel(image, x, y), color, tolerance) ? 1 : 0;
        }
    }
    return count;
}

inline QImage blank_image(int width, int height, QColor fill = QColor(255, 0, 255)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(fill);
    return image;
}

// A window record with a client area and no controls.
struct PaintedWindow {
    explicit PaintedWindow(BuildFlavor flavor, int width = 1280, int height = 800) {
        port.client = LayoutRect{0, 0, width, height};
        window.port = &port;
        window.context.flavor = flavor;
    }
    FakeWindowPort port;
    LauncherWindow window;
};

}  // namespace brenmarlow::launcher::testing
