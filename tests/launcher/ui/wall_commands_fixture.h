#pragma once
// A launcher window on a fake port with its settings controls filled, a data folder of its own
// and a client area, for the tests of the wall's view, group and policy commands.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/workspace_file.h"

namespace brenmarlow::launcher::testing {

struct CommandDataFolder {
    std::filesystem::path path;
    CommandDataFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-commands-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~CommandDataFolder() { std::filesystem::remove_all(path); }
};

struct WallCommandFixture : ::testing::Test {
    CommandDataFolder data;
    FakeWindowPort port;
    LauncherWindow window;

    WallCommandFixture() {
        port.client = LayoutRect{0, 0, 1600, 900};
        window.port = &port;
        window.context.flavor = BuildFlavor::control;
        window.context.data_directory = data.path;
        port.add_control(ControlId::config_path_edit).text =
            utf8_to_wide((data.path / "client.conf").string());
        port.add_control(ControlId::transport_encryption_combo, true);
        port.add_control(ControlId::capture_backend_combo, true);
        for (auto id : {ControlId::video_codec_combo, ControlId::video_quality_combo,
                        ControlId::layout_combo, ControlId::sort_combo}) {
            port.add_control(id, true);
        }
        fill_codec_combo(port, ControlId::video_codec_combo);
        fill_quality_combo(port, ControlId::video_quality_combo);
        fill_layout_combo(port, ControlId::layout_combo);
        fill_sort_combo(port, ControlId::sort_combo);
        port.add_control(ControlId::capture_fps_edit).text = u"30";
        port.add_control(ControlId::search_edit);
        port.add_control(ControlId::status_label);
        port.add_control(ControlId::wall_scrollbar);
    }

    // "pc-000", "pc-001", ... known to the wall, none online.
    void add_devices(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::string id = std::to_string(i);
            window.devices.device_ids.push_back("pc-" + std::string(3 - id.size(), '0') + id);
        }
        // Untitled: each entry holds its index's default label.
        window.devices.screen_titles.clear();
        for (std::size_t i = 0; i < window.devices.device_ids.size(); ++i) {
            window.devices.screen_titles.push_back(free_slot_label(static_cast<std::int64_t>(i)));
        }
    }

    std::u16string status() const { return port.text(ControlId::status_label); }

    // The workspace as the file on disk holds it.
    ScreenWallWorkspace saved_workspace() const {
        const auto text = read_whole_file(screen_wall_workspace_path(window.context));
        EXPECT_TRUE(text.has_value());
        return text ? parse_screen_wall_workspace(*text) : ScreenWallWorkspace{};
    }
    bool workspace_saved() const {
        return std::filesystem::exists(screen_wall_workspace_path(window.context));
    }
};

}  // namespace brenmarlow::launcher::testing
