/*
 * Builds the agent setup program from the window's current mode and settings. Account mode takes
 * only the central relay endpoint from the release config. Relay mode plans the connection from
 * the server field and the LAN settings, then tries to start the LAN relay and applies the
 * settings, keeping any relay failure as a note. The package is then collected and logged, the
 * matching client fields are saved or shown, the file is revealed, and a final box explains the
 * next step. The public wrapper turns any std::exception from these steps into the operation error
 * display.
 */
#include "launcher/ui/agent_setup_action.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "account/http/release_config.h"
#include "launcher/agent_setup.h"
#include "launcher/build_flavor.h"
#include "launcher/client_launch_config.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/live_policy_sync.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_connection.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_files.h"

namespace brenmarlow::launcher {
namespace {

// settings_validated is set only on the relay path, and only then can the client config be saved
// after generation.
struct PackageChoice {
    AgentPackageConnection connection;
    bool settings_validated = false;
    // Why the LAN relay could not be made ready; the agent then falls back to the public relay.
    std::optional<std::string> lan_relay_failure;
};

std::u16string control_text(const LauncherWindow& window, ControlId id) {
    return window.port == nullptr ? std::u16string{} : window.port->text(id);
}

// A missing release config gives an empty endpoint. This path starts no relay and validates no
// settings.
PackageChoice choose_account_connection(const LauncherWindow& window) {
    const std::string endpoint =
        window.release_config != nullptr ? window.release_config->central_relay_endpoint : "";
    PackageChoice choice;
    choice.connection = make_agent_package_connection(true, endpoint, "", "", "");
    return choice;
}

PackageChoice choose_relay_connection(LauncherWindow& window) {
    const LauncherConnectionSettings settings =
        window.wall.connection_settings(window.port, window.context);
    const std::string server =
        trim_ascii_whitespace(wide_to_utf8(control_text(window, ControlId::server_edit)));
    const std::string token_file = settings.token_file.string();
    const bool lan_token = settings.uses_lan_relay_token;
    // With a LAN relay token, the typed server and token file are passed as empty strings, so they
    // cannot steer the plan.
    const RelayConnectionPlan plan = plan_relay_connection(
        lan_token ? "" : server, lan_token ? "" : token_file,
        transport_encryption_name(settings.local_probe.transport_encryption),
        settings.transport_secret_file.string(), wide_to_utf8(settings.lan_advertise_endpoint),
        token_file, lan_transport_secret_path(window.context).string());
    PackageChoice choice;
    choice.connection = agent_package_connection_from_settings(
        plan, settings.local_probe.token, settings.local_probe.transport_secret);
    choice.settings_validated = true;

    std::string failure;
    // A relay that fails to start does not stop the package. The failure text is kept for the
    // final box.
    if (!window.wall.ensure_lan_server(settings, LanOperation::manual_refresh, &failure)) {
        choice.lan_relay_failure = failure;
    }
    // A hook installed on the wall's driver replaces the window's own settings change. Either one
    // runs after the LAN relay attempt.
    if (const auto& change = window.wall.driver.hooks.apply_relay_connection_change) {
        change(settings);
    } else {
        apply_relay_connection_change(window, settings);
    }
    return choice;
}

void show_information(LauncherWindow& window, std::u16string_view text) {
    if (window.port != nullptr) {
        window.port->message_box(text, product_display_name(window.context.flavor),
                                 MessageBoxIcon::information, MessageBoxButtons::ok);
    }
}

void run_generate_agent_setup(LauncherWindow& window, platform::FileReveal& reveal) {
    const PackageChoice choice = is_account_mode(window) ? choose_account_connection(window)
                                                         : choose_relay_connection(window);
    const AgentPackageConnection& connection = choice.connection;
    const WallVideoSettings video = wall_video_settings(window.port);

    set_status_text(window, u"正在生成被控端 EXE / Generating Agent EXE...");
    // update_now is called so the new status can show before the synchronous collection below.
    if (window.port != nullptr) window.port->update_now();

    const AgentPackageFolders folders{window.context.executable_path.parent_path(),
                                      lan_agent_directory(window.context)};
    // The release hash is passed only for lease authorization with a release config present. A LAN
    // bearer token or a missing config gives an empty string.
    const std::string release = connection.uses_lan_bearer_token || window.release_config == nullptr
                                    ? std::string()
                                    : account::release_config_sha256(*window.release_config);
    const AgentSetupResult result = collect_agent_payload(folders, connection, video.codec,
                                                          video.fps, video.preset.key, release);
    const std::u16string path = utf8_to_wide(result.setup_path.string());
    const std::u16string endpoint = utf8_to_wide(connection.endpoint);

    // The log line records which authorization the package carries: the legacy LAN token or the
    // account host lease.
    append_launcher_log(
        window.context.data_directory,
        u"agent_package generated path=" + path + u" endpoint=" + endpoint +
            (connection.uses_lan_bearer_token ? u" authorization=legacy-lan-token"
                                              : u" authorization=account-host-lease"));

    // A LAN token aimed at the local relay shows the connection settings instead of saving them.
    // Otherwise the config is saved only when the relay path validated the settings, so account
    // mode saves nothing here.
    if (connection.uses_lan_bearer_token && connection.targets_local_relay) {
        show_connection_settings(window, endpoint, video.codec, video.fps, video.preset.key);
    } else if (choice.settings_validated) {
        save_client_config_and_profile(window);
    }

    // A failed reveal is not an error; only the status wording changes and the path is still
    // given.
    set_status_text(window, reveal.reveal(result.setup_path)
                                ? u"被控端 EXE 已生成，已在文件夹中选中 / Agent EXE generated and "
                                  u"selected in the file manager: " +
                                      path
                                : u"被控端 EXE 已生成，但未能自动打开文件夹 / Agent EXE generated, "
                                  u"but the file manager could not be opened: " +
                                      path);

    std::u16string text =
        u"已生成被控端 EXE / Agent EXE generated:\r\n" + path +
        u"\r\n\r\n请复制到共享机，双击运行，安装后会自动连接这台群控机并显示在画面墙。\r\nCopy it "
        u"to "
        u"the Agent PC and double-click it. After installation, the Agent connects to this "
        u"console and appears on the screen wall automatically.";
    // The note appears only when ensure_lan_server failed in relay mode.
    if (choice.lan_relay_failure) {
        text +=
            u"\r\n\r\n注意：本地 Relay 未启动，Agent 将先尝试局域网发现，找不到时使用公网 "
            u"Relay。\r\nNote: Local Relay is unavailable. The Agent will try LAN discovery first "
            u"and then use the public Relay.\r\n原因 / Reason: " +
            utf8_to_wide(*choice.lan_relay_failure);
    }
    show_information(window, text);
}

}  // namespace

// Only std::exception is caught, and its text goes to show_operation_error.
void generate_agent_setup(LauncherWindow& window, platform::FileReveal& reveal) {
    try {
        run_generate_agent_setup(window, reveal);
    } catch (const std::exception& error) {
        show_operation_error(window.port, window.context, error);
    }
}

// Uses a SystemFileReveal local to this one call.
void generate_agent_setup(LauncherWindow& window) {
    platform::SystemFileReveal reveal;
    generate_agent_setup(window, reveal);
}

}  // namespace brenmarlow::launcher
