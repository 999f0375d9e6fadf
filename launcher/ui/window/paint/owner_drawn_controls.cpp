/*
 * Custom painting for Qt controls whose look follows the launcher's palette. `OwnerDrawnButton`
 * reads the window's wall and panel flags at each paint and asks `owner_button_style` for its
 * colours. Buttons whose label is a single glyph character are drawn as a vector icon by
 * `draw_icon_glyph`. `own_draw_combo` gives a combo box both an item delegate for the drop-down
 * list and an event filter that repaints its closed field, and both paths go through
 * `draw_combo_item`. `LauncherMenuStyle` is a proxy style that sizes and draws menu items and
 * separators itself, and leaves every other element to the base style.
 */
#include "launcher/ui/window/paint/owner_drawn_controls.h"

#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>
#include <QStyleOptionMenuItem>
#include <cmath>
#include <numbers>
#include <optional>

#include "launcher/ui/window/paint/paint_primitives.h"

namespace brenmarlow::launcher {
namespace {

LayoutRect layout_of(const QRect& rect) {
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

// QString stores UTF-16 code units, so the buffer is reused as char16_t and the size is counted in
// code units.
std::u16string to_u16(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                          static_cast<std::size_t>(text.size()));
}

// A menu text as shown: the part before the shortcut, with Qt's mnemonic markers taken out
// ("&&" is a literal ampersand).
QString menu_label(const QString& text) {
    QString label = text.section(QLatin1Char('\t'), 0, 0);
    QString shown;
    // Example: "&Open\tCtrl+O" becomes "Open", and "A && B" becomes "A & B". A lone trailing '&'
    // is dropped.
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == QLatin1Char('&')) {
            if (i + 1 < label.size() && label[i + 1] == QLatin1Char('&')) {
                shown += QLatin1Char('&');
                ++i;
            }
            continue;
        }
        shown += label[i];
    }
    return shown;
}

void draw_gear(QPainter& painter, const QPointF& centre, double radius) {
    QPainterPath teeth;
    constexpr int tooth_count = 8;
    // The path has 16 vertices, 22.5 degrees apart, alternating between the full radius and 0.72
    // of it. This gives 8 teeth. With radius 10 the inner points lie at 7.2 and the hub circle at
    // 3.
    for (int i = 0; i < tooth_count * 2; ++i) {
        const double angle = std::numbers::pi * i / tooth_count;
        const double r = i % 2 == 0 ? radius : radius * 0.72;
        const QPointF point(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
        if (i == 0) {
            teeth.moveTo(point);
        } else {
            teeth.lineTo(point);
        }
    }
    teeth.closeSubpath();
    painter.drawPath(teeth);
    painter.drawEllipse(centre, radius * 0.3, radius * 0.3);
}

void draw_pane(QPainter& painter, const QRectF& box, bool open) {
    painter.drawRect(box);
    // The divider sits at 35% of the width. The chevron is centred in the wider right part and
    // reaches 18% of the height above and below the middle.
    const double divider = box.left() + box.width() * 0.35;
    painter.drawLine(QPointF(divider, box.top()), QPointF(divider, box.bottom()));
    // The chevron points where the pane goes: right to open it, left to close it.
    const double mid_y = box.center().y();
    const double cx = divider + (box.right() - divider) / 2;
    const double reach = box.height() * 0.18;
    const double direction = open ? 1.0 : -1.0;
    // For open, the middle point lies reach/2 right of centre and the two ends lie to the left, so
    // the tip points right. For close the x offsets flip.
    const QPointF chevron[] = {QPointF(cx - direction * reach / 2, mid_y - reach),
                               QPointF(cx + direction * reach / 2, mid_y),
                               QPointF(cx - direction * reach / 2, mid_y + reach)};
    painter.drawPolyline(chevron, 3);
}

// One item of a drop-down, or its closed field: blue when selected, else white; no text for
// the field without a current item.
void draw_combo_item(QPainter& painter, const LayoutRect& item, const std::optional<QString>& text,
                     bool selected, bool disabled, const QFont& font) {
    fill_layout_rect(painter, item, selected ? palette::accent_blue : palette::white);
    if (!text) {
        return;
    }
    // Disabled wins over selected, so a disabled selected item keeps muted text on the blue fill.
    const RgbColor color = disabled   ? palette::text_muted
                           : selected ? palette::white
                                      : palette::text_dark;
    // The text has 8 px of padding on each side. The width is clamped at 0 so that very narrow
    // items get no negative rect.
    draw_text_in_rect(painter, to_u16(*text),
                      {item.x + 8, item.y, std::max(0, item.width - 16), item.height}, font, color,
                      text_one_line);
}

}  // namespace

