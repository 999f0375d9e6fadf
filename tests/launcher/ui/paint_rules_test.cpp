/*
 * Checks the launcher's painting and layout rules by calling free functions with fixed inputs and
 * comparing what they return. The rules covered are colour shading and rounding, fitting a host
 * picture and its cursor into a tile, tile badges and emphasis, sidebar counts and group-list
 * scrolling, the status strip's text by width and mode, owner-drawn button styles and menu items.
 * Only tile layout needs a window, and a default-constructed LauncherWindow serves. Some
 * expectations share numbers: a pressed button's fill is the same colour the shading test expects
 * for accent_blue lowered by 18.
 */
#include "launcher/ui/paint_rules.h"

#include <gtest/gtest.h>

#include <limits>

#include "launcher/ui/tile_geometry.h"

namespace brenmarlow::launcher {
namespace {

TEST(PaintRules, ColourShadingAndRounding) {
    EXPECT_EQ(adjust_color(palette::white, 10), palette::white);
    // Shading moves each channel by the same amount and stops at the ends of the range. 10, 200,
    // 250 lowered by 20 gives 0, 180, 230: the first channel is clamped, not wrapped.
    EXPECT_EQ(adjust_color(RgbColor{10, 200, 250}, -20), (RgbColor{0, 180, 230}));
    EXPECT_EQ(adjust_color(palette::accent_blue, -18), (RgbColor{36, 93, 214}));
    EXPECT_EQ(adjust_color(palette::text_muted, 50), (RgbColor{154, 164, 178}));
    // Halves round away from zero in both directions: 1.5 goes to 2 and -1.5 to -2. Other values
    // go to the nearest whole number, so 2.49 gives 2 and -0.4 gives 0.
    EXPECT_EQ(round_half_away(1.5), 2);
    EXPECT_EQ(round_half_away(-1.5), -2);
    EXPECT_EQ(round_half_away(2.49), 2);
    EXPECT_EQ(round_half_away(-0.4), 0);
    // A value past the int32 range saturates at 2147483647 instead of overflowing.
    EXPECT_EQ(round_half_away(1e12), 2147483647);
}

TEST(PaintRules, PictureFitsInsideTheTileBorder) {
    // The tile is 402 by 302 at 10, 20, so inside its one-pixel border the area starts at 11, 21
    // and is 400 by 300. A 1920 by 1080 picture scaled to 400 wide is 225 high. The spare 75 rows
    // are shared above and below, which puts its top at 58.
    EXPECT_EQ(tile_frame_destination({10, 20, 402, 302}, 1920, 1080),
              (LayoutRect{11, 58, 400, 225}));
    // A picture that fits exactly fills the area inside the border.
    EXPECT_EQ(tile_frame_destination({0, 0, 402, 227}, 400, 225), (LayoutRect{1, 1, 400, 225}));
    // Too narrow to round to a pixel: still one pixel wide, centred.
    EXPECT_EQ(tile_frame_destination({0, 0, 102, 102}, 1, 10000), (LayoutRect{50, 1, 1, 100}));
    // The border takes one pixel on each side, so a tile 2 wide or 2 high has no room inside. A
    // negative width is refused the same way, and each of these gives no destination.
    for (const LayoutRect tile :
         {LayoutRect{0, 0, 2, 100}, LayoutRect{0, 0, 100, 2}, LayoutRect{0, 0, -5, 40}}) {
        EXPECT_FALSE(tile_frame_destination(tile, 640, 480));
    }
    // A picture of zero width gives no destination, even in a roomy tile.
    EXPECT_FALSE(tile_frame_destination({0, 0, 100, 100}, 0, 480));
}

TEST(PaintRules, CursorBoxScalesWithThePicture) {
    const LayoutRect half{100, 50, 960, 540};  // 1920 x 1080 shown at half size
    // At half scale the host's 100, 200 becomes 50, 100, and adding the destination's 100, 50
    // gives 150, 150. The 32-pixel cursor shrinks to 16.
    EXPECT_EQ(host_cursor_box(half, 1920, 1080, {true, 100, 200, 32, 32}),
              (LayoutRect{150, 150, 16, 16}));
    EXPECT_EQ(host_cursor_box(half, 1920, 1080, {true, -3, 0, 32, 32})->x, 98);  // -1.5 -> -2
    // At one tenth scale a 1 by 1 cursor would be a tenth of a pixel, so it is kept at one pixel.
    EXPECT_EQ(host_cursor_box({0, 0, 192, 108}, 1920, 1080, {true, 0, 0, 1, 1}),
              (LayoutRect{0, 0, 1, 1}));
    // There is no box for a cursor whose flag is false, a cursor of zero width, a picture of zero
    // width or a destination of zero width.
    EXPECT_FALSE(host_cursor_box(half, 1920, 1080, {false, 0, 0, 32, 32}));
    EXPECT_FALSE(host_cursor_box(half, 1920, 1080, {true, 0, 0, 0, 32}));
    EXPECT_FALSE(host_cursor_box(half, 0, 1080, {true, 0, 0, 32, 32}));
    EXPECT_FALSE(host_cursor_box({0, 0, 0, 10}, 1920, 1080, {true, 0, 0, 32, 32}));
    // A host's position or size past the coordinate range is dropped, not wrapped; a picture
    // shown magnified makes it larger still.
    constexpr std::int32_t far = std::numeric_limits<std::int32_t>::max();
    // The scale here is four in both directions: 400 / 100 and 300 / 75.
    const LayoutRect magnified{100, 50, 400, 300};  // 100 x 75 shown four times as large
    // The int32 maximum times four is past the range. So is a quarter of it times four plus the 50
    // offset, and so is a width of the maximum; each gives no box.
    EXPECT_FALSE(host_cursor_box(magnified, 100, 75, {true, far, 0, 32, 32}));
    EXPECT_FALSE(host_cursor_box(magnified, 100, 75, {true, 0, far / 4, 32, 32}));
    EXPECT_FALSE(host_cursor_box(magnified, 100, 75, {true, 0, 0, far, 32}));
    // In range: 10, 5 times four plus 100, 50 gives 140, 70, and 8 by 8 becomes 32 by 32.
    EXPECT_EQ(host_cursor_box(magnified, 100, 75, {true, 10, 5, 8, 8}),
              (LayoutRect{140, 70, 32, 32}));
}

TEST(PaintRules, TileDetails) {
    // An empty total yields no fill. One of three over 100 pixels truncates to 33, and more done
    // than the total is held to the full width.
    EXPECT_EQ(file_progress_fill(100, 0, 0), 0);
    EXPECT_EQ(file_progress_fill(100, 1, 3), 33);
    EXPECT_EQ(file_progress_fill(100, 500, 100), 100);
    // The badge never goes under 54 pixels, even when the second argument is only 40. With 300, a
    // first argument of 100 gives 114, while 400 is held to 282.
    EXPECT_EQ(tile_badge_width(10, 300), 54);
    EXPECT_EQ(tile_badge_width(100, 300), 114);
    EXPECT_EQ(tile_badge_width(400, 300), 282);
    EXPECT_EQ(tile_badge_width(400, 40), 54);
    // Thickness by flag combination: the first two flags give 4, the first and third give 3, the
    // third alone gives 2 and none gives 0.
    EXPECT_EQ(tile_emphasis_thickness(true, true, false), 4);
    EXPECT_EQ(tile_emphasis_thickness(true, false, true), 3);
    EXPECT_EQ(tile_emphasis_thickness(false, false, true), 2);
    EXPECT_EQ(tile_emphasis_thickness(false, false, false), 0);
    // At least one column comes back even when both inputs are zero.
    EXPECT_EQ(density_box_columns(0, 0), 1);
    EXPECT_EQ(density_box_columns(0, 35), 20);
    EXPECT_EQ(density_box_columns(6, 3), 6);

    LauncherWindow window;
    // A width of 169 or a height of 111 on its own makes the tile compact, with a 20-pixel title
    // bar. 170 by 112 is the smallest cell shown that is not compact.
    for (const LayoutRect cell : {LayoutRect{0, 0, 169, 200}, LayoutRect{0, 0, 200, 111}}) {
        const auto g = layout_screen_wall_tile(window, cell, 0);
        EXPECT_TRUE(g.compact);
        EXPECT_EQ(g.title_bar.height, 20);
    }
    EXPECT_FALSE(layout_screen_wall_tile(window, {0, 0, 170, 112}, 0).compact);
}

TEST(PaintRules, SidebarCountsAndGroupScroll) {
    // Entries in the other two lists that are not among the four devices, such as zz, change no
    // count. Online plus offline equals the total.
    const SidebarCounts counts =
        count_sidebar_devices({"a", "b", "c", "d"}, {"a", "c", "zz"}, {"a", "b"});
    EXPECT_EQ(counts.total, 4u);
    EXPECT_EQ(counts.online, 2u);
    EXPECT_EQ(counts.offline, 2u);
    EXPECT_EQ(counts.ungrouped_total, 2u);
    EXPECT_EQ(counts.ungrouped_online, 1u);
    EXPECT_EQ(online_chip_text(0, 0), u"已连接 0 / 设备 0");

    // 3 rows of 34 pixels, 40 groups: the scroll clamps to the last full page and the thumb
    // never shrinks under 24 pixels.
    const GroupListScroll far = group_list_scroll(110, 40, 99);
    // 110 / 34 is 3 with 8 left over, so the highest first row is 40 - 3 = 37. At that row the
    // 24-pixel thumb rests at the bottom of the track.
    EXPECT_EQ(far.visible_rows, 3);
    EXPECT_EQ(far.first_row, 37);
    EXPECT_EQ(far.thumb_height, 24);
    EXPECT_EQ(far.thumb_offset, 110 - 24);
    // A negative scroll is raised to the first row.
    EXPECT_EQ(group_list_scroll(110, 40, -4).first_row, 0);
    // When every group fits, there is nothing to scroll and the thumb height is zero.
    const GroupListScroll fits = group_list_scroll(110, 3, 2);
    EXPECT_EQ(fits.first_row, 0);
    EXPECT_EQ(fits.thumb_height, 0);
    // A list shorter than one row still shows one row.
    EXPECT_EQ(group_list_scroll(10, 5, 0).visible_rows, 1);
}

TEST(PaintRules, TransferStripByWidth) {
    // The batch is one third through its devices and files and at 40 percent.
    TransferStripBatch batch;
    batch.in_progress = true;
    batch.percent = 40;
    batch.target_devices = 3;
    batch.devices_done = 1;
    batch.total_files = 6;
    batch.files_sent = 2;
    batch.bytes_sent_label = u"1.5 KB";
    batch.bytes_total_label = u"3.0 KB";
    // Below 80 pixels the strip shows nothing. From 80 it shows the percent and file count, from
    // 320 the byte labels join, and from 560 the device and file counts are spelled out.
    const struct {
        std::int32_t width;
        std::optional<std::u16string> text;
    } cases[] = {
        {79, std::nullopt},
        {80, u"发送 40% / Sending   2/6"},
        {319, u"发送 40% / Sending   2/6"},
        {320, u"发送 40% / Sending   1.5 KB / 3.0 KB   2/6 files"},
        {559, u"发送 40% / Sending   1.5 KB / 3.0 KB   2/6 files"},
        {560, u"发送 40% / Sending   1.5 KB / 3.0 KB   设备/Devices 1/3   文件/Files 2/6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto content = transfer_strip_content(c.width, batch, 4, 2, false, true);
        ASSERT_EQ(content.has_value(), c.text.has_value());
        if (content) {
            EXPECT_EQ(content->text, *c.text);
            EXPECT_EQ(content->color, palette::accent_blue);
            // The track fills the percent's share of the width in whole pixels; for example 319 *
            // 40 / 100 = 127.
            EXPECT_EQ(content->track_fill, c.width * 40 / 100);
        }
    }
    // With no batch, nothing checked or focused and neither mode flag set, a 79-wide strip still
    // shows nothing.
    EXPECT_FALSE(transfer_strip_content(79, std::nullopt, 0, -1, false, false));

    // A finished batch whose files all failed reports the failures in red with the track full.
    batch.in_progress = false;
    batch.percent = 100;
    batch.files_sent = 0;
    batch.files_failed = 6;
    const auto failed = transfer_strip_content(100, batch, 0, -1, false, false);
    EXPECT_EQ(failed->text, u"批量发送完成 / Finished   6/6   失败/Failed 6");
    EXPECT_EQ(failed->color, palette::danger_red);
    EXPECT_EQ(failed->track_fill, 100);
    // All files sent with none failed turns the strip green.
    batch.files_failed = 0;
    batch.files_sent = 6;
    EXPECT_EQ(transfer_strip_content(100, batch, 0, -1, false, false)->color,
              palette::success_green);
    // A running batch at 0 percent fills none of the track.
    batch.in_progress = true;
    batch.percent = 0;
    EXPECT_EQ(transfer_strip_content(100, batch, 0, -1, false, false)->track_fill, 0);
}

TEST(PaintRules, SelectionStripFollowsTheModes) {
    // With no batch the strip reports the selection. A checked count wins over the focus and the
    // modes, and view-only wins over group control. With nothing checked and focus at -1, it
    // prompts in muted text.
    const struct {
        std::size_t checked;
        std::int32_t focused;
        bool view_only, group;
        std::u16string text;
        RgbColor color;
    } cases[] = {
        {0, -1, true, true, u"选择画面即可操作 / Select a screen to control", palette::text_muted},
        {1, 3, true, true, u"已选 1 台 / Selected", palette::accent_blue},
        {0, 3, true, true, u"查看模式 / View only", palette::accent_blue},
        {0, 3, false, true, u"群控同步 / Group control", palette::accent_blue},
        {0, 0, false, false, u"单机控制 / Direct control", palette::accent_blue},
    };
    for (const auto& c : cases) {
        const auto content =
            transfer_strip_content(200, std::nullopt, c.checked, c.focused, c.view_only, c.group);
        ASSERT_TRUE(content);
        EXPECT_EQ(content->text, c.text);
        EXPECT_EQ(content->color, c.color);
        // The selection strip never has a track fill.
        EXPECT_FALSE(content->track_fill);
    }
}

TEST(PaintRules, OwnerButtonStyles) {
    // idle is default-constructed, while live sets three modes.
    const OwnerButtonModes idle;
    OwnerButtonModes live;
    live.group_control = true;
    live.wall_paused = true;
    live.settings_panel_open = true;
    const auto style = [](ControlId id, const OwnerButtonModes& modes, bool pressed = false,
                          bool disabled = false) {
        return owner_button_style(BuildFlavor::control, id, modes, pressed, disabled);
    };
    // In the control build with idle modes, the single-control button is styled as the active
    // choice: accent fill and page-coloured text.
    EXPECT_EQ(style(ControlId::mode_single_button, idle).fill, palette::accent_blue);
    EXPECT_EQ(style(ControlId::mode_single_button, idle).text, palette::page);
    // Pressed, the active button's fill is the colour the shading test expects for accent_blue
    // lowered by 18.
    EXPECT_EQ(style(ControlId::mode_single_button, idle, true).fill, (RgbColor{36, 93, 214}));
    // Turning group control on moves the active style from the single button to the group button.
    EXPECT_EQ(style(ControlId::mode_single_button, live).text, palette::text_muted);
    EXPECT_EQ(style(ControlId::mode_group_button, live).fill, palette::accent_blue);
    EXPECT_EQ(style(ControlId::select_all_button, idle, true).fill, (RgbColor{237, 237, 237}));
    // The connect button's colours follow the modes: a green fill under live and a red border
    // under idle.
    EXPECT_EQ(style(ControlId::connect_button, live).fill, palette::success_green);
    EXPECT_EQ(style(ControlId::connect_button, idle).border, palette::danger_red);
    // Disabled overrides the mode colours: white fill, plain border, muted text and the body font.
    EXPECT_EQ(style(ControlId::connect_button, live, false, true),
              (OwnerButtonStyle{palette::white, palette::border, palette::text_muted,
                                LauncherFontRole::body}));
    EXPECT_EQ(style(ControlId::settings_button, live).font, LauncherFontRole::icon);
    EXPECT_EQ(style(ControlId::settings_button, idle).text, palette::text_muted);
    EXPECT_EQ(style(ControlId::save_button, idle).fill, palette::band);
    EXPECT_EQ(style(ControlId::primary_action_button, idle).font, LauncherFontRole::heading);
    // The share build gives the quick-actions button a green border, so the build flavour also
    // changes styles.
    EXPECT_EQ(
        owner_button_style(BuildFlavor::share, ControlId::quick_actions_button, idle, false, false)
            .border,
        palette::success_green);

    // The FPS button is owner-drawn; the search edit is not.
    EXPECT_TRUE(is_owner_drawn_button(ControlId::fps_up_button));
    EXPECT_FALSE(is_owner_drawn_button(ControlId::search_edit));
    // Quick actions leaves 8 pixels on the left and 22 on the right of a 100-wide button. Settings
    // leaves 2 on each side of a 30-wide one.
    EXPECT_EQ(owner_button_text_rect(ControlId::quick_actions_button, {0, 0, 100, 30}),
              (LayoutRect{8, 0, 70, 30}));
    EXPECT_EQ(owner_button_text_rect(ControlId::settings_button, {0, 0, 30, 30}),
              (LayoutRect{2, 0, 26, 30}));
}

TEST(PaintRules, MenuItems) {
    // With the first flag set, the item is 236 by 9 whatever width is given. A plain item is at
    // least 236 wide and 30 high: a measured 500 gives 472, and no measurement gives 288.
    EXPECT_EQ(menu_item_size(true, 900), (MenuItemSize{236, 9}));
    EXPECT_EQ(menu_item_size(false, 0), (MenuItemSize{236, 30}));
    EXPECT_EQ(menu_item_size(false, 500), (MenuItemSize{472, 30}));
    EXPECT_EQ(menu_item_size(false, std::nullopt), (MenuItemSize{288, 30}));
    // The second flag overrides the tone with muted text. With the third flag set, a danger item
    // stays red while a plain one turns accent blue. A warning item with neither flag is amber.
    EXPECT_EQ(menu_item_text_color(MenuTone::danger, false, true), palette::danger_red);
    EXPECT_EQ(menu_item_text_color(MenuTone::danger, true, true), palette::text_muted);
    EXPECT_EQ(menu_item_text_color(MenuTone::plain, false, true), palette::accent_blue);
    EXPECT_EQ(menu_item_text_color(MenuTone::plain, false, false), palette::text_dark);
    EXPECT_EQ(menu_item_text_color(MenuTone::warning, false, false), palette::warning_amber);
}

}  // namespace
}  // namespace brenmarlow::launcher
