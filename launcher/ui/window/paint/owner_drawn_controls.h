#pragma once
// The launcher's owner-drawn controls, painted to match the pages: push buttons whose colours
// follow the wall's modes at every repaint, the items of drop-down lists (24 pixels high) and the
// items of popup menus (30-pixel rows, 9-pixel separators, 236 to 472 pixels wide). The four
// icon glyphs the buttons carry are drawn as vectors, so no icon font is needed. GUI thread.

#include <QComboBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyledItemDelegate>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/paint_rules.h"

namespace brenmarlow::launcher {

// The icon glyphs the window's buttons use as their text.
inline constexpr char16_t glyph_cancel = u'\uE711';
inline constexpr char16_t glyph_settings = u'\uE713';
inline constexpr char16_t glyph_open_pane = u'\uE8A0';
inline constexpr char16_t glyph_close_pane = u'\uE89F';

// Draws one of the four glyphs centred in `box`; false for any other character.
bool draw_icon_glyph(QPainter& painter, char16_t glyph, const LayoutRect& box, RgbColor color);

// A push button painted by `owner_button_style` of its id. The window record must outlive it.
class OwnerDrawnButton : public QPushButton {
  public:
    OwnerDrawnButton(LauncherWindow& window, ControlId id, QWidget* parent = nullptr);
    ControlId control_id() const { return id_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    LauncherWindow& window_;
    ControlId id_;
};

// Items of the flat drop-down lists: blue when selected, muted when disabled, 24 pixels high.
class ComboItemDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The closed drop-down's field drawn like its items: white, blue while the box has the focus,
// with the current item's text; with no current item only the fill. The box's frame and arrow
// stay the style's. Installed on, and owned by, the combo box.
class ComboFieldPainter : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Gives a combo box the owner-drawn items and field.
void own_draw_combo(QComboBox& combo);

// The action property that carries a menu item's tone (`MenuTone` as an int; absent = plain).
inline constexpr const char* menu_tone_property = "brenmarlow_menu_tone";

// Popup menu items: tinted selection with a blue bar, tone colours, a chevron for submenus.
// QWidget::setStyle does not take ownership: parent the style to its menu.
class LauncherMenuStyle : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override;
};

}  // namespace brenmarlow::launcher
