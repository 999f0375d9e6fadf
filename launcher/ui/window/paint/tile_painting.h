#pragma once
// One screen-wall tile: card, picture or state text, file progress, badge, title bar, selection
// box, menu button and the emphasis border. GUI thread.

#include <cstdint>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/tile_summary.h"
#include "launcher/ui/window/paint/paint_primitives.h"

class QPainter;

namespace brenmarlow::launcher {

// Lays the tile out (storing its hit rectangles) and paints it with the slot's summary. The live
// tile learns its picture box, so its decoder scales to what is shown.
void paint_screen_wall_tile(QPainter& painter, LauncherWindow& window, const LayoutRect& cell,
                            std::int32_t slot, const ScreenWallTileSummary& summary,
                            const PaintFonts& fonts);

}  // namespace brenmarlow::launcher
