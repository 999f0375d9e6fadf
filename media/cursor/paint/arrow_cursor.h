#pragma once
// The arrow that stands for a host's cursor. GUI thread only (or any thread painting its own
// QImage).

class QPainter;
class QRectF;

namespace brenmarlow::client {

// Draws a white arrow with a black outline whose tip is the box's top-left corner and which
// fills the box's height; the caller has already scaled the box to the host cursor's size.
void draw_arrow_cursor(QPainter& painter, const QRectF& box);

}  // namespace brenmarlow::client
