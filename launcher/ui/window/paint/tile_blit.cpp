#include "launcher/ui/window/paint/tile_blit.h"

#include <QPainter>
#include <QRectF>

#include "media/cursor/paint/arrow_cursor.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/window/paint/paint_primitives.h"

namespace brenmarlow::launcher {

std::optional<QImage> tile_frame_image(const ScreenWallTileView& view) {
    if (!view.has_frame || !view.frame_pixels || view.frame_pixels->empty() ||
        view.display_width == 0 || view.display_height == 0 || view.display_width > 0x7fff ||
        view.display_height > 0x7fff) {
        return std::nullopt;
    }
    const std::uint64_t needed =
        static_cast<std::uint64_t>(view.display_width) * view.display_height * 4;
    if (view.frame_pixels->size() < needed) {
        return std::nullopt;
    }
    // The const constructor keeps the image read-only: Qt never detaches into a copy of it.
    const auto width = static_cast<int>(view.display_width);
    return QImage(static_cast<const uchar*>(view.frame_pixels->data()), width,
                  static_cast<int>(view.display_height), static_cast<qsizetype>(width) * 4,
                  QImage::Format_RGB32);
}

bool blit_tile_frame(QPainter& painter, const LayoutRect& tile, const ScreenWallTileView& view) {
    const std::optional<QImage> image = tile_frame_image(view);
    if (!image || view.frame_width == 0 || view.frame_height == 0) {
        return false;
    }
    const std::optional<LayoutRect> destination =
        tile_frame_destination(tile, static_cast<std::int32_t>(view.frame_width),
                               static_cast<std::int32_t>(view.frame_height));
    if (!destination) {
        return false;
    }
    // The decoder fits the picture to the box rounding down, the fit here rounds to nearest: a
    // picture one pixel short of the box is its decoded-at-box-size form, drawn as it is (a
    // 1-pixel rescale would only blur it and costs a smooth scale per tile per paint).
    const int short_width = destination->width - image->width();
    const int short_height = destination->height - image->height();
    if (short_width >= 0 && short_width <= 1 && short_height >= 0 && short_height <= 1) {
        painter.drawImage(QPoint(destination->x, destination->y), *image);
    } else {
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(to_qrect(*destination), *image);
        painter.restore();
    }
    if (view.cursor_shown) {
        draw_host_cursor(painter, *destination, static_cast<std::int32_t>(view.frame_width),
                         static_cast<std::int32_t>(view.frame_height), view.cursor);
    }
    return true;
}

void draw_host_cursor(QPainter& painter, const LayoutRect& destination, std::int32_t picture_width,
                      std::int32_t picture_height, const TileCursorShape& cursor) {
    const std::optional<LayoutRect> box =
        host_cursor_box(destination, picture_width, picture_height,
                        {cursor.visible, cursor.x, cursor.y, cursor.width, cursor.height});
    if (!box) {
        return;
    }
    client::draw_arrow_cursor(painter, QRectF(box->x, box->y, box->width, box->height));
}

}  // namespace brenmarlow::launcher
