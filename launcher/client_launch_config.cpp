/*
 * Turns launcher settings into the agent client's configuration text and command line. Relay
 * choices flow from plan_relay_connection or make_agent_package_connection into an
 * AgentPackageConnection. build_agent_client_config expands that connection into a
 * ClientLaunchConfig, which format_client_launch_config validates and writes as key=value lines;
 * config_value and packaged_agent_profile read such text back. build_client_arguments,
 * client_launch_plan and the quoting helpers produce the process arguments, and the restart-delay
 * and watchdog helpers pace relaunches. Invalid input is refused with std::invalid_argument
 * carrying a user-facing sentence.
 */
#include "launcher/client_launch_config.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/viewer_identities.h"
#include "protocol/config_file.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// The marker account-mode packages carry in place of a bearer token.
constexpr std::string_view account_package_token_marker =
    "cxmfrdvklv-qfzpxtm-rznuo-msepbvrg-xc-scjvjn-rmyla";

// Every validation failure goes through here, so callers catch std::invalid_argument and can show
// its text as is.
[[noreturn]] void refuse(const std::string& sentence) { throw std::invalid_argument(sentence); }

// Empty text stays empty rather than becoming a lone newline, so an absent secret is still seen as
// empty later on.
std::string with_line_end(std::string_view text) {
    std::string line(text);
    if (!line.empty() && line.back() != '\n') {
        line += '\n';
    }
    return line;
}

bool is_enabled_mode(std::string_view mode) { return mode == "optional" || mode == "required"; }

// Empty stays empty instead of resolving to the current folder; otherwise the path is made
// absolute against the process's working folder and normalised, so the client gets the same path
// wherever it runs from.
std::string absolute_argument(std::u16string_view path) {
    if (path.empty()) {
        return {};
    }
    return fs::absolute(fs::path(wide_to_utf8(path))).lexically_normal().string();
}

// A relative receive folder (an older profile's "received", a package's "../AgentReceived") lies
// beside the configuration file, where the client itself would read it from; never in the
// folder the launcher happened to be started from.
std::string receive_folder_argument(const AgentClientLaunchSettings& settings) {
    const fs::path folder(wide_to_utf8(settings.receive_dir));
    if (folder.is_absolute()) return folder.lexically_normal().string();
    // Example: config "agent/client.conf" started from /home/u with receive_dir "../AgentReceived"
    // gives /home/u/AgentReceived.
    const fs::path config(absolute_argument(settings.config_path));
    return (config.parent_path() / folder).lexically_normal().string();
}

}  // namespace

const std::vector<VideoQualityPreset>& video_quality_presets() {
    // Built once on first use; the order matters because the default is taken by position.
    static const std::vector<VideoQualityPreset> presets{
        {"smooth", u"流畅 / Smooth", 70, 2500},
        {"balanced", u"均衡 / Balanced", 84, 5000},
        {"hd", u"高清 / HD", 92, 8000},
        {"ultra", u"超清 / Ultra", 97, 16000},
    };
    return presets;
}

// Index 1 is "balanced" (quality 84, 5000 kbps); reordering the list changes the default.
const VideoQualityPreset& default_video_quality_preset() { return video_quality_presets()[1]; }

const VideoQualityPreset& find_video_quality_preset(std::string_view key) {
    for (const VideoQualityPreset& preset : video_quality_presets()) {
        if (preset.key == key) {
            return preset;
        }
    }
    // An unknown or empty key falls back to the default rather than failing, so a stale profile
    // value still yields a usable preset.
    return default_video_quality_preset();
}

std::string transport_encryption_for_secret(std::string_view secret_text) {
    // A secret made only of ASCII whitespace counts as no secret.
    return trim_ascii_whitespace(secret_text).empty() ? "disabled" : "required";
}

