#include "launcher/ui/window/launcher_control_factory.h"

#include <QComboBox>
#include <QListView>
#include <QMenu>
#include <QPushButton>

namespace brenmarlow::launcher {
namespace {

constexpr int combo_item_height_px = 24;

}  // namespace

LauncherControlFactory plain_launcher_control_factory() {
    LauncherControlFactory factory;
    factory.make_button = [](QWidget* parent, ControlId) -> QAbstractButton* {
        auto* button = new QPushButton(parent);
        button->setFlat(true);
        button->setAutoDefault(false);
        return button;
    };
    factory.make_combo = [](QWidget* parent, ControlId) -> QComboBox* {
        auto* combo = new QComboBox(parent);
        combo->setFrame(false);
        // A list view honours the item height; the style's default popup may not.
        auto* view = new QListView(combo);
        view->setUniformItemSizes(true);
        combo->setView(view);
        combo->setStyleSheet(
            QStringLiteral("QComboBox QAbstractItemView::item { min-height: %1px; }")
                .arg(combo_item_height_px));
        return combo;
    };
    factory.make_menu = [](QWidget* parent) { return new QMenu(parent); };
    return factory;
}

namespace {

LauncherControlFactory& factory_slot() {
    static LauncherControlFactory factory = plain_launcher_control_factory();
    return factory;
}

LauncherCanvasPainter& painter_slot() {
    static LauncherCanvasPainter painter;
    return painter;
}

}  // namespace

const LauncherControlFactory& launcher_control_factory() { return factory_slot(); }

void set_launcher_control_factory(LauncherControlFactory factory) {
    const LauncherControlFactory plain = plain_launcher_control_factory();
    if (!factory.make_button) {
        factory.make_button = plain.make_button;
    }
    if (!factory.make_combo) {
        factory.make_combo = plain.make_combo;
    }
    if (!factory.make_menu) {
        factory.make_menu = plain.make_menu;
    }
    factory_slot() = std::move(factory);
}

const LauncherCanvasPainter& launcher_canvas_painter() { return painter_slot(); }

void set_launcher_canvas_painter(LauncherCanvasPainter painter) {
    painter_slot() = std::move(painter);
}

}  // namespace brenmarlow::launcher
