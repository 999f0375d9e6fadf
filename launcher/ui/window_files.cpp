#include "launcher/ui/window_files.h"

#include <stdexcept>
#include <unordered_set>

#include "launcher/client_launch_config.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/device_order.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/workspace_file.h"

namespace brenmarlow::launcher {
namespace {

// The list as a workspace file reads it back, up to its limit: no empty id and no repeat, so
// the first entries keep their indexes and with them their titles.
std::vector<std::string> storable_device_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    std::unordered_set<std::string_view> seen;
    for (const auto& id : ids) {
        if (!id.empty() && seen.insert(id).second) {
            kept.push_back(id);
        }
    }
    return kept;
}

// Replaces the list, each title moving with its device; true when a title moved.
bool rebind_device_ids(WallDeviceList& devices, std::vector<std::string> device_ids) {
    std::vector<std::u16string> titles =
        rebind_screen_titles(devices.device_ids, devices.screen_titles, device_ids);
    devices.device_ids = std::move(device_ids);
    if (titles == devices.screen_titles) {
        return false;
    }
    devices.screen_titles = std::move(titles);
    return true;
}

// The titles file is read back by list index, so the list it belongs to is written with it. The
// workspace text is made first: a name that cannot be written stops the save before any file.
void write_titles_and_workspace(WallDeviceList& devices, const LauncherContext& context,
                                bool titles) {
    devices.workspace.device_ids = devices.device_ids;
    const std::string text = format_screen_wall_workspace(devices.workspace);
    if (titles) {
        launcher::save_screen_wall_titles(screen_wall_titles_path(context), devices.screen_titles);
    }
    save_screen_wall_workspace_text(screen_wall_workspace_path(context), text);
}

}  // namespace

void load_screen_wall_titles(WallDeviceList& devices, const LauncherContext& context) {
    devices.screen_titles = launcher::load_screen_wall_titles(screen_wall_titles_path(context));
}

void save_screen_wall_titles(WallDeviceList& devices, const LauncherContext& context) {
    rebind_device_ids(devices, storable_device_ids(devices.device_ids));
    write_titles_and_workspace(devices, context, true);
}

void load_screen_wall_workspace(WallDeviceList& devices, const LauncherContext& context) {
    devices.workspace = ScreenWallWorkspace{};
    if (const auto text = read_whole_file(screen_wall_workspace_path(context))) {
        devices.workspace = parse_screen_wall_workspace(*text);
        if (is_checked_filter_mode(devices.workspace.sort_mode)) {
            devices.workspace.sort_mode = ScreenWallSortMode::name;
        }
    }
    devices.device_ids = devices.workspace.device_ids;
}

void save_screen_wall_workspace(WallDeviceList& devices, const LauncherContext& context) {
    const bool moved = rebind_device_ids(devices, storable_device_ids(devices.device_ids));
    write_titles_and_workspace(devices, context, moved);
}

void set_wall_device_ids(WallDeviceList& devices, const LauncherContext& context,
                         std::vector<std::string> device_ids) {
    if (rebind_device_ids(devices, std::move(device_ids))) {
        save_screen_wall_titles(devices, context);
    }
}

void save_client_config_and_profile(LauncherWindow& window) {
    const std::string config_path =
        window.port == nullptr ? std::string{}
                               : wide_to_utf8(window.port->text(ControlId::config_path_edit));
    if (config_path.empty()) {
        throw std::invalid_argument("--config path is required.");
    }
    write_client_config(config_path, client_launch_config_from_controls(window));
    write_launcher_profile(window.context, launcher_profile_from_controls(window));
    set_status_text(window, u"配置和个人设置已保存 / Config and profile saved.");
}

}  // namespace brenmarlow::launcher
