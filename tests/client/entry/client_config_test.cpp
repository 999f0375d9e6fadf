/*
 * Tests the client configuration-file loader against files written into a temporary directory,
 * then checks how loaded files combine with the command-line parser. Each fixture test writes
 * key=value text, passes its path to load_client_config, and checks the resulting ClientOptions
 * and ConfigKeyFlags, or the exact invalid_argument message. The tests that go through
 * testing::parse and refusal pass files with --config to the full parser. They show that several
 * files apply in the order given, that command-line values win, and that the returned flags feed
 * the parser's mode checks and conflict refusals. Relative paths inside a file resolve against
 * that file's own folder.
 */
#include "client/entry/client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/client/entry/client_test_support.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

using testing::parse;
using testing::refusal;
using Words = std::vector<std::string>;

// Each test gets a new fixture object from gtest, so each test has its own temporary directory and
// the files of one test are never seen by another.
class ClientConfigFiles : public ::testing::Test {
  protected:
    // Writes text under a name relative to the fixture's directory and returns the path to hand to
    // the loader. Names may include subfolders, such as "cfg/client.conf", which the secret-file
    // tests rely on.
    std::string config(const std::string& name, const std::string& text) {
        return directory.write(name, text);
    }
    // The loader's refusal, or "accepted".
    std::string load_refusal(const std::string& text) {
        // A fresh ClientOptions for each call keeps values loaded by one table case out of the
        // next case.
        ClientOptions options;
        try {
            load_client_config(options, config("refused.conf", text));
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        // The "accepted" marker lets cases that must load sit in the same table as the refusals.
        return "accepted";
    }

    test_support::TemporaryDirectory directory;
};

TEST_F(ClientConfigFiles, LinesCommentsAndEveryKey) {
    ClientOptions options;
    // The text mixes a comment-only line, a blank line, a trailing comment after spaces, a CRLF
    // line ending and keys with no spaces around "=", so one load covers the line-handling rules
    // and every plain key.
    const std::string path = config("client.conf",
                                    "# comment line\n"
                                    "\n"
                                    "server = 10.0.0.5:38580   # the relay\n"
                                    "device_id=host-7\n"
                                    "token=abc#def\n"
                                    "prefer_lan=true\n"
                                    "reconnect_attempts=4\r\n"
                                    "reconnect_delay_ms=100\n"
                                    "reconnect_max_delay_ms=800\n"
                                    "keep_awake=false\n"
                                    "stream_backend=legacy-relay\n"
                                    "capture_fps=5\n"
                                    "jpeg_quality=50\n"
                                    "capture_monitor=all\n"
                                    "capture_backend=gdi\n"
                                    "video_codec=h264\n"
                                    "video_bitrate_kbps=2000\n"
                                    "video_keyframe_interval_ms=500\n"
                                    "input_request_policy=grant\n"
                                    "transport_encryption=optional\n"
                                    "transport_secret=a=b\n"
                                    "device_token=dt\n");
    // The returned flags record which keys the file set. The parser later uses them for conflict
    // and mode checks.
    const ConfigKeyFlags flags = load_client_config(options, path);
    EXPECT_EQ(options.config_path, path);
    EXPECT_EQ(options.server, (protocol::Endpoint{"10.0.0.5", 38580}));
    // A server key in a file marks the server as explicit, just as --server does.
    EXPECT_TRUE(options.server_explicit);
    EXPECT_EQ(options.device_id, "host-7");
    // "token=abc#def" yields "abc": a "#" inside a value starts a comment even with no whitespace
    // before it.
    EXPECT_EQ(options.token, "abc");
    EXPECT_TRUE(options.prefer_lan);
    // The "\r" of the CRLF line does not reach the integer parse, so the value loads as 4.
    EXPECT_EQ(options.reconnect_attempts, 4);
    EXPECT_EQ(options.reconnect_delay_ms, 100);
    EXPECT_EQ(options.reconnect_max_delay_ms, 800);
    EXPECT_FALSE(options.keep_awake);
    EXPECT_EQ(options.stream_backend, StreamBackend::legacy_relay);
    EXPECT_EQ(options.capture_fps, 5);
    EXPECT_EQ(options.jpeg_quality, 50);
    EXPECT_EQ(options.capture_monitor, "all");
    EXPECT_EQ(options.capture_backend, "gdi");
    EXPECT_EQ(options.video_codec, "h264");
    EXPECT_EQ(options.video_bitrate_kbps, 2000);
    EXPECT_EQ(options.video_keyframe_interval_ms, 500);
    EXPECT_EQ(options.input_request_policy, InputRequestPolicy::grant);
    EXPECT_EQ(options.transport_encryption, TransportEncryptionMode::optional);
    // "transport_secret=a=b" keeps "a=b", so only the first "=" separates the key from the value.
    EXPECT_EQ(options.transport_secret, "a=b");
    EXPECT_EQ(options.device_token, "dt");
    EXPECT_TRUE(flags.token && flags.device_token && flags.transport_secret &&
                flags.stream_backend && flags.capture_fps && flags.jpeg_quality &&
                flags.capture_monitor && flags.capture_backend && flags.video_codec &&
                flags.video_bitrate_kbps && flags.video_keyframe_interval_ms &&
                flags.input_request_policy && flags.keep_awake);
    // The *_file flags stay false because their keys do not appear in the file, even though the
    // matching inline keys do.
    EXPECT_FALSE(flags.token_file || flags.device_token_file || flags.transport_secret_file);

    // A server without a port takes the default one.
    ClientOptions bare;
    load_client_config(bare, config("bare.conf", "server=relay.example\n"));
    // The default port here is the same 38580 that the host defaults use for the auto-server
    // listener.
    EXPECT_EQ(bare.server, (protocol::Endpoint{"relay.example", 38580}));
}

TEST_F(ClientConfigFiles, Refusals) {
    const std::pair<std::string, std::string> cases[] = {
        {"# one\n\nport\n", "Invalid --config line 3."},
        {"=value\n", "Invalid empty --config key on line 1."},
        {"server=\n", "server cannot be empty."},
        {"token= # none\n", "token cannot be empty."},
        {"token_file=\n", "token_file cannot be empty."},
        {"device_token=\n", "device_token cannot be empty."},
        {"device_token_file=\n", "device_token_file cannot be empty."},
        {"device_id=\n", "device_id cannot be empty."},
        {"receive_dir=\n", "receive_dir cannot be empty."},
        {"transport_secret=\n", "transport_secret cannot be empty."},
        {"transport_secret_file=\n", "transport_secret_file cannot be empty."},
        {"Capture_fps=5\n", "Unknown client config key: Capture_fps"},
        {"mode=host\n", "Unknown client config key: mode"},
        {"capture_fps=five\n", "capture_fps requires an integer value."},
        {"keep_awake=yes\n", "keep_awake must be true or false."},
        {"transport_encryption=on\n",
         "transport_encryption must be disabled, optional, or required."},
        {"input_request_policy=ask\n", "--input-request-policy must be prompt, grant, or deny."},
        {"stream_backend=WebRTC\n", "stream backend must be auto, legacy-relay, or webrtc."},
        {"token=a\ntoken_file=f\n", "token_file cannot be combined with token in --config."},
        {"token_file=f\ntoken=a\n", "token cannot be combined with token_file in --config."},
        {"device_token=a\ndevice_token_file=f\n",
         "device_token_file cannot be combined with device_token in --config."},
        {"device_token_file=f\ndevice_token=a\n",
         "device_token cannot be combined with device_token_file in --config."},
        {"transport_secret=a\ntransport_secret_file=f\n",
         "transport_secret_file cannot be combined with transport_secret in --config."},
        {"transport_secret_file=f\ntransport_secret=a\n",
         "transport_secret cannot be combined with transport_secret_file in --config."},
        {"capture_monitor=\n", "accepted"},
    };
    // Streaming the file text into the expectation labels any failing case with its input.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(load_refusal(text), expected) << text;
    }
    // A named pipe is an existing path that is not a regular file. Opening one for reading could
    // block until a writer appears, so the loader has to refuse it by type.
    const std::string fifo = directory.file("fifo.conf");
    // ASSERT stops the test here if the pipe cannot be created, since the checks below depend on
    // it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A missing file reports the system error text. Both the directory itself and the pipe report
    // "not a regular file".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {directory.file("absent.conf"), "No such file or directory"},
        {directory.path(), "not a regular file"},
        {fifo, "not a regular file"},
    };
    for (const auto& entry : refused) {
        const std::string& path = entry.first;
        ClientOptions options;
        // Each refusal must use the form "Cannot open --config: <path> (<reason>)" exactly.
        EXPECT_EQ(test_support::error_of<std::invalid_argument>(
                      [&] { load_client_config(options, path); }),
                  "Cannot open --config: " + path + " (" + entry.second + ")");
    }
}