bool draw_icon_glyph(QPainter& painter, char16_t glyph, const LayoutRect& box, RgbColor color) {
    // Any other character returns false without drawing, and the caller then draws the label as
    // text.
    if (glyph != glyph_cancel && glyph != glyph_settings && glyph != glyph_open_pane &&
        glyph != glyph_close_pane) {
        return false;
    }
    // The icon is half the shorter side of the box, and at least 4 px. A 30 x 20 box gives 10.
    const double size = std::max(4.0, std::min(box.width, box.height) * 0.5);
    const QPointF centre(box.x + box.width / 2.0, box.y + box.height / 2.0);
    const QRectF square(centre.x() - size / 2, centre.y() - size / 2, size, size);
    // Save and restore keep the antialiasing, the round-capped 1.4 px pen and the empty brush
    // local to the icon.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(to_qcolor(color), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    switch (glyph) {
        case glyph_cancel:
            painter.drawLine(square.topLeft(), square.bottomRight());
            painter.drawLine(square.topRight(), square.bottomLeft());
            break;
        case glyph_settings:
            draw_gear(painter, centre, size / 2);
            break;
        default:
            draw_pane(painter, square, glyph == glyph_open_pane);
            break;
    }
    painter.restore();
    return true;
}

OwnerDrawnButton::OwnerDrawnButton(LauncherWindow& window, ControlId id, QWidget* parent)
    : QPushButton(parent), window_(window), id_(id) {
    setFlat(true);
}

void OwnerDrawnButton::paintEvent(QPaintEvent* /*event*/) {
    // The modes are read from the window each time it paints, so the button shows the flags as
    // they are at that paint.
    const OwnerButtonModes modes{window_.wall.group_control, window_.wall.view_only,
                                 window_.settings_panel_open, window_.wall.wall_paused};
    const OwnerButtonStyle style =
        owner_button_style(window_.context.flavor, id_, modes, isDown(), !isEnabled());
    const PaintFonts& fonts = paint_fonts();
    QPainter painter(this);
    const LayoutRect item = layout_of(rect());
    draw_rounded_box(painter, item, style.fill, style.border);
    const QString label = text();
    const LayoutRect text_box = owner_button_text_rect(id_, item);
    // Only a one-character label is tried as an icon. Longer labels, or a character
    // `draw_icon_glyph` rejects, are drawn as centred text.
    const bool icon =
        label.size() == 1 && draw_icon_glyph(painter, label[0].unicode(), text_box, style.text);
    if (!icon) {
        draw_text_in_rect(painter, to_u16(label), text_box, fonts.of(style.font), style.text,
                          text_center | text_one_line);
    }
    if (id_ == ControlId::quick_actions_button) {
        // The quick actions button also gets a small downward V, 11 px in from its right edge and
        // centred vertically.
        const int x = item.right() - 11;
        const int y = item.y + item.height / 2;
        painter.setPen(QPen(to_qcolor(style.text), 1));
        const QPoint chevron[] = {QPoint(x - 3, y - 2), QPoint(x, y + 1), QPoint(x + 3, y - 2)};
        painter.drawPolyline(chevron, 3);
    }
}

void ComboItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    std::optional<QString> text;
    // An invalid index leaves `text` empty, so only the background is filled.
    if (index.isValid()) {
        text = index.data(Qt::DisplayRole).toString();
    }
    draw_combo_item(*painter, layout_of(option.rect), text,
                    (option.state & QStyle::State_Selected) != 0,
                    (option.state & QStyle::State_Enabled) == 0, option.font);
}

