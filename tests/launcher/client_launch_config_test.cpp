/*
 * Tests the launcher's client launch configuration. This covers the config file it formats and
 * writes, agent package connections and their configs, relay connection plans, the client command
 * line and its quoting, the agent-client restart backoff and watchdog decision, and reading keys
 * back out of config text. Two checkers hold launcher output against fixed sets of the client
 * parser's value options, flags and config keys, so an option the launcher emits that is missing
 * from those sets fails here. Refusals are compared as exact sentences. Where several inputs are
 * bad at once, the test pins which check fires first.
 */
#include "launcher/client_launch_config.h"

#include <gtest/gtest.h>

#include <set>

#include "launcher/text_utilities.h"
#include "launcher/viewer_identities.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/test_support.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::read_test_file;
using test_support::TempFolder;
using test_support::write_test_file;

// The client's option names and configuration keys that take a value, and its flags, as the
// client's option parser knows them.
const std::set<std::string> client_value_options{"--mode",
                                                 "--config",
                                                 "--server",
                                                 "--auto-server-listen",
                                                 "--device",
                                                 "--target",
                                                 "--send-file",
                                                 "--stream-policy-file",
                                                 "--window-title-utf8-hex",
                                                 "--receive-dir",
                                                 "--allow-viewer",
                                                 "--grant-input-to",
                                                 "--input-request-policy",
                                                 "--token",
                                                 "--token-file",
                                                 "--device-token",
                                                 "--device-token-file",
                                                 "--transport-encryption",
                                                 "--transport-secret",
                                                 "--transport-secret-file",
                                                 "--stream-backend",
                                                 "--reconnect-attempts",
                                                 "--reconnect-delay-ms",
                                                 "--reconnect-max-delay-ms",
                                                 "--capture-fps",
                                                 "--jpeg-quality",
                                                 "--capture-monitor",
                                                 "--capture-backend",
                                                 "--video-codec",
                                                 "--video-bitrate-kbps",
                                                 "--video-keyframe-interval-ms"};
// Options that take no value. The argument checker treats each of these as one slot, and each
// value option as two.
const std::set<std::string> client_flag_options{"--prefer-lan",
                                                "--no-auto-server",
                                                "--allow-unsafe-public-relay",
                                                "--request-input-on-start",
                                                "--fullscreen",
                                                "--require-agent-authorization",
                                                "--keep-awake",
                                                "--allow-system-sleep",
                                                "--disable-remote-input"};
// Keys allowed before the = of a generated config line. The config checker refuses any other key.
const std::set<std::string> client_config_keys{"server",
                                               "prefer_lan",
                                               "device_id",
                                               "receive_dir",
                                               "input_request_policy",
                                               "token",
                                               "token_file",
                                               "device_token",
                                               "device_token_file",
                                               "transport_encryption",
                                               "transport_secret",
                                               "transport_secret_file",
                                               "stream_backend",
                                               "reconnect_attempts",
                                               "reconnect_delay_ms",
                                               "reconnect_max_delay_ms",
                                               "keep_awake",
                                               "capture_fps",
                                               "jpeg_quality",
                                               "capture_monitor",
                                               "capture_backend",
                                               "video_codec",
                                               "video_bitrate_kbps",
                                               "video_keyframe_interval_ms"};

// Walks the vector the way the client parser consumes it: a flag takes one slot and a value option
// takes two. For example, {"--mode", "host", "--fullscreen"} accepts --mode at i=0, skips its
// value at i=1, then accepts the flag at i=2. An unknown name fails, and so does a value option in
// the last slot.
void expect_client_accepts_arguments(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (client_flag_options.count(arguments[i]) != 0) continue;
        ASSERT_EQ(client_value_options.count(arguments[i]), 1u) << arguments[i];
        // ASSERT returns from the helper at the first failure, so the index is never advanced past
        // a missing value.
        ASSERT_LT(i + 1, arguments.size()) << arguments[i] << " lacks its value";
        ++i;
    }
}