void check_transport_encryption_setting(std::string_view mode, std::string_view secret,
                                        std::string_view secret_name) {
    // Only disabled, optional and required are accepted; an enabled mode then needs a non-empty
    // secret, which is tested untrimmed.
    if (mode != "disabled" && !is_enabled_mode(mode)) {
        refuse("transport_encryption must be disabled, optional, or required.");
    }
    if (mode != "disabled" && secret.empty()) {
        refuse(std::string(secret_name) +
               " is required when transport_encryption is optional or required.");
    }
}

std::string format_client_launch_config(const ClientLaunchConfig& config) {
    // Cross-field rules are checked before any output is built, so a refused config produces no
    // text at all.
    if (!config.server.empty() && config.token_file.empty()) {
        refuse("token_file is required when server is set.");
    }
    if (is_enabled_mode(config.transport_encryption) && config.transport_secret_file.empty()) {
        refuse("transport_secret_file is required when transport_encryption is enabled.");
    }
    if (config.transport_encryption == "disabled" && !config.transport_secret_file.empty()) {
        refuse("transport_encryption cannot be disabled when transport_secret_file is set.");
    }
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"server", &config.server},
        {"token_file", &config.token_file},
        {"device_token_file", &config.device_token_file},
        {"transport_encryption", &config.transport_encryption},
        {"transport_secret_file", &config.transport_secret_file},
        {"device_id", &config.device_id},
        {"receive_dir", &config.receive_dir},
        {"stream_backend", &config.stream_backend},
        {"capture_backend", &config.capture_backend},
        {"video_codec", &config.video_codec},
        {"input_request_policy", &config.input_request_policy},
    };
    // Every text field, including empty ones, goes through check_generated_config_value with its
    // key before output starts.
    for (const auto& [key, value] : texts) {
        check_generated_config_value(*value, key);
    }
    const std::pair<std::string_view, std::int32_t> numbers[] = {
        {"capture_fps", config.capture_fps},
        {"jpeg_quality", config.jpeg_quality},
        {"video_bitrate_kbps", config.video_bitrate_kbps},
        {"video_keyframe_interval_ms", config.video_keyframe_interval_ms},
    };
    // Negative numbers are refused, while zero is accepted and later simply left out of the
    // output.
    for (const auto& [key, value] : numbers) {
        if (value < 0) {
            refuse(std::string(key) + " must be greater than or equal to 0.");
        }
    }

    std::ostringstream out;
    // Empty text fields and non-positive numbers produce no line, while transport_encryption, the
    // reconnect values and keep_awake are always written.
    const auto text_line = [&out](std::string_view key, const std::string& value) {
        if (!value.empty()) {
            out << key << '=' << value << '\n';
        }
    };
    const auto positive_line = [&out](std::string_view key, std::int32_t value) {
        if (value > 0) {
            out << key << '=' << value << '\n';
        }
    };
    text_line("server", config.server);
    text_line("token_file", config.token_file);
    text_line("device_token_file", config.device_token_file);
    text_line("device_id", config.device_id);
    out << "transport_encryption=" << config.transport_encryption << '\n';
    text_line("transport_secret_file", config.transport_secret_file);
    // prefer_lan is written only when true, unlike keep_awake, which is always written as true or
    // false.
    if (config.prefer_lan) {
        out << "prefer_lan=true\n";
    }
    out << "reconnect_attempts=" << config.reconnect_attempts << '\n';
    out << "reconnect_delay_ms=" << config.reconnect_delay_ms << '\n';
    out << "reconnect_max_delay_ms=" << config.reconnect_max_delay_ms << '\n';
    out << "keep_awake=" << (config.keep_awake ? "true" : "false") << '\n';
    text_line("receive_dir", config.receive_dir);
    text_line("stream_backend", config.stream_backend);
    positive_line("capture_fps", config.capture_fps);
    positive_line("jpeg_quality", config.jpeg_quality);
    text_line("capture_backend", config.capture_backend);
    text_line("video_codec", config.video_codec);
    positive_line("video_bitrate_kbps", config.video_bitrate_kbps);
    positive_line("video_keyframe_interval_ms", config.video_keyframe_interval_ms);
    text_line("input_request_policy", config.input_request_policy);
    return out.str();
}

