/*
 * Moves profile values and inline edit results between the window's controls and its saved files.
 * `show_launcher_profile` fills the settings controls and the wall's page and search state from a
 * profile and requires `port` to exist. The two commit functions read their inline edit, store the
 * normalized value in `devices`, save the matching file, destroy the edit and repaint the window.
 * Each commit is guarded against nested calls by a closing flag that is cleared on every exit. The
 * two button updaters enable their buttons only while at least one device is checked.
 */
#include <filesystem>
#include <system_error>

#include "launcher/client_launch_config.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/window_files.h"
#include "protocol/config_file.h"

namespace brenmarlow::launcher {
namespace {

// The secret the profile names, or a "transport.secret" beside its token file.
std::string shown_secret_file(const LauncherWindow& window, const LauncherProfile& profile) {
    // A profile that names its own secret file, or that has no token file to search beside,
    // returns its `transport_secret_file` unchanged, even when that is empty.
    if (!profile.transport_secret_file.empty() || profile.token_file.empty()) {
        return profile.transport_secret_file;
    }
    // The token file path is resolved against the config path edit, not against
    // `profile.config_path`; `show_launcher_profile` writes that edit before calling here, so the
    // edit holds the profile's path.
    const std::string config = wide_to_utf8(window.port->text(ControlId::config_path_edit));
    const std::filesystem::path token =
        protocol::resolve_config_relative_path(config, profile.token_file);
    const std::filesystem::path secret = token.parent_path() / "transport.secret";
    std::error_code error;
    // With the `error_code` overload, a filesystem error counts as no file instead of throwing.
    if (std::filesystem::is_regular_file(secret, error)) {
        return secret.string();
    }
    // Empty means no secret is shown, and the encryption combo is then chosen from an empty
    // secret.
    return {};
}

}  // namespace

void show_launcher_profile(LauncherWindow& window, const LauncherProfile& profile) {
    // Throws rather than returning quietly, unlike the commit functions, which simply do nothing
    // when no port exists.
    if (window.port == nullptr) {
        throw std::logic_error("The launcher window has no controls yet.");
    }
    WindowPort& port = *window.port;
    port.set_text(ControlId::config_path_edit, utf8_to_wide(profile.config_path));
    port.set_text(ControlId::server_edit, utf8_to_wide(profile.server));
    port.set_text(ControlId::token_file_edit, utf8_to_wide(profile.token_file));
    // The secret is resolved first so the encryption combo follows the secret that is shown, not
    // the profile's raw field.
    const std::string secret = shown_secret_file(window, profile);
    port.set_text(ControlId::transport_secret_edit, utf8_to_wide(secret));
    select_combo_text(port, ControlId::transport_encryption_combo,
                      utf8_to_wide(transport_encryption_for_secret(secret)));
    port.set_text(ControlId::device_id_edit, utf8_to_wide(profile.device_id));
    port.set_text(ControlId::device_token_edit, utf8_to_wide(profile.device_token_file));
    port.set_text(ControlId::target_id_edit, utf8_to_wide(profile.target_id));
    port.set_text(ControlId::allowed_viewers_edit, utf8_to_wide(profile.allowed_viewers));
    port.set_text(ControlId::input_grantees_edit, utf8_to_wide(profile.input_grantees));
    window.input_request_policy = utf8_to_wide(profile.input_request_policy);
    port.set_checked(ControlId::disable_input_checkbox, !profile.remote_input_enabled);
    // The capture backend and codec are always reset to auto, whatever the profile holds.
    select_combo_text(port, ControlId::capture_backend_combo, u"auto");
    select_video_codec(port, ControlId::video_codec_combo, "auto");
    write_capture_fps(port, ControlId::capture_fps_edit, profile.capture_fps);
    select_quality_preset(port, ControlId::video_quality_combo, profile.video_quality);
    select_layout_option(port, ControlId::layout_combo, profile.screen_wall_layout);
    // The page is never below 1 and the scroll position is always one less; a saved page of 0 or
    // -3 gives page 1 and scroll 0.
    window.devices.page_number = std::max(1, profile.screen_wall_page);
    window.devices.scroll_position = window.devices.page_number - 1;
    std::u16string search = utf8_to_wide(profile.screen_wall_search);
    // A saved placeholder text is treated as no search, so it is neither shown as a search nor
    // used as one.
    if (is_search_placeholder(search)) {
        search.clear();
    }
    window.devices.search_text = search;
    window.devices.search_placeholder = search.empty();
    port.set_text(ControlId::search_edit, search);
    // Only the control build toggles the search edit: it is shown only while the settings panel is
    // closed and a real search exists.
    if (is_control_build(window.context.flavor)) {
        port.show(ControlId::search_edit,
                  !window.settings_panel_open && !window.devices.search_placeholder);
    }
    port.set_text(ControlId::receive_dir_edit, utf8_to_wide(profile.receive_dir));
    port.set_text(ControlId::send_file_edit, utf8_to_wide(profile.send_file_path));
}

void commit_screen_title_edit(LauncherWindow& window) {
    if (window.port == nullptr || !window.port->has_control(ControlId::title_edit) ||
        window.title_edit_closing) {
        return;
    }
    // Set before the edit is read and destroyed, so any nested call made while this one runs
    // returns at the guard above.
    window.title_edit_closing = true;
    // The destructor clears the flag on every exit, including when saving throws, so a later
    // commit is not locked out.
    struct Reopen {
        LauncherWindow& window;
        ~Reopen() { window.title_edit_closing = false; }
    } reopen{window};
    std::u16string title = normalize_screen_title(window.port->text(ControlId::title_edit));
    const std::int64_t index = window.title_edit_index;
    // A stale or -1 index skips storing and saving, but the edit is still closed below.
    if (index >= 0 && static_cast<std::uint64_t>(index) < window.devices.screen_titles.size()) {
        if (title.empty()) {
            // The default label of the entry: the device shows its id again.
            title = free_slot_label(index);
        }
        window.devices.screen_titles[static_cast<std::size_t>(index)] = std::move(title);
        // If saving throws, the steps below are skipped, so the edit control and `title_edit_slot`
        // stay in place for the caller.
        save_screen_wall_titles(window.devices, window.context);
    }
    window.title_edit_slot = -1;
    window.title_edit_index = -1;
    window.port->destroy(ControlId::title_edit);
    window.port->invalidate(ControlId::window, false);
    set_status_text(window, u"画面标题已保存 / Screen title saved.");
}

void commit_group_name_edit(LauncherWindow& window) {
    if (window.port == nullptr || !window.port->has_control(ControlId::group_edit) ||
        window.group_edit_closing) {
        return;
    }
    window.group_edit_closing = true;
    struct Reopen {
        LauncherWindow& window;
        ~Reopen() { window.group_edit_closing = false; }
    } reopen{window};
    std::u16string name = normalize_group_name(window.port->text(ControlId::group_edit));
    const std::int32_t index = window.group_edit_index;
    // Unlike titles, an empty name is not stored, so the group keeps its old name and only the
    // edit closes.
    if (index >= 0 && static_cast<std::size_t>(index) < window.devices.workspace.groups.size() &&
        !name.empty()) {
        window.devices.workspace.groups[static_cast<std::size_t>(index)].name = std::move(name);
        save_screen_wall_workspace(window.devices, window.context);
        // The status text is set only when a name was actually saved.
        set_status_text(window, u"分组名称已保存 / Group name saved.");
    }
    window.group_edit_index = -1;
    window.port->destroy(ControlId::group_edit);
    window.port->invalidate(ControlId::window, false);
}

void update_send_files_button(LauncherWindow& window, bool file_batch_running) {
    // The wall decides the button's state from two values: whether any device is checked and
    // whether a batch is running.
    window.wall.update_send_files_button(window.port, !window.devices.checked_devices.empty(),
                                         file_batch_running);
}

void update_quick_actions_button(LauncherWindow& window) {
    // Same checked-device rule as the send-files button, without the batch condition.
    set_button_enabled(window.port, ControlId::quick_actions_button,
                       !window.devices.checked_devices.empty());
}

}  // namespace brenmarlow::launcher
