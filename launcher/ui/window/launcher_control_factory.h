#pragma once
// The one place where the launcher's buttons, combo boxes and popup menus are made, and the one
// painter of the canvas, so owner-drawn classes and the painting code plug in here alone. Each
// canvas owns its `LauncherCanvasContext`; without a painter it paints its page background only.
// UI thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "launcher/ui/window_port.h"

class QAbstractButton;
class QComboBox;
class QMenu;
class QPainter;
class QRegion;
class QWidget;

namespace brenmarlow::launcher {

struct LauncherWindow;
struct MenuEntry;

struct LauncherControlFactory {
    std::function<QAbstractButton*(QWidget* parent, ControlId id)> make_button;
    std::function<QComboBox*(QWidget* parent, ControlId id)> make_combo;
    std::function<QMenu*(QWidget* parent)> make_menu;
};

// Flat Qt controls without owner drawing.
LauncherControlFactory plain_launcher_control_factory();

using LauncherCanvasPainter =
    std::function<void(QPainter& painter, LauncherWindow& window, const QRegion& clip)>;

// Tests answer a popup menu instead of a user: the runner gets the entries and returns the choice.
using PopupMenuRunner = std::function<std::int32_t(const std::vector<MenuEntry>&)>;

// What one window's canvas makes its controls and paints with. The canvas owns it, so a window's
// painters and owner-drawn controls, bound to its window record, never reach another window.
struct LauncherCanvasContext {
    LauncherControlFactory factory = plain_launcher_control_factory();
    LauncherCanvasPainter painter;  // none: the page background only
    PopupMenuRunner popup_runner;   // none: a Qt menu the user answers
};

}  // namespace brenmarlow::launcher
