#pragma once
// The window's data files: the screen titles and the workspace of the wall, and the client
// configuration with the profile. Titles stay bound to devices: a new device order is applied to
// `device_ids` and `screen_titles` together, and the titles file is saved whenever that moves a
// title, so the file (one line per list index) keeps matching the list. UI thread.

#include <string>
#include <vector>

#include "launcher/launcher_files.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_device_list.h"

namespace brenmarlow::launcher {

// The titles file of the context into `screen_titles`; defaults when it is missing.
void load_screen_wall_titles(WallDeviceList& devices, const LauncherContext& context);
// Saves the titles and, since they are read back by list index, the workspace with the device
// list they belong to. "Could not write screen wall titles." when the file cannot be written.
void save_screen_wall_titles(WallDeviceList& devices, const LauncherContext& context);
// Resets the workspace, reads the file when there is one (a checked filter mode comes back as by
// name) and takes its device list as the wall's.
void load_screen_wall_workspace(WallDeviceList& devices, const LauncherContext& context);
// Writes the device list into the workspace and saves it; the list is first reduced to
// what the file can hold, with the titles following their devices.
void save_screen_wall_workspace(WallDeviceList& devices, const LauncherContext& context);

// Replaces the device list; each title moves with its device and the titles file is saved when
// a title moved.
void set_wall_device_ids(WallDeviceList& devices, const LauncherContext& context,
                         std::vector<std::string> device_ids);

// Writes the client configuration named by the configuration path control and the profile, both
// read from the controls. std::invalid_argument "--config path is required." for an empty path.
void save_client_config_and_profile(LauncherWindow& window);

}  // namespace brenmarlow::launcher
