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

QFont font_of(const QString& family, int points, QFont::Weight weight) {
    QFont font(family);
    font.setPointSize(points);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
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

LauncherFonts make_launcher_fonts() {
    const QString text_family = QStringLiteral("Noto Sans CJK SC");
    LauncherFonts fonts;
    fonts.title = font_of(text_family, 24, QFont::DemiBold);
    fonts.heading = font_of(text_family, 13, QFont::DemiBold);
    fonts.body = font_of(text_family, 9, QFont::Normal);
    fonts.small = font_of(text_family, 8, QFont::Normal);
    fonts.icon = font_of(text_family, 11, QFont::Normal);
    return fonts;
}

}  // namespace brenmarlow::launcher