// Requires non-empty text that ends in a newline. Then checks that every line is key=value with a
// known key and contains no # or CR.
void expect_client_accepts_config(const std::string& text) {
    ASSERT_FALSE(text.empty());
    // The final newline keeps the loop finite. Without it, find would return npos on the last
    // line, end + 1 would wrap start to 0, and the scan would start over forever.
    ASSERT_EQ(text.back(), '\n');
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line;
        EXPECT_EQ(client_config_keys.count(line.substr(0, equals)), 1u) << line;
        // A # would begin a trailing comment when the file is read back, as the config_value cases
        // further down show. CR is refused on the same line check.
        EXPECT_EQ(line.find_first_of("#\r"), std::string::npos) << line;
    }
}

// An untouched ClientLaunchConfig writes only the five keys that have defaults, in this fixed
// order. Unset optional fields produce no line.
TEST(ClientConfig, DefaultConfigIsFiveLines) {
    const std::string text = format_client_launch_config(ClientLaunchConfig{});
    EXPECT_EQ(text,
              "transport_encryption=disabled\nreconnect_attempts=0\nreconnect_delay_ms=1000\n"
              "reconnect_max_delay_ms=5000\nkeep_awake=true\n");
    expect_client_accepts_config(text);
}

// Each case starts from defaults and changes one or two fields. The helper returns the
// invalid_argument message that format_client_launch_config throws.
TEST(ClientConfig, RefusalsInTheirOrder) {
    const auto with = [](auto change) {
        ClientLaunchConfig config;
        change(config);
        return error_of<std::invalid_argument>([&] { format_client_launch_config(config); });
    };
    // A server without a token file is the first refusal: "r:1" alone is not enough.
    EXPECT_EQ(with([](ClientLaunchConfig& c) { c.server = "r:1"; }),
              "token_file is required when server is set.");
    EXPECT_EQ(with([](ClientLaunchConfig& c) { c.transport_encryption = "optional"; }),
              "transport_secret_file is required when transport_encryption is enabled.");
    // A secret file combined with the default disabled encryption is refused. Setting a secret
    // file does not turn encryption on.
    EXPECT_EQ(with([](ClientLaunchConfig& c) { c.transport_secret_file = "s"; }),
              "transport_encryption cannot be disabled when transport_secret_file is set.");
    EXPECT_EQ(with([](ClientLaunchConfig& c) { c.device_id = "a#b"; }),
              "device_id cannot contain #, CR, or LF in launcher-generated config.");
    // An embedded LF would let a value add a second line, here a server key. So newline characters
    // are refused in string fields such as receive_dir and device_id.
    EXPECT_EQ(with([](ClientLaunchConfig& c) { c.receive_dir = "a\nserver=evil"; }),
              "receive_dir cannot contain #, CR, or LF in launcher-generated config.");
    // Both fields are negative but only capture_fps is reported, which shows it is checked before
    // jpeg_quality.
    EXPECT_EQ(with([](ClientLaunchConfig& c) {
                  c.jpeg_quality = -1;
                  c.capture_fps = -1;
              }),
              "capture_fps must be greater than or equal to 0.");
    EXPECT_EQ(with([](ClientLaunchConfig& c) { c.video_keyframe_interval_ms = -5; }),
              "video_keyframe_interval_ms must be greater than or equal to 0.");
}