TEST_F(ClientConfigFiles, SecretFilesAndFoldersFollowTheConfigurationFile) {
    // The content "  abc\r\n" loads as "abc", so leading spaces and the CRLF ending are both
    // trimmed.
    directory.write("cfg/secrets/server.token", "  abc\r\n");
    directory.write("server.token", "up\n");
    directory.write("cfg/device.token", "dev\n");
    directory.write("cfg/transport.secret", "tr\n");
    ClientOptions options;
    // The configuration lives in cfg/, so its relative paths resolve there. For example,
    // secrets/server.token becomes cfg/secrets/server.token, and ../incoming becomes the top-level
    // incoming folder, independent of the working directory.
    load_client_config(options, config("cfg/client.conf",
                                       "token_file=secrets/server.token\n"
                                       "device_token_file=device.token\n"
                                       "transport_secret_file=transport.secret\n"
                                       "receive_dir=../incoming\n"));
    EXPECT_EQ(options.token, "abc");
    // token_file holds the resolved path, not the text written in the file.
    EXPECT_EQ(options.token_file, directory.file("cfg/secrets/server.token"));
    EXPECT_EQ(options.device_token, "dev");
    EXPECT_EQ(options.transport_secret, "tr");
    EXPECT_EQ(options.receive_dir, directory.file("incoming"));

    ClientOptions up;
    // "../server.token" from cfg/up.conf reaches the top-level token file, whose distinct content
    // "up" proves which file was read.
    load_client_config(up, config("cfg/up.conf", "token_file=../server.token\n"));
    EXPECT_EQ(up.token, "up");
    EXPECT_EQ(up.token_file, directory.file("server.token"));

    directory.write("cfg/blank.token", " \t\r\n");
    // A file holding only whitespace counts as empty. That message uses the --token-file spelling,
    // while the open failure below uses the key name transport_secret_file.
    EXPECT_EQ(load_refusal("token_file=" + directory.file("cfg/blank.token") + "\n"),
              "--token-file cannot be empty: " + directory.file("cfg/blank.token"));
    // load_refusal writes refused.conf at the top of the directory, so absent.secret resolves
    // there.
    EXPECT_EQ(load_refusal("transport_secret_file=absent.secret\n"),
              "Cannot open transport_secret_file: " + directory.file("absent.secret") +
                  " (No such file or directory)");
}

