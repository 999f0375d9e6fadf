#pragma once
// The launcher core's operations on the launcher window: the profile at start and on save, the
// packaged agent configuration of the sharing product, and the connection fields checked before
// every LAN or relay operation. UI thread; exceptions carry the sentence the operator sees.

#include <filesystem>
#include <string_view>

#include "launcher/lan_connection_settings.h"
#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Reads the flavor's profile (or the legacy one) into the controls; false when there is none.
// Parse errors propagate and leave the controls untouched.
bool load_launcher_profile(LauncherWindow& window);
// Writes the profile made from the controls; refusals come before any file is touched.
void save_launcher_profile(LauncherWindow& window);

// Sharing product only: a "client.public.conf" beside the executable fills the controls, marks
// the window as started from a package (the agent client then starts by itself) and says so.
bool load_client_config_file(LauncherWindow& window);

// A path typed relative to the configuration file field's folder.
std::filesystem::path resolve_config_relative_path(const LauncherWindow& window,
                                                   std::u16string_view path);

ConnectionFieldTexts connection_field_texts(const LauncherWindow& window);
// The window's connection fields checked for one operation; the LAN address comes from this
// machine and its choice is logged.
LauncherConnectionSettings validate_connection_settings(
    const LauncherWindow& window, LanAddressPurpose purpose = LanAddressPurpose::lan_operation);

}  // namespace brenmarlow::launcher
