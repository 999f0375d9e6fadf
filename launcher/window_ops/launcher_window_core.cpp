/*
 * Thin adapters between the launcher window's edit controls and the profile and
 * connection-settings functions. Loading puts a found profile into the controls and returns false
 * when there is none. The packaged-config path also sets the window's autostart flag and a status
 * line. Field text is read through one helper that yields empty text when the window has no port,
 * so the checks still run, seeing blank fields.
 */
#include "launcher/window_ops/launcher_window_core.h"

#include <stdexcept>

#include "launcher/client_launch_config.h"
#include "launcher/launcher_profile.h"
#include "launcher/ui/settings_values.h"

namespace brenmarlow::launcher {
namespace {

// A window without a port gives empty text for every control, so callers such as
// connection_field_texts see blank fields instead of reaching through a null port.
std::u16string field_text(const LauncherWindow& window, ControlId id) {
    return window.port == nullptr ? std::u16string{} : window.port->text(id);
}

}  // namespace

bool load_launcher_profile(LauncherWindow& window) {
    const std::optional<LauncherProfile> profile = read_launcher_profile(window.context);
    if (!profile) {
        return false;
    }
    // Only reached with a profile in hand; a missing profile leaves the controls as they were.
    show_launcher_profile(window, *profile);
    return true;
}

void save_launcher_profile(LauncherWindow& window) {
    write_launcher_profile(window.context, launcher_profile_from_controls(window));
}

bool load_client_config_file(LauncherWindow& window) {
    const std::optional<LauncherProfile> profile = packaged_agent_profile(window.context);
    if (!profile) {
        return false;
    }
    show_launcher_profile(window, *profile);
    // Set only after the profile has been shown, so a window without a packaged profile keeps its
    // autostart flag unchanged.
    window.agent_client_autostart = true;
    set_status_text(window,
                    u"已识别共享配置，即将自动入网 / Agent config detected; auto-starting.");
    return true;
}

std::filesystem::path resolve_config_relative_path(const LauncherWindow& window,
                                                   std::u16string_view path) {
    // The config path field's current text is the base folder; the overload taking that text does
    // the resolving.
    return resolve_config_relative_path(field_text(window, ControlId::config_path_edit), path);
}

ConnectionFieldTexts connection_field_texts(const LauncherWindow& window) {
    // The four texts are given in the order ConnectionFieldTexts takes them: config path, server,
    // token file, transport secret.
    return {field_text(window, ControlId::config_path_edit),
            field_text(window, ControlId::server_edit),
            field_text(window, ControlId::token_file_edit),
            field_text(window, ControlId::transport_secret_edit)};
}

LauncherConnectionSettings validate_connection_settings(const LauncherWindow& window,
                                                        LanAddressPurpose purpose) {
    // The LAN address source is built from the window's context for each call, so every check asks
    // this machine afresh.
    return validate_connection_settings(connection_field_texts(window), window.context,
                                        system_lan_address_source(window.context), purpose);
}

}  // namespace brenmarlow::launcher