// A legacy LAN package carries the LAN endpoint, bearer token and secret. An account package needs
// only a central relay endpoint and gets a fixed server token text.
TEST(ClientConfig, AgentPackageConfigs) {
    const AgentPackageConnection legacy = make_agent_package_connection(
        false, "", "192.168.1.20:38580", "brenmarlow-lan-abc", "00ff\n");
    // The token text gains a trailing newline. The secret text, which already ends in one, is kept
    // as given.
    EXPECT_EQ(legacy.server_token_text, "brenmarlow-lan-abc\n");
    EXPECT_TRUE(legacy.uses_lan_bearer_token && legacy.targets_local_relay);
    EXPECT_EQ(legacy.transport_encryption, "required");
    EXPECT_EQ(legacy.transport_secret_text, "00ff\n");
    // Uses codec h265, fps 0 and preset ultra. fps 0 becomes capture_fps=30, the ultra preset
    // gives jpeg 97 and 16000 kbps, reconnect_attempts is 999, and receive_dir points one folder
    // up.
    const std::string text = build_agent_client_config(legacy, "h265", 0, "ultra");
    EXPECT_EQ(text,
              "server=192.168.1.20:38580\ntoken_file=server.token\ntransport_encryption=required\n"
              "transport_secret_file=transport.secret\nreconnect_attempts=999\n"
              "reconnect_delay_ms=1000\nreconnect_max_delay_ms=5000\nkeep_awake=true\n"
              "receive_dir=../AgentReceived\nstream_backend=auto\ncapture_fps=30\n"
              "jpeg_quality=97\ncapture_backend=auto\nvideo_codec=h265\n"
              "video_bitrate_kbps=16000\nvideo_keyframe_interval_ms=1000\n"
              "input_request_policy=grant\n");
    expect_client_accepts_config(text);

    const AgentPackageConnection account =
        make_agent_package_connection(true, "relay.example:443", "", "", "");
    EXPECT_FALSE(account.uses_lan_bearer_token || account.targets_local_relay);
    // The account package always writes this fixed token text. Its config names no
    // transport_secret_file, even with an unknown preset name and an fps of 12.
    EXPECT_EQ(account.server_token_text, "cxmfrdvklv-qfzpxtm-rznuo-msepbvrg-xc-scjvjn-rmyla\n");
    EXPECT_EQ(build_agent_client_config(account, "", 12, "nope").find("transport_secret_file"),
              std::string::npos);

    struct Refusal {
        std::string codec;
        std::int32_t fps;
        std::string error;
    };
    // fps must be 0 or between 1 and 60, so both 61 and -1 are refused. The codec check is
    // case-sensitive, so H264 is refused while h264 is allowed.
    for (const Refusal& r :
         {Refusal{"auto", 61, "capture_fps must be between 1 and 60, or 0 for default."},
          Refusal{"auto", -1, "capture_fps must be between 1 and 60, or 0 for default."},
          Refusal{"H264", 10, "video_codec must be auto, jpeg, h264, hevc, or h265."}}) {
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { build_agent_client_config(legacy, r.codec, r.fps, "hd"); }),
                  r.error);
    }
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { make_agent_package_connection(true, "", "", "", ""); }),
              "The account Agent package requires a central Relay endpoint.");
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { make_agent_package_connection(false, "", "lan:1", "", "s"); }),
              "The legacy LAN Agent package requires an endpoint and bearer token.");
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { make_agent_package_connection(false, "", "lan:1", "t#", "s"); }),
              "legacy_lan_token cannot contain #, CR, or LF in launcher-generated config.");
    // A secret of only whitespace counts as missing, matching transport_encryption_for_secret,
    // which maps whitespace-only text to disabled.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { make_agent_package_connection(false, "", "lan:1", "t", " \n"); }),
              "The legacy LAN Agent package requires the LAN relay's transport secret.");
    // Preset lookup is case-sensitive: "Ultra" does not match and comes back as the balanced
    // preset.
    EXPECT_EQ(find_video_quality_preset("Ultra").key, "balanced");
    EXPECT_EQ(transport_encryption_for_secret(" \r\n\t"), "disabled");
    EXPECT_EQ(transport_encryption_for_secret("x"), "required");
}

