#pragma once
// The window's data files: the screen titles and the workspace of the wall, and the client
// configuration with the profile. Titles stay bound to devices: a new device order is applied to
// `device_ids` and `screen_titles` together, and the titles file is saved whenever that moves a
// title, so the file (one line per list index) keeps matching the list. UI thread.

#include <string>
#include <vector>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// The titles file of the window's context into `screen_titles`; defaults when it is missing.
void load_screen_wall_titles(LauncherWindow& window);
// Saves the titles and, since they are read back by list index, the workspace with the device
// list they belong to. "Could not write screen wall titles." when the file cannot be written.
void save_screen_wall_titles(LauncherWindow& window);
// Resets the workspace, reads the file when there is one (a checked filter mode comes back as by
// name) and takes its device list as the window's.
void load_screen_wall_workspace(LauncherWindow& window);
// Writes the window's device list into the workspace and saves it; the list is first reduced to
// what the file can hold, with the titles following their devices.
void save_screen_wall_workspace(LauncherWindow& window);

// Replaces the device list; each title moves with its device and the titles file is saved when
// a title moved.
void set_wall_device_ids(LauncherWindow& window, std::vector<std::string> device_ids);

// Writes the client configuration named by the configuration path control and the profile, both
// read from the controls. std::invalid_argument "--config path is required." for an empty path.
void save_client_config_and_profile(LauncherWindow& window);

}  // namespace brenmarlow::launcher
