/*
 * Builds the default control factory: flat push buttons that never act as a dialog's default
 * button, frameless combo boxes whose popup is a list view with a fixed minimum row height, and
 * plain Qt menus. Each lambda ignores the control id, so every button and every combo it makes
 * comes out alike.
 */
#include "launcher/ui/window/launcher_control_factory.h"

#include <QComboBox>
#include <QListView>
#include <QMenu>
#include <QPushButton>

namespace brenmarlow::launcher {
namespace {

// Minimum popup row height in pixels; the style sheet below applies it to the combo's item view.
constexpr int combo_item_height_px = 24;

}  // namespace

LauncherControlFactory plain_launcher_control_factory() {
    LauncherControlFactory factory;
    factory.make_button = [](QWidget* parent, ControlId) -> QAbstractButton* {
        auto* button = new QPushButton(parent);
        button->setFlat(true);
        // With auto-default off, a focused button does not become the default that Enter presses.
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

}  // namespace brenmarlow::launcher
