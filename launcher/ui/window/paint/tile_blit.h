#pragma once
// The screen wall's hot path: a tile's latest decoded picture drawn into its box, aspect kept and
// centred, with the host cursor on top. The pixels are wrapped, not copied. GUI thread.

#include <QImage>
#include <optional>

#include "launcher/layout_rect.h"
#include "launcher/wall/wall_tile_session.h"

class QPainter;

namespace brenmarlow::launcher {

// The view's decoded pixels as an image that shares the view's buffer (the view must outlive
// it); empty when there is no picture or the buffer is smaller than its size says.
std::optional<QImage> tile_frame_image(const ScreenWallTileView& view);

// Draws the picture into `tile` less its 1-pixel border: pixel for pixel when the decoded size
// matches the fitted box or falls short of it by the decoder's rounding (one pixel at most),
// else smoothly scaled. False when nothing was drawn.
bool blit_tile_frame(QPainter& painter, const LayoutRect& tile, const ScreenWallTileView& view);

// The host cursor as an arrow in its box scaled from picture pixels into `destination`.
void draw_host_cursor(QPainter& painter, const LayoutRect& destination, std::int32_t picture_width,
                      std::int32_t picture_height, const TileCursorShape& cursor);

}  // namespace brenmarlow::launcher
