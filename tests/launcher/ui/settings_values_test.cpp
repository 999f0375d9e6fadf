/*
 * Tests how launcher settings are read from and written to window controls through FakeWindowPort.
 * The settings covered are the capture FPS edit or combo, the codec, quality, layout and sort
 * combos, list splitting, and the profile and launch config gathered from a whole window. The
 * fixture registers four combos and an edit on the port, points window.port at it and fills the
 * combos with their standard items. Each test therefore starts from the fillers' default
 * selections. Unknown or unreadable values mostly fall back to a default rather than failing.
 */
#include "launcher/ui/settings_values.h"

#include <gtest/gtest.h>

#include "launcher/ui/fake_window_port.h"

namespace brenmarlow::launcher {
namespace {

struct SettingsFixture : ::testing::Test {
    FakeWindowPort port;
    LauncherWindow window;

    // The four controls added with true are the ones filled with items; the FPS edit is added
    // without it.
    SettingsFixture() {
        window.port = &port;
        port.add_control(ControlId::video_codec_combo, true);
        port.add_control(ControlId::video_quality_combo, true);
        port.add_control(ControlId::layout_combo, true);
        port.add_control(ControlId::sort_combo, true);
        port.add_control(ControlId::capture_fps_edit);
        fill_codec_combo(port, ControlId::video_codec_combo);
        fill_quality_combo(port, ControlId::video_quality_combo);
        fill_layout_combo(port, ControlId::layout_combo);
        fill_sort_combo(port, ControlId::sort_combo);
    }
};

TEST_F(SettingsFixture, FpsTextsReadLikeWcstol) {
    struct Case {
        std::u16string text;
        std::int32_t fps;
    };
    // Parsing follows wcstol: leading blanks and a sign are accepted. Any trailing character, even
    // a space, rejects the text and gives the default 30. Parsed values are clamped to 1..60, and
    // a number too large for the type reads as 60.
    const Case cases[] = {{u"", 30},
                          {u"12", 12},
                          {u" 12", 12},
                          {u"12 ", 30},
                          {u"12a", 30},
                          {u"0", 1},
                          {u"-5", 1},
                          {u"99", 60},
                          {u"+7", 7},
                          {u"-", 30},
                          {u"99999999999999999999", 60}};
    for (const auto& c : cases) {
        port.set_text(ControlId::capture_fps_edit, c.text);
        EXPECT_EQ(read_capture_fps(port, ControlId::capture_fps_edit), c.fps)
            << std::string(c.text.begin(), c.text.end());
    }
    EXPECT_EQ(read_capture_fps(port, ControlId::fps_up_button), 30);  // no such control
}

TEST_F(SettingsFixture, FpsWritesAndStepsStayInRange) {
    // Writes clamp differently from reads: 0 and negative values show the default 30, not 1, while
    // 75 is capped at 60.
    for (auto [value, shown] : {std::pair{0, u"30"}, {-4, u"30"}, {75, u"60"}, {12, u"12"}}) {
        write_capture_fps(port, ControlId::capture_fps_edit, value);
        EXPECT_EQ(port.text(ControlId::capture_fps_edit), shown) << value;
    }
    write_capture_fps(port, ControlId::capture_fps_edit, 60);
    // Stepping up from 60 stays at 60.
    step_capture_fps(port, ControlId::capture_fps_edit, 1);
    EXPECT_EQ(port.text(ControlId::capture_fps_edit), u"60");
    port.set_text(ControlId::capture_fps_edit, u"abc");
    // Unparsable text is taken as 30 before stepping, so a step down gives 29.
    step_capture_fps(port, ControlId::capture_fps_edit, -1);
    EXPECT_EQ(port.text(ControlId::capture_fps_edit), u"29");

    // An FPS combo box is read and written by item data.
    port.add_control(ControlId::fps_down_button, true);
    for (std::int64_t fps : {10, 30, 60}) {
        add_combo_item(port, ControlId::fps_down_button, u"x", fps);
    }
    EXPECT_EQ(read_capture_fps(port, ControlId::fps_down_button), 30);  // nothing selected
    // 75 is clamped to 60, and the item whose data is 60 becomes selected.
    write_capture_fps(port, ControlId::fps_down_button, 75);
    EXPECT_EQ(read_capture_fps(port, ControlId::fps_down_button), 60);
}

TEST_F(SettingsFixture, CodecComboIsReadByItemData) {
    EXPECT_EQ(port.selected_text(ControlId::video_codec_combo), u"自动 / Auto");
    // h265 is accepted as a name for the HEVC item, whose data reads back as hevc.
    select_video_codec(port, ControlId::video_codec_combo, "h265");
    EXPECT_EQ(port.selected_text(ControlId::video_codec_combo), u"H.265 / HEVC");
    EXPECT_EQ(selected_video_codec(port, ControlId::video_codec_combo), "hevc");
    // Matching is case-sensitive: HEVC matches no name, so the selection falls back to Auto.
    select_video_codec(port, ControlId::video_codec_combo, "HEVC");
    EXPECT_EQ(port.selected_text(ControlId::video_codec_combo), u"自动 / Auto");
    EXPECT_EQ(selected_video_codec(port, ControlId::video_codec_combo), "auto");
    select_video_codec(port, ControlId::video_codec_combo, "jpeg");
    EXPECT_EQ(selected_video_codec(port, ControlId::video_codec_combo), "jpeg");
    // No selection reads as auto.
    port.set_combo_selection(ControlId::video_codec_combo, -1);
    EXPECT_EQ(selected_video_codec(port, ControlId::video_codec_combo), "auto");
}

TEST_F(SettingsFixture, QualityLayoutAndSortFallBackToDefaults) {
    // The filler leaves balanced selected.
    EXPECT_EQ(selected_quality_key(port, ControlId::video_quality_combo), "balanced");
    select_quality_preset(port, ControlId::video_quality_combo, "ultra");
    EXPECT_EQ(selected_quality_preset(port, ControlId::video_quality_combo).video_bitrate_kbps,
              16000);
    // An unknown key selects balanced again.
    select_quality_preset(port, ControlId::video_quality_combo, "nonsense");
    EXPECT_EQ(selected_quality_key(port, ControlId::video_quality_combo), "balanced");

    // The layout combo holds 21 items with Auto first, and its drop-down is 260 wide.
    EXPECT_EQ(port.find(ControlId::layout_combo)->items.size(), 21u);
    EXPECT_EQ(port.find(ControlId::layout_combo)->items[0].text, u"自动");
    EXPECT_EQ(port.find(ControlId::layout_combo)->items[4].text, u"4");
    EXPECT_EQ(port.find(ControlId::layout_combo)->dropped_width, 260);
    select_layout_option(port, ControlId::layout_combo, "4x3");
    EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), "4x3");
    // Layout ids also match case-sensitively, so 4X3 falls back to auto.
    select_layout_option(port, ControlId::layout_combo, "4X3");
    EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), "auto");
    // Item data that cannot be a row reads as the default layout.
    port.control(ControlId::layout_combo).items[0].data = 999;
    port.set_combo_selection(ControlId::layout_combo, 0);
    EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), "auto");

    // Sort modes round-trip through the combo. Both the checked and unchecked filters count as
    // checked-filter modes.
    select_sort_mode(port, ControlId::sort_combo, ScreenWallSortMode::checked_only);
    EXPECT_EQ(selected_sort_mode(port, ControlId::sort_combo), ScreenWallSortMode::checked_only);
    EXPECT_TRUE(is_checked_filter_mode(ScreenWallSortMode::unchecked_only));
    EXPECT_FALSE(is_checked_filter_mode(ScreenWallSortMode::online_first));
    EXPECT_EQ(port.find(ControlId::sort_combo)->dropped_width, 240);
}

