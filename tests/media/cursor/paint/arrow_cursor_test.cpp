// The host cursor's arrow stays inside the box it is given and is drawn to the box's scale.

#include "media/cursor/paint/arrow_cursor.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRect>
#include <QRectF>
#include <cstdlib>

namespace brenmarlow::client {
namespace {

constexpr QRgb background = qRgb(255, 0, 255);

struct Extent {
    int changed = 0;
    int white = 0;
    QRect bounds;
};

Extent drawn_extent(const QImage& image) {
    Extent extent;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (pixel == background) {
                continue;
            }
            ++extent.changed;
            extent.white += pixel == qRgb(255, 255, 255) ? 1 : 0;
            extent.bounds |= QRect(x, y, 1, 1);
        }
    }
    return extent;
}

TEST(ArrowCursor, FillsItsBoxFromTheTipAndNothingOutside) {
    struct Case {
        QRectF box;
    };
    const Case cases[] = {{QRectF(10, 20, 16, 16)}, {QRectF(3, 5, 32, 48)}, {QRectF(40, 2, 8, 12)}};
    for (const Case& item : cases) {
        QImage image(100, 80, QImage::Format_RGB32);
        image.fill(background);
        QPainter painter(&image);
        draw_arrow_cursor(painter, item.box);
        painter.end();
        const Extent extent = drawn_extent(image);
        const QRect box = item.box.toRect();
        SCOPED_TRACE(testing::Message()
                     << box.x() << "," << box.y() << " " << box.width() << "x" << box.height());
        // The one-pixel outline may spill half a pixel, antialiased, past the box.
        EXPECT_TRUE(box.adjusted(-1, -1, 1, 1).contains(extent.bounds));
        // The tip is the top-left corner; the arrow reaches the box's bottom and most of its width.
        EXPECT_LE(std::abs(extent.bounds.left() - box.left()), 1);
        EXPECT_LE(std::abs(extent.bounds.top() - box.top()), 1);
        EXPECT_GE(extent.bounds.bottom(), box.bottom() - 1);
        EXPECT_GE(extent.bounds.width(), box.width() * 6 / 10);
        EXPECT_GT(extent.white, 0);
    }
}

}  // namespace
}  // namespace brenmarlow::client