// plan_relay_connection takes the public server, token file, encryption mode and secret file, plus
// the LAN relay's endpoint, token path and secret path. Both accepted plans here carry a local
// relay, and only the plan with a server has a public relay.
TEST(ClientConfig, RelayPlans) {
    const auto refused = [](std::string_view server, std::string_view token, std::string_view mode,
                            std::string_view secret) {
        return error_of<std::invalid_argument>([&] {
            plan_relay_connection(server, token, mode, secret, "10.0.0.2:38580",
                                  "/lan/server.token", "/lan/transport.secret");
        });
    };
    // The public checks run in this order: server and token paired, then a secret present, then
    // required encryption, then line-breaking characters in the server.
    EXPECT_EQ(refused("r:1", "", "required", "s"),
              "server and token_file must either both be set or both be empty.");
    EXPECT_EQ(refused("r:1", "t", "required", ""),
              "transport_secret_file is required for a public Relay connection. Leave Server and "
              "Token file empty for LAN-only mode.");
    EXPECT_EQ(refused("r:1", "t", "optional", "s"),
              "A public Relay connection must use required transport encryption.");
    EXPECT_EQ(refused("r:1#x", "t", "required", "s"),
              "server cannot contain #, CR, or LF in launcher-generated config.");

    const RelayConnectionPlan lan_only =
        plan_relay_connection("", "", "optional", "ignored", "10.0.0.2:38580", "/lan/server.token",
                              "/lan/transport.secret");
    // With server and token empty, the requested optional mode and the secret are ignored. The
    // local relay uses the LAN endpoint with required encryption and the LAN secret file.
    EXPECT_FALSE(lan_only.public_relay.has_value());
    EXPECT_EQ(lan_only.local_relay.server, "10.0.0.2:38580");
    EXPECT_EQ(lan_only.local_relay.transport_encryption, "required");
    EXPECT_EQ(lan_only.local_relay.transport_secret_file, "/lan/transport.secret");

    const RelayConnectionPlan both =
        plan_relay_connection("relay.example:38580", "/t", "required", "/s", "10.0.0.2:38580",
                              "/lan/server.token", "/lan/transport.secret");
    ASSERT_TRUE(both.public_relay.has_value());
    EXPECT_EQ(both.public_relay->server, "relay.example:38580");
    EXPECT_EQ(both.local_relay.server, "10.0.0.2:38580");
    // With a public relay, the local relay still targets the LAN endpoint but takes the public
    // token file /t instead of the LAN token.
    EXPECT_EQ(both.local_relay.token_file, "/t");

    // A plan with a public relay yields a package that targets that relay and prefers LAN. The
    // token and secret texts each gain a newline.
    const AgentPackageConnection from_both =
        agent_package_connection_from_settings(both, "token", "secret");
    EXPECT_EQ(from_both.endpoint, "relay.example:38580");
    EXPECT_EQ(from_both.server_token_text, "token\n");
    EXPECT_EQ(from_both.transport_secret_text, "secret\n");
    EXPECT_TRUE(from_both.prefer_lan);
    EXPECT_FALSE(from_both.targets_local_relay);
    // The LAN-only plan gives a package targeting the local relay with required encryption.
    // Because encryption is on, an empty secret text is refused.
    const AgentPackageConnection from_lan =
        agent_package_connection_from_settings(lan_only, "token\n", "secret");
    EXPECT_TRUE(from_lan.targets_local_relay);
    EXPECT_EQ(from_lan.transport_encryption, "required");
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { agent_package_connection_from_settings(lan_only, "token", ""); }),
              "transport_secret_text is required when transport_encryption is optional or "
              "required.");
    EXPECT_TRUE(is_lan_only_connection("", ""));
    EXPECT_FALSE(is_lan_only_connection("r", ""));
    EXPECT_TRUE(is_legacy_lan_mode(false));
}