TEST_F(SettingsFixture, ComboHelpersOnMissingOrFailingControls) {
    // A missing control returns the caller's fallback, here 7.
    EXPECT_EQ(combo_selected_data(port, ControlId::capture_backend_combo, 7), 7);
    select_combo_text(port, ControlId::capture_backend_combo, u"auto");  // no control: nothing
    EXPECT_FALSE(port.has_control(ControlId::capture_backend_combo));

    port.add_control(ControlId::transport_encryption_combo, true);
    for (auto text : {u"disabled", u"optional", u"required"}) {
        add_combo_item(port, ControlId::transport_encryption_combo, text, 0);
    }
    // Text selection ignores case, so REQUIRED picks required.
    select_combo_text(port, ControlId::transport_encryption_combo, u"REQUIRED");
    EXPECT_EQ(combo_selected_text(port, ControlId::transport_encryption_combo), u"required");
    // Empty text leaves the current selection as it was.
    select_combo_text(port, ControlId::transport_encryption_combo, u"");
    EXPECT_EQ(combo_selected_text(port, ControlId::transport_encryption_combo), u"required");

    // While the port refuses new items, add_combo_item adds nothing, and the sort combo keeps its
    // five filled items.
    port.refuse_combo_items = true;
    add_combo_item(port, ControlId::sort_combo, u"extra", 9);
    EXPECT_EQ(port.combo_count(ControlId::sort_combo), 5);
}