std::string build_agent_client_config(const AgentPackageConnection& connection,
                                      std::string_view video_codec, std::int32_t capture_fps,
                                      std::string_view quality_preset_key) {
    // An empty codec means auto; "hevc" and "h265" are both accepted and passed through unchanged.
    const std::string codec = video_codec.empty() ? "auto" : std::string(video_codec);
    if (codec != "auto" && codec != "jpeg" && codec != "h264" && codec != "hevc" &&
        codec != "h265") {
        refuse("video_codec must be auto, jpeg, h264, hevc, or h265.");
    }
    // The unsigned cast folds negatives into the refused range: -1 becomes 4294967295, while 0
    // through 60 pass.
    if (static_cast<std::uint32_t>(capture_fps) > 60) {
        refuse("capture_fps must be between 1 and 60, or 0 for default.");
    }
    const VideoQualityPreset& preset = find_video_quality_preset(quality_preset_key);
    ClientLaunchConfig config;
    config.server = connection.endpoint;
    config.token_file = "server.token";
    config.transport_encryption = connection.transport_encryption;
    // A connection with secret text gets a transport_secret_file line; format_client_launch_config
    // then refuses the config if the connection's mode is disabled, and also refuses an enabled
    // mode without secret text.
    if (!connection.transport_secret_text.empty()) {
        config.transport_secret_file = "transport.secret";
    }
    config.prefer_lan = connection.prefer_lan;
    // Reconnect and keep-awake values are fixed for every package; only the endpoint, encryption,
    // codec, frame rate and preset vary.
    config.reconnect_attempts = 999;
    config.reconnect_delay_ms = 1000;
    config.reconnect_max_delay_ms = 5000;
    config.keep_awake = true;
    // Relative to the configuration file's folder, as receive_folder_argument resolves it.
    config.receive_dir = "../AgentReceived";
    config.stream_backend = "auto";
    // 0 selects 30; e.g. preset "hd" with fps 0 writes capture_fps=30, jpeg_quality=92 and
    // video_bitrate_kbps=8000.
    config.capture_fps = capture_fps == 0 ? 30 : capture_fps;
    config.jpeg_quality = preset.jpeg_quality;
    config.video_bitrate_kbps = preset.video_bitrate_kbps;
    config.capture_backend = "auto";
    config.video_codec = codec;
    config.video_keyframe_interval_ms = 1000;
    config.input_request_policy = "grant";
    return format_client_launch_config(config);
}

AgentPackageConnection make_agent_package_connection(bool account_mode,
                                                     std::string_view account_relay_endpoint,
                                                     std::string_view legacy_lan_endpoint,
                                                     std::string_view legacy_lan_token,
                                                     std::string_view legacy_lan_transport_secret) {
    AgentPackageConnection connection;
    // Account mode puts the fixed marker, plus a line end, where the bearer token would go; no
    // transport secret is set here, so the generated config gets no transport_secret_file line.
    if (account_mode) {
        if (account_relay_endpoint.empty()) {
            refuse("The account Agent package requires a central Relay endpoint.");
        }
        check_generated_config_value(account_relay_endpoint, "account_relay_endpoint");
        connection.endpoint = account_relay_endpoint;
        connection.server_token_text = std::string(account_package_token_marker) + "\n";
        connection.uses_lan_bearer_token = false;
        connection.targets_local_relay = false;
        return connection;
    }
    // The LAN path needs an endpoint, a token and a secret that is not just whitespace, and always
    // uses required encryption.
    if (legacy_lan_endpoint.empty() || legacy_lan_token.empty()) {
        refuse("The legacy LAN Agent package requires an endpoint and bearer token.");
    }
    check_generated_config_value(legacy_lan_endpoint, "legacy_lan_endpoint");
    check_generated_config_value(legacy_lan_token, "legacy_lan_token");
    if (trim_ascii_whitespace(legacy_lan_transport_secret).empty()) {
        refuse("The legacy LAN Agent package requires the LAN relay's transport secret.");
    }
    connection.endpoint = legacy_lan_endpoint;
    connection.server_token_text = std::string(legacy_lan_token) + "\n";
    connection.transport_encryption = "required";
    connection.transport_secret_text = with_line_end(legacy_lan_transport_secret);
    return connection;
}

