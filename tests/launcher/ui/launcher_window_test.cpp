/*
 * Checks how LauncherWindow keeps its state and mirrors it in controls, through a FakeWindowPort
 * that records each control's text, check, visibility and repaints. The fixture gives each test
 * its own temporary data folder, so profile loads, commits and saved files land there and vanish
 * with it. It also creates the combos that showing a profile selects in. The tests cover fresh
 * defaults, showing a profile, committing edited screen titles and group names, and which buttons
 * enable for focus, checks, pause and batch.
 */
#include "launcher/ui/launcher_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/window_files.h"

namespace brenmarlow::launcher {
namespace {

// A data folder of the test's own.
struct DataFolder {
    std::filesystem::path path;
    DataFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-window-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer with unique characters and creates
        // the folder, so pattern must be a writable copy.
        path = ::mkdtemp(pattern.data());
    }
    // remove_all deletes the folder's whole tree when the test ends.
    ~DataFolder() { std::filesystem::remove_all(path); }
};

struct WindowFixture : ::testing::Test {
    DataFolder data;
    FakeWindowPort port;
    // Declared last, so it is destroyed before the port it points at and before the data folder.
    LauncherWindow window;

    WindowFixture() {
        window.port = &port;
        window.context.flavor = BuildFlavor::control;
        window.context.data_directory = data.path;
        port.add_control(ControlId::transport_encryption_combo, true);
        for (auto text : {u"disabled", u"optional", u"required"}) {
            // Every item's data is 0; the tests read the selection back by its text.
            add_combo_item(port, ControlId::transport_encryption_combo, text, 0);
        }
        port.add_control(ControlId::capture_backend_combo, true);
        add_combo_item(port, ControlId::capture_backend_combo, u"auto", 0);
        for (auto id : {ControlId::video_codec_combo, ControlId::video_quality_combo,
                        ControlId::layout_combo}) {
            port.add_control(id, true);
        }
        fill_codec_combo(port, ControlId::video_codec_combo);
        fill_quality_combo(port, ControlId::video_quality_combo);
        fill_layout_combo(port, ControlId::layout_combo);
        port.add_control(ControlId::capture_fps_edit);
    }
};

TEST(LauncherWindowRecord, FreshStateAndAccountMode) {
    LauncherWindow window;
    // A fresh window has no device in its slots and no visible slot order.
    EXPECT_EQ(window.wall.slot_records[0].device_index, no_device_index);
    EXPECT_EQ(window.wall.slot_records[99].device_index, no_device_index);
    EXPECT_EQ(window.wall.visible_slot_order[50], -1);
    EXPECT_EQ(window.devices.workspace.current_group, "all");
    EXPECT_FALSE(is_account_mode(window));
    // The shared_ptr aliases the window itself with a no-op deleter, so nothing is freed when it
    // goes.
    window.account_session = std::shared_ptr<account::AccountSession>(
        reinterpret_cast<account::AccountSession*>(&window), [](account::AccountSession*) {});
    EXPECT_FALSE(is_account_mode(window));    // only one of the two
    set_status_text(window, u"no port yet");  // harmless before the window exists
}

TEST_F(WindowFixture, DefaultProfileShowsInTheControls) {
    LauncherProfile profile = default_launcher_profile(window.context);
    EXPECT_EQ(profile.device_id, "host-001");
    EXPECT_EQ(profile.capture_fps, 30);
    EXPECT_EQ(profile.video_quality, "balanced");
    EXPECT_EQ(profile.screen_wall_layout, "auto");
    // rfind at position 0 tests whether the list starts with these three viewers.
    EXPECT_EQ(profile.allowed_viewers.rfind("viewer-001, viewer-wall-001, viewer-control-001", 0),
              0u);
    EXPECT_EQ(profile.allowed_viewers, profile.input_grantees);

    // A page below 1 shows as page 1. The scroll position is the page minus one, so page 4 later
    // gives 3.
    profile.screen_wall_page = -3;
    // A search equal to the placeholder text counts as no search: the placeholder flag stays set,
    // the search text is empty and the search edit is hidden.
    profile.screen_wall_search = "搜索设备 / Search devices";
    // Remote input turned off shows as the disable-input box being checked.
    profile.remote_input_enabled = false;
    profile.video_quality = "ultra";
    profile.screen_wall_layout = "5x4";
    show_launcher_profile(window, profile);
    EXPECT_EQ(window.devices.page_number, 1);
    EXPECT_EQ(window.devices.scroll_position, 0);
    EXPECT_TRUE(window.devices.search_placeholder);
    EXPECT_TRUE(window.devices.search_text.empty());
    EXPECT_FALSE(port.find(ControlId::search_edit)->visible);
    EXPECT_TRUE(port.is_checked(ControlId::disable_input_checkbox));
    EXPECT_EQ(port.text(ControlId::capture_fps_edit), u"30");
    EXPECT_EQ(selected_quality_key(port, ControlId::video_quality_combo), "ultra");
    EXPECT_EQ(selected_layout_id(port, ControlId::layout_combo), "5x4");
    // With no transport secret found beside the token, the encryption combo shows disabled.
    EXPECT_EQ(combo_selected_text(port, ControlId::transport_encryption_combo), u"disabled");

    profile.screen_wall_page = 4;
    profile.screen_wall_search = "lab";
    show_launcher_profile(window, profile);
    EXPECT_EQ(window.devices.scroll_position, 3);
    EXPECT_EQ(window.devices.search_text, u"lab");
    EXPECT_TRUE(port.find(ControlId::search_edit)->visible);
}

TEST_F(WindowFixture, ASecretBesideTheTokenSelectsRequired) {
    const auto folder = data.path / "relay";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "server.token") << "token\n";
    std::ofstream(folder / "transport.secret") << "secret\n";
    LauncherProfile profile = default_launcher_profile(window.context);
    profile.config_path = (data.path / "client.public.conf").string();
    profile.token_file = "relay/server.token";  // relative to the configuration's folder
    // The token resolves to data/relay/server.token. The transport.secret file beside it fills the
    // secret field with its full path and selects required.
    show_launcher_profile(window, profile);
    EXPECT_EQ(port.text(ControlId::transport_secret_edit),
              utf8_to_wide((folder / "transport.secret").string()));
    EXPECT_EQ(combo_selected_text(port, ControlId::transport_encryption_combo), u"required");
}