TEST(SplitListText, SeparatorsTrimmingAndDuplicates) {
    // Semicolons, commas and whitespace split items, but a space inside an item is kept. Each item
    // is trimmed, and empty pieces are dropped.
    EXPECT_EQ(split_list_text(u"viewer-001; viewer-002,,  viewer 003 "),
              (std::vector<std::u16string>{u"viewer-001", u"viewer-002", u"viewer 003"}));
    // Duplicates are kept, in their original order.
    EXPECT_EQ(split_list_text(u"a,a;\t\r\n,b"), (std::vector<std::u16string>{u"a", u"a", u"b"}));
    EXPECT_TRUE(split_list_text(u"").empty());
    // Input made only of separators gives an empty list.
    EXPECT_TRUE(split_list_text(u" ;, ").empty());
}

TEST_F(SettingsFixture, ProfileAndConfigReadFromTheControls) {
    port.set_text(ControlId::server_edit, u"relay.example:38580");
    port.set_text(ControlId::token_file_edit, u"token.txt");
    // A secret path of only blanks counts as no secret.
    port.set_text(ControlId::transport_secret_edit, u" \t");
    port.set_text(ControlId::device_id_edit, u"viewer-9");
    port.set_text(ControlId::capture_fps_edit, u"12");
    // A checked disable-input box turns remote input off in the profile.
    port.set_checked(ControlId::disable_input_checkbox, true);
    select_video_codec(port, ControlId::video_codec_combo, "jpeg");
    select_quality_preset(port, ControlId::video_quality_combo, "hd");
    select_layout_option(port, ControlId::layout_combo, "6x4");
    // A scroll position of 2 is saved as page 3.
    window.devices.scroll_position = 2;
    window.devices.search_text = u"lab";
    window.input_request_policy = u"ask";

    const auto profile = launcher_profile_from_controls(window);
    EXPECT_EQ(profile.server, "relay.example:38580");
    EXPECT_EQ(profile.transport_encryption, "disabled");  // a blank secret path
    EXPECT_EQ(profile.device_id, "viewer-9");
    EXPECT_FALSE(profile.remote_input_enabled);
    EXPECT_EQ(profile.video_codec, "auto");  // whatever the combo shows
    EXPECT_EQ(profile.capture_backend, "auto");
    EXPECT_EQ(profile.capture_fps, 12);
    EXPECT_EQ(profile.video_quality, "hd");
    EXPECT_EQ(profile.screen_wall_layout, "6x4");
    EXPECT_EQ(profile.screen_wall_page, 3);
    EXPECT_EQ(profile.screen_wall_search, "lab");
    EXPECT_EQ(profile.input_request_policy, "ask");

    // With a secret path present, the launch config requires encryption.
    port.set_text(ControlId::transport_secret_edit, u"secret.file");
    const auto config = client_launch_config_from_controls(window);
    EXPECT_EQ(config.transport_encryption, "required");
    EXPECT_EQ(config.transport_secret_file, "secret.file");
    EXPECT_EQ(config.reconnect_attempts, 3);
    EXPECT_EQ(config.jpeg_quality, 92);
    EXPECT_EQ(config.video_bitrate_kbps, 8000);
    EXPECT_EQ(config.capture_fps, 12);
    EXPECT_EQ(config.device_id, "");
    EXPECT_EQ(config.video_codec, "auto");
    EXPECT_TRUE(config.keep_awake);
}

}  // namespace
}  // namespace brenmarlow::launcher
