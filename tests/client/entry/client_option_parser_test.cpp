/*
 * Tests the client command-line parser through testing::parse and refusal, which give back the
 * parsed ClientOptions or the refusal message. The shared host and viewer word lists hold the
 * options each mode requires, and with() appends the words for each case. The tests cover host
 * defaults, every option reaching its field, a table of refusals with exact messages, warnings for
 * secrets passed as arguments, secret files read from disk with a permission check, and the usage
 * text.
 */
#include "client/entry/client_option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/entry/client_config.h"
#include "tests/client/entry/client_test_support.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

using testing::parse;
using testing::refusal;
using Words = std::vector<std::string>;

// The smallest accepted host invocation. The viewer list also needs --target, as the refusal table
// shows.
const Words host = {"--mode", "host", "--device", "h1"};
const Words viewer = {"--mode", "viewer", "--device", "viewer-1", "--target", "h1"};

// Returns a new list, so the shared host and viewer constants are never changed by a case.
Words with(const Words& base, const Words& more) {
    Words all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(ClientOptionParser, HostDefaults) {
    const ClientOptions options = parse(host);
    EXPECT_EQ(options.mode, ClientMode::host);
    EXPECT_EQ(options.device_id, "h1");
    // With no --server, the client is not given an explicit server and instead runs its own
    // auto-server, listening on loopback port 38580.
    EXPECT_FALSE(options.server_explicit);
    EXPECT_TRUE(options.auto_server);
    EXPECT_EQ(options.auto_server_listen, (protocol::Endpoint{"127.0.0.1", 38580}));
    // The default token is this fixed value. The auto-server-listen refusals only allow it on
    // loopback listeners.
    EXPECT_EQ(options.token, "qx-pebble");
    EXPECT_TRUE(options.keep_awake);
    EXPECT_EQ(options.capture_fps, 10);
    EXPECT_EQ(options.jpeg_quality, 70);
    EXPECT_EQ(options.video_bitrate_kbps, 1500);
    EXPECT_EQ(options.video_keyframe_interval_ms, 1000);
    // A default of zero reconnect attempts is allowed, because the range rule is "greater than or
    // equal to 0".
    EXPECT_EQ(options.reconnect_attempts, 0);
    EXPECT_EQ(options.stream_backend, StreamBackend::auto_select);
}

TEST(ClientOptionParser, EveryValueReachesItsField) {
    // A single host invocation sets every host-side option. Several values sit at the edges of
    // their ranges from the refusal table: capture_fps 60 (top of 1..60), jpeg_quality 1 (bottom
    // of 1..100), bitrate 128 (bottom of 128..50000) and keyframe interval 10000 (top of
    // 100..10000). --allow-viewer is given twice so both values are collected.
    const ClientOptions h = parse(with(host, {"--server",
                                              "10.0.0.5:4000",
                                              "--prefer-lan",
                                              "--no-auto-server",
                                              "--auto-server-listen",
                                              "0.0.0.0:40000",
                                              "--allow-unsafe-public-relay",
                                              "--receive-dir",
                                              "/srv/in",
                                              "--allow-viewer",
                                              "a",
                                              "--allow-viewer",
                                              "b",
                                              "--grant-input-to",
                                              "c",
                                              "--input-request-policy",
                                              "deny",
                                              "--token",
                                              "t",
                                              "--device-token",
                                              "d",
                                              "--transport-encryption",
                                              "required",
                                              "--transport-secret",
                                              "s",
                                              "--reconnect-attempts",
                                              "3",
                                              "--reconnect-delay-ms",
                                              "200",
                                              "--reconnect-max-delay-ms",
                                              "900",
                                              "--stream-backend",
                                              "legacy-relay",
                                              "--require-agent-authorization",
                                              "--allow-system-sleep",
                                              "--disable-remote-input",
                                              "--capture-fps",
                                              "60",
                                              "--jpeg-quality",
                                              "1",
                                              "--capture-monitor",
                                              "03",
                                              "--capture-backend",
                                              "dxgi",
                                              "--video-codec",
                                              "h265",
                                              "--video-bitrate-kbps",
                                              "128",
                                              "--video-keyframe-interval-ms",
                                              "10000"}));
    EXPECT_EQ(h.server, (protocol::Endpoint{"10.0.0.5", 4000}));
    EXPECT_TRUE(h.server_explicit);
    EXPECT_TRUE(h.prefer_lan);
    EXPECT_FALSE(h.auto_server);
    EXPECT_EQ(h.auto_server_listen, (protocol::Endpoint{"0.0.0.0", 40000}));
    EXPECT_TRUE(h.allow_unsafe_public_relay);
    EXPECT_EQ(h.receive_dir, "/srv/in");
    EXPECT_EQ(h.allow_viewers, (Words{"a", "b"}));
    EXPECT_EQ(h.grant_input_to, (Words{"c"}));
    EXPECT_EQ(h.input_request_policy, InputRequestPolicy::deny);
    EXPECT_EQ(h.token, "t");
    EXPECT_EQ(h.device_token, "d");
    EXPECT_EQ(h.transport_encryption, TransportEncryptionMode::required);
    EXPECT_EQ(h.transport_secret, "s");
    EXPECT_EQ(h.reconnect_attempts, 3);
    EXPECT_EQ(h.reconnect_delay_ms, 200);
    EXPECT_EQ(h.reconnect_max_delay_ms, 900);
    EXPECT_EQ(h.stream_backend, StreamBackend::legacy_relay);
    EXPECT_TRUE(h.require_agent_authorization);
    // --allow-system-sleep clears keep_awake, and --disable-remote-input clears
    // remote_input_enabled. These flags turn default-on behaviour off.
    EXPECT_FALSE(h.keep_awake);
    EXPECT_FALSE(h.remote_input_enabled);
    EXPECT_EQ(h.capture_fps, 60);
    EXPECT_EQ(h.jpeg_quality, 1);
    // The monitor index "03" is stored as the given text, not rewritten as "3".
    EXPECT_EQ(h.capture_monitor, "03");
    EXPECT_EQ(h.capture_backend, "dxgi");
    EXPECT_EQ(h.video_codec, "h265");
    EXPECT_EQ(h.video_bitrate_kbps, 128);
    EXPECT_EQ(h.video_keyframe_interval_ms, 10000);

    // The viewer words end with a second "--mode viewer", which the parser accepts as a repeat.
    const ClientOptions v =
        parse(with(viewer, {"--request-input-on-start", "--fullscreen", "--stream-policy-file",
                            "p.conf", "--window-title-utf8-hex", "e8aebee5a487e4b880",
                            "--send-file", "/path/file.bin", "--mode", "viewer"}));
    EXPECT_EQ(v.mode, ClientMode::viewer);
    EXPECT_EQ(v.target, "h1");
    EXPECT_TRUE(v.request_input_on_start);
    EXPECT_TRUE(v.fullscreen);
    EXPECT_EQ(v.stream_policy_file, "p.conf");
    // Each pair of hex digits becomes one raw byte, so the eighteen digits give a nine-byte title.
    EXPECT_EQ(v.window_title_utf8, "\xe8\xae\xbe\xe5\xa4\x87\xe4\xb8\x80");
    EXPECT_EQ(v.send_file, "/path/file.bin");

    // A later occurrence overrides an earlier one.
    EXPECT_EQ(parse(with(host, {"--device", "h2", "--capture-fps", "5", "--capture-fps", "7"}))
                  .capture_fps,
              7);
    EXPECT_EQ(parse(with(host, {"--device", "h2"})).device_id, "h2");
}

TEST(ClientOptionParser, Refusals) {
    struct Case {
        Words words;
        std::string expected;
    };
    // Each case expects the message of the first check that fails. The order of checks shows in
    // the table. --mode is checked before --device. An empty value counts as missing. "--device
    // --target x" takes "--target" as the device value, leaving "x" unknown. Token-pair conflicts
    // give one message whichever order the options come in.
    const Case cases[] = {
        {{}, "--mode is required."},
        {{"--device", "h1"}, "--mode is required."},
        {{"--mode"}, "--mode requires a value."},
        {{"--mode", ""}, "--mode requires a value."},
        {{"--mode", "Host", "--device", "h1"}, "--mode must be host or viewer."},
        {{"--mode", "host", "--device", "--target", "x"}, "Unknown option: x"},
        {{"--mode", "host"}, "--device is required."},
        {with(host, {"--bogus"}), "Unknown option: --bogus"},
        {with(host, {"--keep-awake", "--allow-system-sleep"}),
         "--keep-awake cannot be combined with --allow-system-sleep."},
        {with(host, {"--token", "a", "--token-file", "f"}),
         "--token-file cannot be combined with --token."},
        {with(host, {"--token-file", "f", "--token", "a"}),
         "--token-file cannot be combined with --token."},
        {with(host, {"--device-token", "a", "--device-token-file", "f"}),
         "--device-token-file cannot be combined with --device-token."},
        {with(host, {"--transport-secret", "a", "--transport-secret-file", "f"}),
         "--transport-secret-file cannot be combined with --transport-secret."},
        {with(host, {"--transport-encryption", "optional"}),
         "--transport-secret or --transport-secret-file is required when --transport-encryption "
         "is optional or required."},
        {with(host, {"--transport-encryption", "on"}),
         "--transport-encryption must be disabled, optional, or required."},
        {with(host, {"--input-request-policy", "ask"}),
         "--input-request-policy must be prompt, grant, or deny."},
        {{"--mode", "viewer", "--device", "v"}, "--target is required in viewer mode."},
        {with(viewer, {"--capture-fps", "5"}), "--capture-fps is valid only in host mode."},
        {with(viewer, {"--disable-remote-input", "--capture-fps", "5"}),
         "--disable-remote-input is valid only in host mode."},
        {with(viewer, {"--allow-system-sleep"}),
         "--keep-awake and --allow-system-sleep are valid only in host mode."},
        {with(viewer, {"--require-agent-authorization"}),
         "--require-agent-authorization is valid only in host mode."},
        {with(viewer, {"--jpeg-quality", "5"}), "--jpeg-quality is valid only in host mode."},
        {with(viewer, {"--capture-monitor", "all"}),
         "--capture-monitor is valid only in host mode."},
        {with(viewer, {"--capture-backend", "gdi"}),
         "--capture-backend is valid only in host mode."},
        {with(viewer, {"--video-codec", "jpeg"}), "--video-codec is valid only in host mode."},
        {with(viewer, {"--video-bitrate-kbps", "500"}),
         "--video-bitrate-kbps is valid only in host mode."},
        {with(viewer, {"--video-keyframe-interval-ms", "500"}),
         "--video-keyframe-interval-ms is valid only in host mode."},
        {with(viewer, {"--receive-dir", "/srv"}), "--receive-dir is valid only in host mode."},
        {with(viewer, {"--allow-viewer", "a"}), "--allow-viewer is valid only in host mode."},
        {with(viewer, {"--grant-input-to", "a"}), "--grant-input-to is valid only in host mode."},
        {with(viewer, {"--input-request-policy", "grant"}),
         "--input-request-policy is valid only in host mode."},
        {with(host, {"--fullscreen", "--send-file", "f"}),
         "--send-file is valid only in viewer mode."},
        {with(host, {"--stream-policy-file", "p"}),
         "--stream-policy-file is valid only in viewer mode."},
        {with(host, {"--window-title-utf8-hex", "41"}),
         "--window-title-utf8-hex is valid only in viewer mode."},
        {with(host, {"--request-input-on-start"}),
         "--request-input-on-start is valid only in viewer mode."},
        {with(host, {"--fullscreen"}), "--fullscreen is valid only in viewer mode."},
        {with(host, {"--reconnect-attempts", "-1"}),
         "--reconnect-attempts must be greater than or equal to 0."},
        {with(host, {"--reconnect-delay-ms", "0"}), "--reconnect-delay-ms must be greater than 0."},
        {with(host, {"--reconnect-max-delay-ms", "0"}),
         "--reconnect-max-delay-ms must be greater than 0."},
        {with(host, {"--reconnect-delay-ms", "6000"}),
         "--reconnect-max-delay-ms must be greater than or equal to --reconnect-delay-ms."},
        {with(host, {"--reconnect-delay-ms", "2000"}), "accepted"},
        {with(host, {"--stream-backend", "webrtc"}),
         "WebRTC stream backend is not compiled into this Brenmarlow build."},
        {with(host, {"--stream-backend", "WebRTC"}),
         "stream backend must be auto, legacy-relay, or webrtc."},
        {with(host, {"--capture-fps", "+5"}), "--capture-fps requires an integer value."},
        {with(host, {"--capture-fps", " 5"}), "--capture-fps requires an integer value."},
        {with(host, {"--capture-fps", "-"}), "--capture-fps requires an integer value."},
        {with(host, {"--capture-fps", "2147483648"}), "--capture-fps requires an integer value."},
        {with(host, {"--reconnect-attempts", "-2147483648"}),
         "--reconnect-attempts must be greater than or equal to 0."},
        {with(host, {"--capture-fps", "0"}), "--capture-fps must be between 1 and 60."},
        {with(host, {"--capture-fps", "61"}), "--capture-fps must be between 1 and 60."},
        {with(host, {"--jpeg-quality", "101"}), "--jpeg-quality must be between 1 and 100."},
        {with(host, {"--capture-monitor", "-1"}),
         "--capture-monitor must be primary, all, or a zero-based monitor index."},
        {with(host, {"--capture-monitor", "Primary"}),
         "--capture-monitor must be primary, all, or a zero-based monitor index."},
        {with(host, {"--capture-backend", "xshm"}),
         "--capture-backend must be auto, gdi, desktop-duplication, or dxgi."},
        {with(host, {"--video-codec", "av1"}),
         "--video-codec must be auto, hevc, h265, h264, or jpeg."},
        {with(host, {"--video-bitrate-kbps", "127"}),
         "--video-bitrate-kbps must be between 128 and 50000."},
        {with(host, {"--video-keyframe-interval-ms", "99"}),
         "--video-keyframe-interval-ms must be between 100 and 10000."},
        {with(host, {"--auto-server-listen", "0.0.0.0:38580"}),
         "The default qx-pebble is only allowed for loopback auto-server listeners; set --token "
         "before using non-loopback --auto-server-listen."},
        {with(host, {"--auto-server-listen", "0.0.0.0:38580", "--token", "t"}),
         "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
         "acknowledgement."},
        {with(host, {"--auto-server-listen", "0.0.0.0:38580", "--token", "t",
                     "--allow-unsafe-public-relay"}),
         "accepted"},
        {with(host, {"--auto-server-listen", "0.0.0.0:38580", "--server", "10.0.0.5"}), "accepted"},
        {with(host, {"--auto-server-listen", "[::1]:38580"}), "accepted"},
        {with(host, {"--auto-server-listen", "127.example.com:38580", "--token", "t"}),
         "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
         "acknowledgement."},
        {with(host, {"--window-title-utf8-hex"}), "--window-title-utf8-hex requires a value."},
        {with(viewer, {"--window-title-utf8-hex", "e8a"}),
         "--window-title-utf8-hex must contain 2 to 640 hexadecimal characters."},
        {with(viewer, {"--window-title-utf8-hex", std::string(642, 'a')}),
         "--window-title-utf8-hex must contain 2 to 640 hexadecimal characters."},
        {with(viewer, {"--window-title-utf8-hex", "4g"}),
         "--window-title-utf8-hex must contain only hexadecimal characters."},
        {with(viewer, {"--window-title-utf8-hex", "0a41"}),
         "--window-title-utf8-hex cannot contain control characters."},
        {with(viewer, {"--window-title-utf8-hex", "0941"}),
         "--window-title-utf8-hex cannot contain control characters."},
        {with(viewer, {"--window-title-utf8-hex", "0141"}), "accepted"},
        {with(host, {"--config"}), "--config requires a value."},
    };
    // The words are joined with spaces so a failing case shows its command line in the test
    // output.
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& word : c.words) {
            words += word + " ";
        }
        EXPECT_EQ(refusal(c.words), c.expected) << words;
    }
}