AgentPackageConnection agent_package_connection_from_settings(const RelayConnectionPlan& plan,
                                                              std::string_view server_token_text,
                                                              std::string_view secret_text) {
    // The public relay wins when the plan has one; otherwise the local relay is used. prefer_lan
    // is set exactly when a public relay is chosen, and targets_local_relay is its opposite.
    const RelayEndpointPlan& selected = plan.public_relay ? *plan.public_relay : plan.local_relay;
    if (selected.server.empty()) {
        refuse("The Agent package connection requires a server endpoint.");
    }
    if (server_token_text.empty()) {
        refuse("The Agent package connection requires server token text.");
    }
    check_transport_encryption_setting(selected.transport_encryption, secret_text,
                                       "transport_secret_text");
    // A chosen secret file with no secret text is refused even when the mode is disabled, the one
    // case check_transport_encryption_setting does not catch.
    if (!selected.transport_secret_file.empty() && secret_text.empty()) {
        refuse("transport_secret_text is required for the selected transport secret file.");
    }
    AgentPackageConnection connection;
    connection.endpoint = selected.server;
    connection.server_token_text = with_line_end(server_token_text);
    connection.uses_lan_bearer_token = true;
    connection.targets_local_relay = !plan.public_relay.has_value();
    connection.transport_encryption = selected.transport_encryption;
    // with_line_end keeps an empty secret empty, so build_agent_client_config then writes no
    // transport_secret_file line.
    connection.transport_secret_text = with_line_end(secret_text);
    connection.prefer_lan = plan.public_relay.has_value();
    return connection;
}

RelayConnectionPlan plan_relay_connection(std::string_view server, std::string_view token_file,
                                          std::string_view transport_encryption,
                                          std::string_view transport_secret_file,
                                          std::string_view local_relay_server,
                                          std::string_view local_relay_token_file,
                                          std::string_view local_relay_transport_secret_file) {
    // Setting only one of server and token_file is refused; both empty means LAN-only.
    if (server.empty() != token_file.empty()) {
        refuse("server and token_file must either both be set or both be empty.");
    }
    if (local_relay_server.empty()) {
        refuse("local_relay_server is required for the LAN-first connection plan.");
    }
    check_generated_config_value(local_relay_server, "local_relay_server");
    RelayConnectionPlan plan;
    // With a public server, both plan entries share its token and secret files and differ only in
    // server address; the local_relay_token_file and local_relay_transport_secret_file arguments
    // are then ignored.
    if (!server.empty()) {
        if (transport_secret_file.empty()) {
            refuse(
                "transport_secret_file is required for a public Relay connection. Leave Server and "
                "Token file empty for LAN-only mode.");
        }
        if (transport_encryption != "required") {
            refuse("A public Relay connection must use required transport encryption.");
        }
        check_transport_encryption_setting(transport_encryption, transport_secret_file,
                                           "transport_secret_file");
        check_generated_config_value(server, "server");
        check_generated_config_value(token_file, "token_file");
        check_generated_config_value(transport_encryption, "transport_encryption");
        check_generated_config_value(transport_secret_file, "transport_secret_file");
        const RelayEndpointPlan credentials{
            std::string(local_relay_server), std::string(token_file),
            std::string(transport_encryption), std::string(transport_secret_file)};
        plan.local_relay = credentials;
        plan.public_relay = credentials;
        plan.public_relay->server = server;
        return plan;
    }
    if (local_relay_token_file.empty()) {
        refuse("local_relay_token_file is required for a LAN-only connection.");
    }
    check_generated_config_value(local_relay_token_file, "local_relay_token_file");
    if (local_relay_transport_secret_file.empty()) {
        refuse("local_relay_transport_secret_file is required for a LAN-only connection.");
    }
    check_generated_config_value(local_relay_transport_secret_file,
                                 "local_relay_transport_secret_file");
    // LAN-only plans always use required encryption, whatever transport_encryption says.
    plan.local_relay = {std::string(local_relay_server), std::string(local_relay_token_file),
                        "required", std::string(local_relay_transport_secret_file)};
    return plan;
}

