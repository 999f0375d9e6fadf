#pragma once
// The whole client area of the launcher window: the wall page and the connection settings panel
// in the control build, the home page in the sharing build. The canvas widget calls
// `paint_launcher_canvas` from its paintEvent; Qt's backing store is the back buffer. GUI thread.

#include <QRegion>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window/paint/paint_primitives.h"

class QPainter;

namespace brenmarlow::launcher {

// Paints what `clip` covers (the paint event's region). While it paints, `paint_clip` holds the
// region's bounding box within the client area (the whole client area when the region misses
// it), so painters skip what lies outside; both clip members are restored afterwards. An empty
// client area paints nothing.
void paint_launcher_canvas(QPainter& painter, LauncherWindow& window, const QRegion& clip);

// The page of the build flavor, without any clip handling.
void paint_launcher_window(QPainter& painter, LauncherWindow& window, const PaintFonts& fonts);
void paint_connection_settings_panel(QPainter& painter, const LauncherWindow& window,
                                     const PaintFonts& fonts);
void paint_sharing_header(QPainter& painter, const LauncherWindow& window, const PaintFonts& fonts);
void paint_home_step_card(QPainter& painter, const LauncherWindow& window, std::int32_t step,
                          const PaintFonts& fonts);

}  // namespace brenmarlow::launcher
