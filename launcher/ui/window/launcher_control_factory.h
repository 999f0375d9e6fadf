#pragma once
// The one place where the launcher's buttons, combo boxes and popup menus are made, and the one
// painter of the canvas, so owner-drawn classes and the painting code plug in here alone. Until a
// painter is set the canvas paints its page background only. UI thread.

#include <functional>

#include "launcher/ui/window_port.h"

class QAbstractButton;
class QComboBox;
class QMenu;
class QPainter;
class QRegion;
class QWidget;

namespace brenmarlow::launcher {

struct LauncherWindow;

struct LauncherControlFactory {
    std::function<QAbstractButton*(QWidget* parent, ControlId id)> make_button;
    std::function<QComboBox*(QWidget* parent, ControlId id)> make_combo;
    std::function<QMenu*(QWidget* parent)> make_menu;
};

// Flat Qt controls without owner drawing.
LauncherControlFactory plain_launcher_control_factory();
// The factory in use; plain Qt controls until another one is set.
const LauncherControlFactory& launcher_control_factory();
void set_launcher_control_factory(LauncherControlFactory factory);

using LauncherCanvasPainter =
    std::function<void(QPainter& painter, LauncherWindow& window, const QRegion& clip)>;
const LauncherCanvasPainter& launcher_canvas_painter();
void set_launcher_canvas_painter(LauncherCanvasPainter painter);

}  // namespace brenmarlow::launcher