bool ComboFieldPainter::eventFilter(QObject* watched, QEvent* event) {
    auto* combo = qobject_cast<QComboBox*>(watched);
    // Anything that is not a paint event on a combo box goes on to the normal handling.
    if (combo == nullptr || event->type() != QEvent::Paint) {
        return QObject::eventFilter(watched, event);
    }
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = false;
    option.frame = combo->hasFrame();
    option.subControls = QStyle::SC_All;
    QPainter painter(combo);
    // The style draws the native frame and arrow first, then the edit field area is painted over
    // with the owner-drawn item.
    combo->style()->drawComplexControl(QStyle::CC_ComboBox, &option, &painter, combo);
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                       QStyle::SC_ComboBoxEditField, combo);
    std::optional<QString> text;
    // An index of -1 (no current item) leaves the field blank. Focus plays the part of selection,
    // so a focused field shows blue.
    if (combo->currentIndex() >= 0) {
        text = combo->currentText();
    }
    draw_combo_item(painter, layout_of(field), text, combo->hasFocus(), !combo->isEnabled(),
                    combo->font());
    // Returning true stops the combo's own paint, which would otherwise draw over this one.
    return true;
}

void own_draw_combo(QComboBox& combo) {
    combo.setItemDelegate(new ComboItemDelegate(&combo));
    combo.installEventFilter(new ComboFieldPainter(&combo));
}

QSize ComboItemDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    // The default width is kept, but every item gets the same fixed height.
    return {QStyledItemDelegate::sizeHint(option, index).width(), combo_item_height};
}

QSize LauncherMenuStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                          const QSize& size, const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // Only menu items with a menu-item option are measured here. Everything else gets the base
    // style's size.
    if (type != CT_MenuItem || item == nullptr) {
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }
    const bool separator = item->menuItemType == QStyleOptionMenuItem::Separator;
    const QFontMetrics metrics(paint_fonts().body);
    // The width comes from the label as shown, measured in the body font, so shortcut text and '&'
    // markers do not widen the item.
    const MenuItemSize measured =
        menu_item_size(separator, metrics.horizontalAdvance(menu_label(item->text)));
    return {measured.width, measured.height};
}

int LauncherMenuStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                   const QWidget* widget) const {
    // The items fill the menu: no panel margins or frame around them.
    if (metric == PM_MenuHMargin || metric == PM_MenuVMargin || metric == PM_MenuPanelWidth) {
        return 0;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void LauncherMenuStyle::drawControl(ControlElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || item == nullptr) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const bool selected = (item->state & State_Selected) != 0;
    const bool disabled = (item->state & State_Enabled) == 0;
    const LayoutRect r = layout_of(item->rect);
    // Only enabled items get the selection tint. A hovered disabled item stays white.
    fill_layout_rect(*painter, r, selected && !disabled ? palette::selection_tint : palette::white);
    const std::int32_t middle = r.y + r.height / 2;
    if (item->menuItemType == QStyleOptionMenuItem::Separator) {
        // Separators are a 1 px line across the middle, inset 14 px on each side, and draw no
        // text.
        fill_layout_rect(*painter, {r.x + 14, middle, std::max(0, r.width - 28), 1},
                         palette::border);
        return;
    }
    MenuTone tone = MenuTone::plain;
    // The tone is read from the action under the item's centre. If the widget is not a QMenu or no
    // action is found there, the tone stays plain.
    if (const auto* menu = qobject_cast<const QMenu*>(widget)) {
        if (const QAction* action = menu->actionAt(item->rect.center())) {
            tone = static_cast<MenuTone>(action->property(menu_tone_property).toInt());
        }
    }
    const RgbColor color = menu_item_text_color(tone, disabled, selected);
    if (selected && !disabled) {
        fill_layout_rect(*painter, {r.x, r.y, 3, r.height}, palette::accent_blue);
    }
    const bool submenu = item->menuItemType == QStyleOptionMenuItem::SubMenu;
    // Submenu items stop their text 24 px from the right instead of 14, which leaves room for the
    // arrow drawn at 12 px.
    draw_text_in_rect(*painter, to_u16(menu_label(item->text)),
                      edges_rect(r.x + 14, r.y, r.right() - (submenu ? 24 : 14), r.bottom()),
                      paint_fonts().body, color, text_one_line);
    if (submenu) {
        const int x = r.right() - 12;
        painter->save();
        painter->setPen(QPen(to_qcolor(color), 1));
        const QPoint arrow[] = {QPoint(x - 2, middle - 4), QPoint(x + 2, middle),
                                QPoint(x - 2, middle + 4)};
        painter->drawPolyline(arrow, 3);
        painter->restore();
    }
}

}  // namespace brenmarlow::launcher