TEST(ClientOptionParser, SecretsOnTheCommandLineWarnOncePerOptionAndNeverShowTheSecret) {
    std::vector<std::string> warnings;
    // --token is given twice with different values but produces one warning. The expected warnings
    // follow the order in which the options first appear, and no secret value appears in any of
    // them.
    parse(with(host, {"--token", "tok-secret", "--token", "tok-secret-2", "--device-token",
                      "dev-secret", "--transport-secret", "tr-secret"}),
          &warnings);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "--token is visible to other local users in the process arguments; prefer "
                  "--token-file.",
                  "--device-token is visible to other local users in the process arguments; "
                  "prefer --device-token-file.",
                  "--transport-secret is visible to other local users in the process arguments; "
                  "prefer --transport-secret-file."}));
}

TEST(ClientOptionParser, SecretFilesOnTheCommandLine) {
    test_support::TemporaryDirectory directory;
    // The token file holds "  abc \r\n", so spaces are trimmed on both sides of the value, not
    // only at the start.
    const std::string token = directory.write("server.token", "  abc \r\n");
    const std::string device = directory.write("device.token", "dev\n");
    const std::string secret = directory.write("transport.secret", "tr\n");
    // --transport-encryption optional is satisfied by the secret file, just as by an inline
    // --transport-secret.
    const ClientOptions options = parse(
        with(host, {"--token-file", token, "--device-token-file", device, "--transport-secret-file",
                    secret, "--transport-encryption", "optional"}));
    EXPECT_EQ(options.token, "abc");
    // The command-line path is stored as given. Here it is already absolute from the temporary
    // directory.
    EXPECT_EQ(options.token_file, token);
    EXPECT_EQ(options.device_token, "dev");
    EXPECT_EQ(options.transport_secret, "tr");

    // A file with only a space and a newline is refused as empty, and the message names its path.
    const std::string blank = directory.write("blank.token", " \n");
    EXPECT_EQ(refusal(with(host, {"--token-file", blank})),
              "--token-file cannot be empty: " + blank);
    const std::string absent = directory.file("absent.token");
    EXPECT_EQ(refusal(with(host, {"--device-token-file", absent})),
              "Cannot open --device-token-file: " + absent + " (No such file or directory)");
    // Mode 0644 lets others read the file, which fails the permission rule. The message cites 0600
    // and 0640 as acceptable, so group read is allowed but group write is not.
    const std::string open = directory.write("open.secret", "x", 0644);
    EXPECT_EQ(refusal(with(host, {"--transport-secret-file", open})),
              "--transport-secret-file " + open +
                  " has mode 0644; a secret file must not be readable by others or writable by "
                  "anyone but its owner (use mode 0600 or 0640).");
}

TEST(ClientOptionParser, UsageNamesTheProgramAndPosixPaths) {
    const std::string usage = client_usage_text();
    // rfind starting at position 0 can only match at the start, so comparing the result with 0
    // tests that the usage text begins with this prefix.
    EXPECT_EQ(usage.rfind("Usage:\n  BrenmarlowClient --mode host [--config "
                          "/etc/brenmarlow/client.conf]",
                          0),
              0u);
    EXPECT_NE(usage.find("[--receive-dir ~/Incoming]"), std::string::npos);
    EXPECT_NE(usage.find("\n  BrenmarlowClient --mode viewer "), std::string::npos);
    EXPECT_NE(usage.find("[--send-file /path/file.bin] "), std::string::npos);
    // The absence of backslashes and ".exe" checks that the usage text shows only POSIX-style
    // program names and paths.
    EXPECT_EQ(usage.find('\\'), std::string::npos);
    EXPECT_EQ(usage.find(".exe"), std::string::npos);
    // Exactly three newlines with the last one at the end means three lines: the "Usage:" line,
    // the host line and the viewer line.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 3);
    EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace brenmarlow::client
