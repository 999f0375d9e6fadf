#pragma once
// The control build's wall page: background, device sidebar (which rebuilds the group rows' hit
// records), the two toolbar bands, the group heading, the column count, the transfer strip, the
// tiles that need painting and the empty wall's hint. GUI thread.

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window/paint/paint_primitives.h"

class QPainter;

namespace brenmarlow::launcher {

void paint_screen_wall_page(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts);
void paint_device_sidebar(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts);
void paint_empty_screen_wall(QPainter& painter, const LauncherWindow& window,
                             const PaintFonts& fonts);
void paint_transfer_strip(QPainter& painter, const LauncherWindow& window, const PaintFonts& fonts);

}  // namespace brenmarlow::launcher
