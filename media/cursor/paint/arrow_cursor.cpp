#include "media/cursor/paint/arrow_cursor.h"

#include <QPainter>
#include <QPolygonF>
#include <QRectF>

namespace brenmarlow::client {

void draw_arrow_cursor(QPainter& painter, const QRectF& box) {
    const double x = box.left();
    const double y = box.top();
    const double w = box.width();
    const double h = box.height();
    // The classic arrow outline in a unit box, scaled to the host cursor's size.
    const QPolygonF arrow({QPointF(x, y), QPointF(x, y + h * 0.85),
                           QPointF(x + w * 0.25, y + h * 0.65), QPointF(x + w * 0.45, y + h),
                           QPointF(x + w * 0.6, y + h * 0.93), QPointF(x + w * 0.42, y + h * 0.6),
                           QPointF(x + w * 0.7, y + h * 0.6)});
    // Saving and restoring keeps the caller's pen, brush and render hints unchanged after the
    // arrow is drawn.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::white);
    painter.drawPolygon(arrow);
    painter.restore();
}

}  // namespace brenmarlow::client