// The host settings fill every host option. The config path resolves against the working
// directory, and receive_dir resolves against the config file's folder, giving cwd/conf/received.
// send_file_path is dropped for the host role, and remote_input_enabled false becomes
// --disable-remote-input.
TEST(ClientArguments, HostAndViewerVectors) {
    TempFolder folder;
    AgentClientLaunchSettings host;
    host.config_path = u"conf/client.public.conf";
    host.device_id = u"host-001";
    host.allowed_viewers = {u"viewer-001", u"viewer-wall-001"};
    host.input_grantees = {u"viewer-001"};
    host.input_request_policy = u"grant";
    host.remote_input_enabled = false;
    host.capture_backend = u"auto";
    host.receive_dir = u"received";
    host.send_file_path = u"ignored-for-host";
    const std::string cwd = fs::current_path().string();
    const std::vector<std::string> host_arguments = build_client_arguments(host);
    EXPECT_EQ(
        host_arguments,
        (std::vector<std::string>{
            "--mode", "host", "--config", cwd + "/conf/client.public.conf", "--device", "host-001",
            "--allow-viewer", "viewer-001", "--allow-viewer", "viewer-wall-001", "--grant-input-to",
            "viewer-001", "--input-request-policy", "grant", "--disable-remote-input",
            "--capture-backend", "auto", "--receive-dir", cwd + "/conf/received"}));
    expect_client_accepts_arguments(host_arguments);

    // The viewer role adds target, device token file, send file and stream policy file, and leaves
    // out allowed viewers. Absolute paths pass through unchanged, and the space in the send file
    // stays inside one element.
    AgentClientLaunchSettings viewer;
    viewer.role = AgentClientRole::viewer;
    viewer.config_path = u"/etc/c.conf";
    viewer.device_id = u"viewer-control-001~ab";
    viewer.target_id = u"host-7";
    viewer.device_token_file = u"/t";
    viewer.send_file_path = u"/files/a b.txt";
    viewer.stream_policy_file = u"/g/viewer-policy-001.conf";
    viewer.allowed_viewers = {u"ignored-for-viewer"};
    // The plan takes the control program's path and swaps in the client executable in the same
    // directory.
    const ClientLaunchPlan plan = client_launch_plan("/opt/brenmarlow/BrenmarlowControl", viewer);
    EXPECT_EQ(plan.executable, fs::path("/opt/brenmarlow/BrenmarlowClient"));
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{
                                  "--mode", "viewer", "--config", "/etc/c.conf", "--device",
                                  "viewer-control-001~ab", "--target", "host-7",
                                  "--device-token-file", "/t", "--send-file", "/files/a b.txt",
                                  "--stream-policy-file", "/g/viewer-policy-001.conf"}));
    expect_client_accepts_arguments(plan.arguments);

    // Clearing fields one at a time shows the check order: config first, then device, then target.
    // Each sentence appears only while the fields checked before it are still set.
    AgentClientLaunchSettings missing = viewer;
    missing.target_id.clear();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { build_client_arguments(missing); }),
              "--target is required.");
    missing.device_id.clear();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { build_client_arguments(missing); }),
              "--device is required.");
    missing.config_path.clear();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { build_client_arguments(missing); }),
              "--config is required.");
}

// Quoting follows the Windows command-line convention. Empty arguments and arguments with a space
// or tab are wrapped in quotes. Backslashes are doubled only where they come before a quote or the
// closing quote, and embedded quotes are escaped. So "a\b c" keeps its single backslash, while a
// trailing backslash is doubled.
TEST(ClientArguments, CommandLineQuoting) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    for (const Case& c : {Case{"plain", "plain"}, Case{"", "\"\""},
                          Case{"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
                          Case{"say \\\"hi", "\"say \\\\\\\"hi\""}, Case{"a\\b c", "\"a\\b c\""},
                          Case{"tab\there", "\"tab\there\""}}) {
        EXPECT_EQ(quote_command_line_argument(c.argument), c.quoted) << c.argument;
    }
    // Quoted pieces are joined with single spaces, an empty argument stays as "", and an empty
    // list leaves just the executable.
    EXPECT_EQ(build_command_line("/opt/Brenmarlow Client", {"--mode", "host", ""}),
              "\"/opt/Brenmarlow Client\" --mode host \"\"");
    EXPECT_EQ(build_command_line("/bin/x", {}), "/bin/x");
}

