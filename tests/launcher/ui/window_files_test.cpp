/*
 * Checks how the window keeps the screen-wall titles, the workspace list and the connection
 * settings on disk, and that saving refuses to run without a config path. Each test gets a fresh
 * folder from mkdtemp, set as the window's data directory and deleted afterwards, so every file
 * the code writes lands there. A FakeWindowPort stands in for the controls, and the window's
 * context uses the control flavour. Reloads copy the context into a second LauncherWindow, as a
 * later start would, and read the same files back.
 */
#include "launcher/ui/window_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/device_order.h"
#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/settings_values.h"

namespace brenmarlow::launcher {
namespace {

// Binary mode hands the bytes back unchanged, so the tests can search for exact "\n"-ended lines.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct FilesFixture : ::testing::Test {
    std::filesystem::path folder;
    FakeWindowPort port;
    LauncherWindow window;

    // mkdtemp overwrites the XXXXXX in the string's own buffer, which is why the pattern is a
    // non-const std::string.
    FilesFixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-files-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        window.port = &port;
        window.context.flavor = BuildFlavor::control;
        window.context.data_directory = folder;
    }
    ~FilesFixture() override { std::filesystem::remove_all(folder); }

    // One title per line, so a line's index is the index of the device that title belongs to.
    std::vector<std::string> title_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(folder / "screen-wall-titles.txt"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(FilesFixture, ANewOrderMovesTitlesAndSavesThem) {
    // With no titles file, every one of the 10000 title entries holds its default.
    load_screen_wall_titles(window.devices, window.context);  // no file: every entry its default
    window.devices.device_ids = {"a", "b", "c"};
    // Only the order changes, and every title is still a default, so no title moves and nothing is
    // written.
    set_wall_device_ids(window.devices, window.context, {"c", "b", "a"});
    EXPECT_FALSE(std::filesystem::exists(folder / "screen-wall-titles.txt"));  // nothing moved

    window.devices.screen_titles[2] = u"Alpha";  // device a
    // Device a moves from index 2 to index 1, and its title follows it. Index 0, now b's, gets the
    // free-slot label for 0.
    set_wall_device_ids(window.devices, window.context, {"b", "a"});
    EXPECT_EQ(window.devices.screen_titles[1], u"Alpha");
    EXPECT_EQ(window.devices.screen_titles[0], free_slot_label(0));
    const auto lines = title_lines();
    // The file holds every entry, one per line, not just the ones that were set.
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_EQ(lines[1], "Alpha");
    // Slot 0 has no device bound, so it shows the free-slot label, numbered from 01.
    EXPECT_EQ(slot_display_title(window, 0), u"空闲槽位 01");

    // The list the titles belong to was saved with them: the next start binds them again.
    LauncherWindow reloaded;
    reloaded.context = window.context;
    load_screen_wall_titles(reloaded.devices, reloaded.context);
    load_screen_wall_workspace(reloaded.devices, reloaded.context);
    EXPECT_EQ(reloaded.devices.device_ids, (std::vector<std::string>{"b", "a"}));
    // The title is found through the slot's device index (a is index 1 in the reloaded list), not
    // through the slot number 4.
    reloaded.wall.slot_records[4].device_id = "a";
    reloaded.wall.slot_records[4].device_index = 1;
    EXPECT_EQ(slot_display_title(reloaded, 4), u"Alpha");
}

TEST_F(FilesFixture, WorkspaceSavesWhatItCanHoldAndLoadsWithoutCheckedFilters) {
    load_screen_wall_titles(window.devices, window.context);
    // The empty id and the second "a" should be dropped on save, so b moves from index 3 to 1.
    window.devices.device_ids = {"a", "", "a", "b"};
    window.devices.screen_titles[3] = u"Bee";
    window.devices.workspace.sort_mode = ScreenWallSortMode::checked_only;
    save_screen_wall_workspace(window.devices, window.context);
    // The list lost the empty id and the repeat, and the title of b went with it.
    EXPECT_EQ(window.devices.device_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(window.devices.screen_titles[1], u"Bee");
    EXPECT_EQ(title_lines()[1], "Bee");

    LauncherWindow loaded;
    loaded.context = window.context;
    // The stale list is there to show that loading replaces the ids rather than merging with them.
    loaded.devices.device_ids = {"stale"};
    load_screen_wall_workspace(loaded.devices, loaded.context);
    load_screen_wall_titles(loaded.devices, loaded.context);
    EXPECT_EQ(loaded.devices.device_ids, (std::vector<std::string>{"a", "b"}));
    // checked_only was saved but comes back as name: a loaded workspace never starts with the
    // checked filter on.
    EXPECT_EQ(loaded.devices.workspace.sort_mode, ScreenWallSortMode::name);
    EXPECT_EQ(device_title_at(1, loaded.devices.device_ids, loaded.devices.screen_titles), u"Bee");

    // Without the workspace file, loading clears the ids and resets the workspace to its defaults.
    std::filesystem::remove(folder / "screen-wall-workspace.txt");
    load_screen_wall_workspace(loaded.devices, loaded.context);
    EXPECT_TRUE(loaded.devices.device_ids.empty());
    EXPECT_EQ(loaded.devices.workspace, ScreenWallWorkspace{});
}

TEST_F(FilesFixture, ConnectionSettingsSelectTheLanSecretAndRequiredEncryption) {
    // The encryption combo starts at "disabled" so the test can see the settings switch it to
    // "required".
    port.add_control(ControlId::transport_encryption_combo, true);
    for (auto text : {u"disabled", u"optional", u"required"}) {
        add_combo_item(port, ControlId::transport_encryption_combo, text, 0);
    }
    port.select_text(ControlId::transport_encryption_combo, u"disabled");
    for (auto id :
         {ControlId::video_codec_combo, ControlId::video_quality_combo, ControlId::layout_combo}) {
        port.add_control(id, true);
    }
    fill_codec_combo(port, ControlId::video_codec_combo);
    fill_quality_combo(port, ControlId::video_quality_combo);
    fill_layout_combo(port, ControlId::layout_combo);
    // A plain edit, left empty, so the 60 read below comes from show_connection_settings.
    port.add_control(ControlId::capture_fps_edit);

    show_connection_settings(window, u"", "hevc", 75, "smooth");

    // Both files live under the data folder's lan-wall folder, and the edits must show those full
    // paths.
    const auto token = folder / "lan-wall" / "server.token";
    const auto secret = folder / "lan-wall" / "transport.secret";
    EXPECT_EQ(port.text(ControlId::token_file_edit), utf8_to_wide(token.string()));
    EXPECT_EQ(port.text(ControlId::transport_secret_edit), utf8_to_wide(secret.string()));
    EXPECT_EQ(port.selected_text(ControlId::transport_encryption_combo), u"required");
    EXPECT_EQ(port.text(ControlId::device_id_edit), u"viewer-001");
    EXPECT_EQ(port.text(ControlId::target_id_edit), u"host-001");
    EXPECT_EQ(port.text(ControlId::capture_fps_edit), u"60");
    EXPECT_EQ(selected_video_codec(port, ControlId::video_codec_combo), "hevc");
    EXPECT_EQ(selected_quality_key(port, ControlId::video_quality_combo), "smooth");
    EXPECT_EQ(port.text(ControlId::status_label),
              u"配置和个人设置已保存 / Config and profile saved.");

    // The same choices must reach the written client config and the saved profile, not only the
    // controls.
    const std::string config = read_file(folder / "client.public.conf");
    EXPECT_NE(config.find("transport_encryption=required\n"), std::string::npos) << config;
    EXPECT_NE(config.find("transport_secret_file=" + secret.string() + "\n"), std::string::npos);
    EXPECT_NE(config.find("jpeg_quality=70\n"), std::string::npos);
    const auto profile = read_launcher_profile(window.context);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->transport_secret_file, secret.string());
    EXPECT_EQ(profile->transport_encryption, "required");
}

// The fixture never sets a config path, so the save must throw; FAIL is reached only if it
// returns.
TEST_F(FilesFixture, SavingNeedsAConfigPath) {
    try {
        save_client_config_and_profile(window);
        FAIL() << "saved without a path";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "--config path is required.");
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