bool is_legacy_lan_mode(bool account_mode) { return !account_mode; }

bool is_lan_only_connection(std::string_view server, std::string_view token_file) {
    return server.empty() && token_file.empty();
}

// Arguments start with mode, config and device in that order, and host-only or viewer-only options
// follow. Example: a host "h1" with allowed viewers a and b yields --mode host --config <absolute
// path> --device h1 --allow-viewer a --allow-viewer b.
std::vector<std::string> build_client_arguments(const AgentClientLaunchSettings& settings) {
    const bool viewer = settings.role == AgentClientRole::viewer;
    if (settings.config_path.empty()) {
        refuse("--config is required.");
    }
    if (settings.device_id.empty()) {
        refuse("--device is required.");
    }
    if (viewer && settings.target_id.empty()) {
        refuse("--target is required.");
    }
    std::vector<std::string> arguments{"--mode",   viewer ? "viewer" : "host",
                                       "--config", absolute_argument(settings.config_path),
                                       "--device", wide_to_utf8(settings.device_id)};
    const auto add = [&arguments](std::string_view option, std::string value) {
        arguments.emplace_back(option);
        arguments.push_back(std::move(value));
    };
    if (viewer) {
        add("--target", wide_to_utf8(settings.target_id));
    }
    if (!settings.device_token_file.empty()) {
        add("--device-token-file", absolute_argument(settings.device_token_file));
    }
    if (!viewer) {
        for (const std::u16string& id : settings.allowed_viewers) {
            add("--allow-viewer", wide_to_utf8(id));
        }
        for (const std::u16string& id : settings.input_grantees) {
            add("--grant-input-to", wide_to_utf8(id));
        }
        if (!settings.input_request_policy.empty()) {
            add("--input-request-policy", wide_to_utf8(settings.input_request_policy));
        }
        // A bare flag with no value, added only when remote input is turned off.
        if (!settings.remote_input_enabled) {
            arguments.emplace_back("--disable-remote-input");
        }
        if (!settings.capture_backend.empty()) {
            add("--capture-backend", wide_to_utf8(settings.capture_backend));
        }
        if (!settings.receive_dir.empty()) {
            add("--receive-dir", receive_folder_argument(settings));
        }
    } else {
        if (!settings.send_file_path.empty()) {
            add("--send-file", absolute_argument(settings.send_file_path));
        }
        if (!settings.stream_policy_file.empty()) {
            add("--stream-policy-file", absolute_argument(settings.stream_policy_file));
        }
    }
    return arguments;
}

ClientLaunchPlan client_launch_plan(const fs::path& launcher_path,
                                    const AgentClientLaunchSettings& settings) {
    // The client program is expected beside the launcher, with no extension.
    return {launcher_path.parent_path() / "BrenmarlowClient", build_client_arguments(settings)};
}

std::string quote_command_line_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubling the pending backslashes keeps them literal, and the extra one escapes the
            // quote itself.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        quoted += c;
        backslashes = 0;
    }
    // Trailing backslashes are doubled so the closing quote is not read as escaped.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string join_quoted_arguments(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& argument : arguments) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += quote_command_line_argument(argument);
    }
    return joined;
}