// The delay doubles from 1000 ms for each failure after the first, capped at 30000. For example, 5
// failures give 1000 × 2^4 = 16000, 6 would give 32000 and is capped, and any count of 1 or less
// gives 1000.
TEST(ClientArguments, RestartRules) {
    const std::pair<std::int32_t, std::int32_t> delays[] = {{-1, 1000}, {0, 1000},  {1, 1000},
                                                            {2, 2000},  {3, 4000},  {4, 8000},
                                                            {5, 16000}, {6, 30000}, {32, 30000}};
    for (const auto& [failures, delay] : delays) {
        EXPECT_EQ(agent_client_restart_delay_ms(failures), delay) << failures;
    }
    // The watchdog returns 1 when there is no process and the flag is true, and 2 when the process
    // has exited. It returns 0 in every other case shown, including a failed wait.
    EXPECT_EQ(agent_client_watchdog_action(ProcessWaitState::none, true), 1);
    EXPECT_EQ(agent_client_watchdog_action(ProcessWaitState::none, false), 0);
    EXPECT_EQ(agent_client_watchdog_action(ProcessWaitState::exited, false), 2);
    EXPECT_EQ(agent_client_watchdog_action(ProcessWaitState::running, true), 0);
    EXPECT_EQ(agent_client_watchdog_action(ProcessWaitState::wait_failed, true), 0);
}

// config_value trims spaces and drops a trailing # comment. It matches the key exactly, so servers
// does not match server, and it returns the first match. A missing key gives nullopt, while a
// present empty value gives "".
TEST(ClientConfigFile, ReadingKeysAndThePackagedAgentConfiguration) {
    EXPECT_EQ(config_value("server = 10.0.0.5:38580 # office relay\n", "server"), "10.0.0.5:38580");
    EXPECT_EQ(config_value("# server=x\nserver=first\nserver=second", "server"), "first");
    EXPECT_EQ(config_value("servers=x\n", "server"), std::nullopt);
    EXPECT_EQ(config_value("device_id=\n", "device_id"), "");

    TempFolder folder;
    LauncherContext share = context_in(folder.path(), BuildFlavor::share);
    // With no client.public.conf beside the executable, the share flavor has no packaged profile.
    EXPECT_FALSE(packaged_agent_profile(share).has_value());
    const fs::path config = share.executable_path.parent_path() / "client.public.conf";
    write_test_file(config,
                    "server=10.0.0.5:38580\ntransport_encryption=required\n"
                    "transport_secret_file=transport.secret\nreceive_dir=\n");
    // Keys absent from the file take defaults: token file server.token, device and target
    // host-001, and policy grant. The allowed viewers come from the built-in list.
    const std::optional<LauncherProfile> profile = packaged_agent_profile(share);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->config_path, config.string());
    EXPECT_EQ(profile->server, "10.0.0.5:38580");
    EXPECT_EQ(profile->token_file, "server.token");
    EXPECT_EQ(profile->device_id, "host-001");
    EXPECT_EQ(profile->target_id, "host-001");
    EXPECT_EQ(profile->input_request_policy, "grant");
    EXPECT_EQ(profile->receive_dir, "");  // present but empty stays empty
    EXPECT_EQ(profile->allowed_viewers, wide_to_utf8(default_allowed_viewers()));

    LauncherContext control = share;
    control.flavor = BuildFlavor::control;
    // Only the share flavor reads the packaged profile. The control flavor gets none even though
    // the file exists.
    EXPECT_FALSE(packaged_agent_profile(control).has_value());

    const fs::path written = folder.path() / "gen" / "client.public.conf";
    ClientLaunchConfig launch;
    launch.device_id = "host-001";
    // The gen folder does not exist beforehand, so writing creates it, and the file holds exactly
    // the formatted text.
    write_client_config(written, launch);
    EXPECT_EQ(read_test_file(written), format_client_launch_config(launch));
    EXPECT_EQ(error_of<std::invalid_argument>([&] { write_client_config("", launch); }),
              "--config path is required.");
    // An existing directory cannot be opened as a file, which produces the runtime_error rather
    // than an argument error.
    EXPECT_EQ(error_of<std::runtime_error>([&] { write_client_config(folder.path(), launch); }),
              "Could not write client config.");
}

}  // namespace
}  // namespace brenmarlow::launcher