TEST_F(WindowFixture, TitleCommitStoresTheDefaultForAnEmptyTitleAndRunsOnce) {
    window.devices.device_ids = {"a", "b"};
    window.devices.screen_titles = default_screen_wall_titles();
    port.add_control(ControlId::title_edit).text = u"  \tLab PC ";
    // The title lands at list index 1, not at slot 5.
    window.title_edit_index = 1;
    window.title_edit_slot = 5;
    commit_screen_title_edit(window);
    // Spaces and the tab are trimmed from both ends.
    EXPECT_EQ(window.devices.screen_titles[1], u"Lab PC");
    EXPECT_FALSE(port.has_control(ControlId::title_edit));
    EXPECT_EQ(window.title_edit_index, -1);
    EXPECT_EQ(port.text(ControlId::status_label), u"画面标题已保存 / Screen title saved.");
    EXPECT_TRUE(std::filesystem::exists(data.path / "screen-wall-titles.txt"));
    // The titles are read back by list index, so their list is saved with them.
    LauncherWindow reloaded;
    reloaded.context = window.context;
    load_screen_wall_workspace(reloaded.devices, reloaded.context);
    EXPECT_EQ(reloaded.devices.device_ids, window.devices.device_ids);

    // The edit losing the focus after Enter finds nothing left to commit.
    port.set_text(ControlId::status_label, u"");
    // The first commit removed the edit and reset the index, so this call leaves the status
    // untouched.
    commit_screen_title_edit(window);
    EXPECT_EQ(port.text(ControlId::status_label), u"");

    port.add_control(ControlId::title_edit).text = u"   ";
    window.title_edit_index = 1;
    commit_screen_title_edit(window);
    // A blank title stores the default label for its list index.
    EXPECT_EQ(window.devices.screen_titles[1], free_slot_label(1));

    // A long title keeps 80 UTF-16 units.
    port.add_control(ControlId::title_edit).text = std::u16string(200, u'\u5b9e');
    window.title_edit_index = 0;
    commit_screen_title_edit(window);
    // The 200 units are cut to 80.
    EXPECT_EQ(window.devices.screen_titles[0].size(), 80u);
}

TEST_F(WindowFixture, GroupCommitKeepsTheOldNameForAnEmptyOne) {
    window.devices.workspace.groups = {{"k", u"Old", {}}};
    port.add_control(ControlId::group_edit).text = u" ";
    window.group_edit_index = 0;
    // A blank name keeps the old name, writes no workspace file and sets no status.
    commit_group_name_edit(window);
    EXPECT_EQ(window.devices.workspace.groups[0].name, u"Old");
    EXPECT_FALSE(std::filesystem::exists(data.path / "screen-wall-workspace.txt"));
    EXPECT_EQ(port.text(ControlId::status_label), u"");

    port.add_control(ControlId::group_edit).text = u" New ";
    window.group_edit_index = 0;
    commit_group_name_edit(window);
    EXPECT_EQ(window.devices.workspace.groups[0].name, u"New");
    EXPECT_TRUE(std::filesystem::exists(data.path / "screen-wall-workspace.txt"));
    EXPECT_EQ(port.text(ControlId::status_label), u"分组名称已保存 / Group name saved.");
    EXPECT_EQ(window.group_edit_index, -1);
}

TEST_F(WindowFixture, ButtonsFollowFocusChecksPauseAndBatch) {
    port.add_control(ControlId::send_files_button);
    port.add_control(ControlId::quick_actions_button);
    struct Case {
        std::int32_t focused;
        bool checked;
        bool paused;
        bool batch;
        bool enabled;
    };
    // Send files needs a focused slot or a checked device, and turns off while the wall is paused
    // or a batch runs. Tracing the cases: slot 3 focused alone enables it, a check alone enables
    // it, and either one with pause or batch disables it. Quick actions follow the checks only.
    for (const Case c : {Case{-1, false, false, false, false},
                         {3, false, false, false, true},
                         {-1, true, false, false, true},
                         {3, true, true, false, false},
                         {3, true, false, true, false}}) {
        window.wall.focused_slot = c.focused;
        window.devices.checked_devices.clear();
        if (c.checked) {
            window.devices.checked_devices.insert("a");
        }
        window.wall.wall_paused = c.paused;
        update_send_files_button(window, c.batch);
        update_quick_actions_button(window);
        EXPECT_EQ(port.is_enabled(ControlId::send_files_button), c.enabled);
        EXPECT_EQ(port.is_enabled(ControlId::quick_actions_button), c.checked);
    }
    // An unchanged state is not repainted.
    const auto repaints = port.find(ControlId::quick_actions_button)->invalidations;
    update_quick_actions_button(window);
    EXPECT_EQ(port.find(ControlId::quick_actions_button)->invalidations, repaints);
}

}  // namespace
}  // namespace brenmarlow::launcher