TEST_F(ClientConfigFiles, SeveralFilesInTheirOrder) {
    directory.write("server.token", "from-file\n");
    const std::string with_file = config("a.conf", "token_file=server.token\ncapture_fps=5\n");
    const std::string with_token = config("b.conf", "token=inline\ncapture_fps=7\n");
    // The token file of either file is read again after the later one.
    for (const Words& order : {Words{with_file, with_token}, Words{with_token, with_file}}) {
        // In both orders the token comes from the file. A token file set by either file is read
        // again after the later file, so it wins over the inline token. config_path records the
        // last file loaded.
        const ClientOptions options =
            parse({"--mode", "host", "--device", "h1", "--config", order[0], "--config", order[1]});
        EXPECT_EQ(options.token, "from-file") << order[0];
        EXPECT_EQ(options.config_path, order[1]);
    }
    // Later keys override earlier ones; the command line overrides both, wherever it stands.
    EXPECT_EQ(parse({"--capture-fps", "9", "--mode", "host", "--device", "h1", "--config",
                     with_file, "--config", with_token})
                  .capture_fps,
              9);
    // Without --capture-fps, b.conf's 7 replaces a.conf's 5 because files apply in order.
    EXPECT_EQ(
        parse({"--mode", "host", "--device", "h1", "--config", with_file, "--config", with_token})
            .capture_fps,
        7);

    // For the device token the later file wins at load time...
    directory.write("device.token", "dev-file\n");
    const std::string device_file = config("c.conf", "device_token_file=device.token\n");
    const std::string device_inline = config("d.conf", "device_token=dev-inline\n");
    ClientOptions loaded;
    // Loading the file-based device token and then the inline one on the same options object lets
    // the test check the replacement directly.
    load_client_config(loaded, device_file);
    load_client_config(loaded, device_inline);
    // The inline key replaces the value and also clears device_token_file to an empty string.
    EXPECT_EQ(loaded.device_token, "dev-inline");
    EXPECT_EQ(loaded.device_token_file, "");
    // ...but the flags are ORed over the files, so the command line refuses the pair.
    EXPECT_EQ(refusal({"--mode", "host", "--device", "h1", "--config", device_file, "--config",
                       device_inline}),
              "--device-token-file cannot be combined with --device-token.");
    // A file's device_token_file also conflicts with --device-token on the command line, so the
    // flags from files and the command-line options are checked together.
    EXPECT_EQ(refusal({"--mode", "host", "--device", "h1", "--config", device_file,
                       "--device-token", "x"}),
              "--device-token-file cannot be combined with --device-token.");
    // A relative configuration path resolves a file's paths once, not again for later files.
    const std::string relative_folder = directory.file("rel");
    directory.write("rel/sub/one.conf", "token_file=server.token\n");
    directory.write("rel/sub/two.conf", "capture_fps=5\n");
    directory.write("rel/sub/server.token", "rel-token\n");
    // The working directory is changed so that "sub/one.conf" is a relative path. It is restored
    // right after parse, before the checks.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(relative_folder);
    const ClientOptions relative = parse({"--mode", "host", "--device", "h1", "--config",
                                          "sub/one.conf", "--config", "sub/two.conf"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(relative.token, "rel-token");
    // token_file stays "sub/server.token". It was joined with one.conf's folder once, and loading
    // two.conf from the same folder does not turn it into "sub/sub/server.token".
    EXPECT_EQ(relative.token_file, "sub/server.token");
}

TEST_F(ClientConfigFiles, HostOnlyKeysRefusedInViewerMode) {
    // Host-only keys in a viewer's file are refused with the same messages as the command-line
    // options, because the loader's flags feed the parser's mode checks. stream_backend=webrtc
    // fails for a different reason: that backend is missing from the build.
    const std::pair<std::string, std::string> cases[] = {
        {"keep_awake=true\n", "--keep-awake and --allow-system-sleep are valid only in host mode."},
        {"capture_fps=5\n", "--capture-fps is valid only in host mode."},
        {"input_request_policy=deny\n", "--input-request-policy is valid only in host mode."},
        {"receive_dir=in\n", "--receive-dir is valid only in host mode."},
        {"stream_backend=webrtc\n",
         "WebRTC stream backend is not compiled into this Brenmarlow build."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(refusal({"--mode", "viewer", "--device", "v", "--target", "h", "--config",
                           config("viewer.conf", text)}),
                  expected)
            << text;
    }
    // An empty capture_monitor passes the loader but fails host-mode validation, which closes the
    // "accepted" case in Refusals.
    EXPECT_EQ(refusal({"--mode", "host", "--device", "h", "--config",
                       config("monitor.conf", "capture_monitor=\n")}),
              "--capture-monitor must be primary, all, or a zero-based monitor index.");
}

}  // namespace
}  // namespace brenmarlow::client