std::string build_command_line(std::string_view executable,
                               const std::vector<std::string>& arguments) {
    std::string line = quote_command_line_argument(executable);
    if (!arguments.empty()) {
        line += ' ' + join_quoted_arguments(arguments);
    }
    return line;
}

std::int32_t agent_client_restart_delay_ms(std::int32_t consecutive_failures) {
    // Delays double from the second failure and are capped at 30 s: one or fewer failures give
    // 1000 ms, 2 gives 2000, 5 gives 16000, and 6 or more give 32000 clipped to 30000.
    if (consecutive_failures <= 1) {
        return 1000;
    }
    const std::int32_t shift = std::min(consecutive_failures - 1, 5);
    return std::min(1000 << shift, 30000);
}

std::int32_t agent_client_watchdog_action(ProcessWaitState state, bool restart_due) {
    // Returns 1 when nothing is being waited on and a restart is due, and 2 when the process has
    // exited, whatever restart_due is; otherwise 0.
    if (state == ProcessWaitState::none && restart_due) {
        return 1;
    }
    if (state == ProcessWaitState::exited) {
        return 2;
    }
    return 0;
}

std::optional<std::string> config_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    // The shared settings-line reader cuts "#" comments and trims each line the same way.
    protocol::for_each_setting_line(text, [&](std::size_t, std::string_view line) {
        // Only the first line whose trimmed key matches counts. The split is at the first '=', so
        // "server = a=b" gives "a=b", and lines without '=' are skipped.
        const std::size_t equals = line.find('=');
        if (found || equals == std::string_view::npos) {
            return;
        }
        if (protocol::trim_white_space(line.substr(0, equals)) == key) {
            found = std::string(protocol::trim_white_space(line.substr(equals + 1)));
        }
    });
    return found;
}

std::optional<LauncherProfile> packaged_agent_profile(const LauncherContext& context) {
    // Only the sharing product reads a packaged configuration; when read_whole_file returns
    // nothing for client.public.conf beside the executable, there is no profile.
    if (!is_share_build(context.flavor)) {
        return std::nullopt;
    }
    const fs::path path = context.executable_path.parent_path() / "client.public.conf";
    const std::optional<std::string> text = read_whole_file(path);
    if (!text) {
        return std::nullopt;
    }
    const auto value_or = [&text](std::string_view key, std::string_view fallback) {
        return config_value(*text, key).value_or(std::string(fallback));
    };
    // Starts from the ordinary defaults and overrides them from the file, with fallbacks for keys
    // it lacks; the device also becomes the target, and the input grantees copy the default viewer
    // list.
    LauncherProfile profile = default_launcher_profile(context);
    profile.config_path = path.string();
    profile.server = value_or("server", "");
    profile.token_file = value_or("token_file", "server.token");
    profile.transport_encryption = value_or("transport_encryption", "disabled");
    profile.transport_secret_file = value_or("transport_secret_file", "");
    profile.device_id = value_or("device_id", "host-001");
    profile.target_id = profile.device_id;
    profile.allowed_viewers = wide_to_utf8(default_allowed_viewers());
    profile.input_grantees = profile.allowed_viewers;
    profile.input_request_policy = "grant";
    profile.capture_backend = value_or("capture_backend", "auto");
    profile.receive_dir = value_or("receive_dir", "../AgentReceived");
    return profile;
}

void write_client_config(const fs::path& config_path, const ClientLaunchConfig& config) {
    if (config_path.empty()) {
        refuse("--config path is required.");
    }
    // Formatting validates first, so a refused config is never written.
    const std::string text = format_client_launch_config(config);
    write_whole_file(config_path, text, "Could not write client config.",
                     "Could not write client config.");
}

}  // namespace brenmarlow::launcher
