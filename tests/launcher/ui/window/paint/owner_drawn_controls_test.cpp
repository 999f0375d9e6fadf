/*
 * Checks the owner-drawn launcher controls by grabbing or painting them into images and reading
 * colours at known points. The buttons change their fill and border with the window's mode,
 * pressed state and enabled state; icon glyphs are drawn from a fixed set; menu items get sizes
 * and colours from LauncherMenuStyle; combo boxes draw through ComboItemDelegate. Each test builds
 * its own window or widget, sets state, then grabs, so each image shows the state set just before
 * it. Text is checked only by counting pixels near a colour, never by glyph shape.
 */
#include "launcher/ui/window/paint/owner_drawn_controls.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QMenu>
#include <QStyleOptionComboBox>

#include "tests/launcher/ui/window/paint/paint_test_support.h"

namespace brenmarlow::launcher::testing {
namespace {

// Fixes the size at 120 x 32, so the points sampled below lie inside the button: column 0 is its
// edge, column 3 its fill and row 16 its vertical middle.
QImage grab_button(OwnerDrawnButton& button) {
    button.resize(120, 32);
    return button.grab().toImage();
}

// The buttons read their look from the window they were built with, so setting `wall.view_only` or
// `wall.wall_paused` on that window changes the next grab without any call on the button.
TEST(OwnerDrawnControls, ButtonsFollowTheModes) {
    LauncherWindow window;
    window.context.flavor = BuildFlavor::control;
    OwnerDrawnButton single(window, ControlId::mode_single_button);
    // Pressed, the fill at column 3 takes its own pressed colour while the edge column keeps
    // accent_blue.
    single.setDown(true);
    const QImage pressed = grab_button(single);
    EXPECT_EQ(pixel(pressed, 3, 16), (RgbColor{36, 93, 214}));
    EXPECT_EQ(pixel(pressed, 0, 16), palette::accent_blue);  // only the fill darkens

    single.setDown(false);
    window.wall.view_only = true;  // another mode: the button turns quiet
    const QImage quiet = grab_button(single);
    EXPECT_EQ(pixel(quiet, 3, 16), palette::white);
    EXPECT_EQ(pixel(quiet, 0, 16), palette::border);

    OwnerDrawnButton connect(window, ControlId::connect_button);
    connect.setText(u"连接 / Connect"_qs);
    window.wall.wall_paused = true;
    // With the wall paused, the connect button's fill is success_green.
    EXPECT_EQ(pixel(grab_button(connect), 3, 16), palette::success_green);
    // Disabling wins over the paused green. The fill turns white with a border edge, the label is
    // drawn in text_muted (more than 5 such pixels in the text area), and no pixel in the whole
    // button comes within 30 of success_green.
    connect.setEnabled(false);
    const QImage disabled = grab_button(connect);
    EXPECT_EQ(pixel(disabled, 3, 16), palette::white);
    EXPECT_EQ(pixel(disabled, 0, 16), palette::border);
    EXPECT_GT(count_near(disabled, {8, 0, 104, 32}, palette::text_muted, 30), 5);
    EXPECT_EQ(count_near(disabled, {0, 0, 120, 32}, palette::success_green, 30), 0);
}

TEST(OwnerDrawnControls, IconGlyphsAreDrawn) {
    LauncherWindow window;
    // Each of the four named glyphs must leave more than 6 text_dark pixels (tolerance 60) in the
    // middle 16 x 16 of a 28 x 28 button. The glyph's code is streamed on failure.
    for (const char16_t glyph : {glyph_cancel, glyph_settings, glyph_open_pane, glyph_close_pane}) {
        OwnerDrawnButton button(window, ControlId::sidebar_button);
        button.setText(QString(QChar(glyph)));
        button.resize(28, 28);
        const QImage image = button.grab().toImage();
        EXPECT_GT(count_near(image, {6, 6, 16, 16}, palette::text_dark, 60), 6) << int(glyph);
    }
    QImage image = blank_image(20, 20);
    QPainter painter(&image);
    // A character with no icon of its own, here a plain letter, makes draw_icon_glyph return
    // false.
    EXPECT_FALSE(draw_icon_glyph(painter, u'A', {0, 0, 20, 20}, palette::text_dark));
}

// Item height is 30 for any text, even empty, and a separator is 9 high. Width follows the text:
// 236 for "Restart" and 472 for 200 'W's.
TEST(OwnerDrawnControls, MenuItemSizes) {
    LauncherMenuStyle style;
    QMenu menu;
    menu.setStyle(&style);
    QAction* empty = menu.addAction(QString());
    menu.addSeparator();
    QAction* wide = menu.addAction(QString(200, QChar(u'W')));
    // A menu of its own for the short item, because QMenu gives every item in a menu the width of
    // its widest item. In `menu` it would take the 472 width.
    QMenu narrow_menu;
    narrow_menu.setStyle(&style);
    QAction* narrow = narrow_menu.addAction(u"Restart"_qs);
    // The danger tone is passed as a dynamic property holding the MenuTone value as an int.
    narrow->setProperty(menu_tone_property, static_cast<int>(MenuTone::danger));
    // Polishes both menus so the style is in force before item geometry is read.
    menu.ensurePolished();
    narrow_menu.ensurePolished();
    EXPECT_EQ(narrow_menu.actionGeometry(narrow).size(), QSize(236, 30));
    EXPECT_EQ(menu.actionGeometry(wide).size(), QSize(472, 30));
    EXPECT_EQ(menu.actionGeometry(empty).height(), 30);
    EXPECT_EQ(menu.actionGeometry(menu.actions()[1]).height(), 9);

    // A danger item stays red when selected; the selection shows a blue bar on the left.
    narrow_menu.setActiveAction(narrow);
    // Sized to its hint, so the grab covers the laid-out item.
    narrow_menu.resize(narrow_menu.sizeHint());
    const QImage image = narrow_menu.grab().toImage();
    const QRect item = narrow_menu.actionGeometry(narrow);
    // Column x + 1 holds the blue selection bar, a point near the top right holds the selection
    // tint, and the text area from x + 14 still holds danger_red ink.
    EXPECT_EQ(pixel(image, item.x() + 1, item.center().y()), palette::accent_blue);
    EXPECT_EQ(pixel(image, item.right() - 4, item.y() + 2), palette::selection_tint);
    EXPECT_GT(count_near(image, {item.x() + 14, item.y(), 150, 30}, palette::danger_red, 30), 5);
}

TEST(OwnerDrawnControls, ComboItemsAre24PixelsHigh) {
    QComboBox combo;
    auto* delegate = new ComboItemDelegate(&combo);
    combo.setItemDelegate(delegate);
    combo.addItem(u"H.264"_qs);
    QStyleOptionViewItem option;
    // A default option with an empty rect still gets combo_item_height from sizeHint, so the
    // height does not come from the option.
    EXPECT_EQ(delegate->sizeHint(option, combo.model()->index(0, 0)).height(), combo_item_height);

    QImage image = blank_image(120, 24);
    QPainter painter(&image);
    option.rect = QRect(0, 0, 120, 24);
    // A selected, enabled row paints an accent_blue background with white text.
    option.state = QStyle::State_Enabled | QStyle::State_Selected;
    delegate->paint(&painter, option, combo.model()->index(0, 0));
    painter.end();
    EXPECT_EQ(pixel(image, 2, 2), palette::accent_blue);
    EXPECT_GT(count_near(image, {8, 0, 104, 24}, palette::white, 30), 5);
    // The edit part without a selection is only filled.
    QImage blank = blank_image(120, 24);
    QPainter blank_painter(&blank);
    option.state = QStyle::State_Enabled;
    // An invalid index stands for the closed edit part with no current item.
    delegate->paint(&blank_painter, option, QModelIndex());
    blank_painter.end();
    // Every one of the 120 * 24 = 2880 pixels must be exactly white (tolerance 0), so neither text
    // nor any mark is drawn.
    EXPECT_EQ(count_near(blank, {0, 0, 120, 24}, palette::white, 0), 120 * 24);
}

TEST(OwnerDrawnControls, ClosedComboFieldShowsTheCurrentItemOnly) {
    QComboBox combo;
    // Switches the combo to the owner-drawn field and items before it is filled and sized.
    own_draw_combo(combo);
    combo.addItem(u"H.264"_qs);
    combo.resize(140, 28);
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.subControls = QStyle::SC_All;
    // The edit field's rect comes from the combo's own style with all subcontrols on, so the
    // checks below read only the field and not the frame or arrow.
    const QRect field_rect = combo.style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, &combo);
    const LayoutRect field{field_rect.x(), field_rect.y(), field_rect.width(), field_rect.height()};
    // Guards the checks below: on an empty field the counts would pass trivially.
    ASSERT_FALSE(field.empty());

    combo.setCurrentIndex(-1);  // no selection: the field is only filled
    const QImage blank = combo.grab().toImage();
    EXPECT_EQ(count_near(blank, field, palette::white, 0), field.width * field.height);

    combo.setCurrentIndex(0);
    const QImage shown = combo.grab().toImage();
    // The field's top-left corner is white background, while its text is text_dark.
    EXPECT_EQ(pixel(shown, field.x + 2, field.y + 2), palette::white);
    EXPECT_GT(count_near(shown, field, palette::text_dark, 40), 5);

    // Disabled, the field holds no pixel within 20 of text_dark, yet it has text_muted ink, so the
    // same label is drawn in the muted colour.
    combo.setEnabled(false);
    const QImage disabled = combo.grab().toImage();
    EXPECT_EQ(count_near(disabled, field, palette::text_dark, 20), 0);
    EXPECT_GT(count_near(disabled, field, palette::text_muted, 40), 5);
}

}  // namespace
}  // namespace brenmarlow::launcher::testing
