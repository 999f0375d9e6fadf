/*
 * Tests the launcher profile's text form and storage. format_launcher_profile writes every key in
 * one fixed order, and parse_launcher_profile reads that text back over a base profile;
 * parse_profile_text splits key=value lines, and read/write_launcher_profile choose the file by
 * build flavor and account. Reading falls back to the legacy launcher.profile and lays its keys
 * over the flavor defaults, while writing goes to the flavor's own file and leaves the legacy file
 * untouched.
 */
#include "launcher/launcher_profile.h"

#include <gtest/gtest.h>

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

TEST(LauncherProfile, FormatWritesEveryKeyInOrderAndRoundTrips) {
    LauncherProfile profile;
    profile.server = "relay.example:38580";
    profile.remote_input_enabled = false;
    profile.capture_fps = 15;
    profile.screen_wall_search = " spaced = value ";
    // Fields left unset are still written, with empty values, so the output always lists every
    // key.
    const std::string text = format_launcher_profile(profile);
    // Values are written verbatim, with leading and trailing spaces and any '=' kept. Booleans
    // appear as true/false and screen_wall_page defaults to 1.
    EXPECT_EQ(text,
              "config_path=\nserver=relay.example:38580\ntoken_file=\n"
              "transport_encryption=disabled\ntransport_secret_file=\ndevice_id=\n"
              "device_token_file=\ntarget_id=\nallowed_viewers=\ninput_grantees=\n"
              "input_request_policy=\nremote_input_enabled=false\ncapture_backend=\n"
              "stream_backend=\nvideo_codec=\ncapture_fps=15\nvideo_quality=\n"
              "screen_wall_layout=\nscreen_wall_page=1\nscreen_wall_search= spaced = value \n"
              "receive_dir=\nsend_file_path=\n");
    // Parsing over an empty base and formatting again must reproduce the text byte for byte.
    const LauncherProfile back = parse_launcher_profile(text, LauncherProfile{});
    EXPECT_EQ(format_launcher_profile(back), text);

    profile.screen_wall_search = "two\nlines";
    // A CR or LF would split the value onto another line, so formatting refuses it instead of
    // writing it.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { format_launcher_profile(profile); }),
              "screen_wall_search cannot contain CR or LF in launcher profile.");
}

TEST(LauncherProfile, ParsingRulesAndRefusals) {
    // Inline secrets are refused outright. The CRLF-ended lines before the offending key parse
    // without complaint.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { parse_profile_text("server=a\r\ndevice_id=b\ntoken=secret\n"); }),
              "Launcher profile must store secret material in file paths, not inline token.");
    EXPECT_EQ(error_of<std::invalid_argument>([] { parse_profile_text("transport_secret=x"); }),
              "Launcher profile must store secret material in file paths, not inline "
              "transport_secret.");
    // Lines without '=' and empty lines are skipped, and '#' does not start a comment.
    const ProfileMap values =
        parse_profile_text("transport_secret_file=/s\nno equals\n\n#c=1\nk = v\nk=2\nlast=x");
    EXPECT_EQ(values.at("transport_secret_file"), "/s");
    EXPECT_EQ(values.at("#c"), "1");
    // Neither keys nor values are trimmed: "k = v" stores key "k " with value " v".
    EXPECT_EQ(values.at("k "), " v");
    // For a repeated key, the later line wins.
    EXPECT_EQ(values.at("k"), "2");
    // A final line with no newline still counts.
    EXPECT_EQ(values.at("last"), "x");
    EXPECT_EQ(values.count("no equals"), 0u);

    struct Bool {
        const char* value;
        bool expected;
    };
    // Only no, disabled, 0 and false, in any letter case, mean false. Everything else, "off" and
    // empty included, means true.
    for (const Bool& b : {Bool{"No", false}, Bool{"DISABLED", false}, Bool{"0", false},
                          Bool{"false", false}, Bool{"off", true}, Bool{"", true}}) {
        EXPECT_EQ(parse_profile_bool(b.value), b.expected) << b.value;
    }
    // Refused: a negative value, trailing junk or a trailing space, an empty value, and
    // 2147483648, one above int's maximum.
    for (const char* bad : {"-1", "12abc", "15 ", "", "2147483648"}) {
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { parse_launcher_profile(std::string("capture_fps=") + bad, {}); }),
                  "capture_fps must be a non-negative integer.")
            << bad;
    }
    // A leading '+' is accepted.
    EXPECT_EQ(parse_launcher_profile("capture_fps=+15", {}).capture_fps, 15);
    // A leading space is accepted, although a trailing one is refused above.
    EXPECT_EQ(parse_launcher_profile("screen_wall_page= 15", {}).screen_wall_page, 15);
}

TEST(LauncherProfile, DefaultsPathsLoadAndSave) {
    TempFolder folder;
    const LauncherContext share = context_in(folder.path(), BuildFlavor::share);
    const fs::path data = share.data_directory;

    // Defaults come from the context: the config and received folder sit under the data folder,
    // the host id is the first number, and the frame rate is 30.
    const LauncherProfile defaults = default_launcher_profile(share);
    EXPECT_EQ(defaults.config_path, (data / "client.public.conf").string());
    EXPECT_EQ(defaults.device_id, "host-001");
    EXPECT_EQ(defaults.allowed_viewers, wide_to_utf8(default_allowed_viewers()));
    EXPECT_EQ(defaults.input_grantees, defaults.allowed_viewers);
    EXPECT_EQ(defaults.capture_fps, 30);
    EXPECT_EQ(defaults.video_quality, "balanced");
    EXPECT_EQ(defaults.receive_dir, (data / "received").string());

    // Nothing saved yet; then a legacy profile holding only a server line.
    EXPECT_FALSE(read_launcher_profile(share).has_value());
    // With no profile of the flavor's own, the legacy file name is read.
    write_test_file(data / "launcher.profile", "server=lan:38580\n");
    const std::optional<LauncherProfile> legacy = read_launcher_profile(share);
    ASSERT_TRUE(legacy.has_value());
    LauncherProfile expected = defaults;
    expected.server = "lan:38580";
    // The profiles are compared in formatted form because every field appears there.
    EXPECT_EQ(format_launcher_profile(*legacy), format_launcher_profile(expected));

    // The share flavor writes share.profile, and the legacy file keeps its content.
    write_launcher_profile(share, *legacy);
    EXPECT_TRUE(fs::exists(data / "share.profile"));
    EXPECT_EQ(read_test_file(data / "launcher.profile"), "server=lan:38580\n");

    // A refused value leaves the saved file as it was.
    LauncherProfile broken = *legacy;
    broken.screen_wall_search = "a\rb";
    const std::string before = read_test_file(data / "share.profile");
    // Validation runs before anything is written, so a refusal leaves the earlier content in
    // place.
    EXPECT_THROW(write_launcher_profile(share, broken), std::invalid_argument);
    EXPECT_EQ(read_test_file(data / "share.profile"), before);

    const LauncherContext generic = context_in(folder.path(), BuildFlavor::generic);
    // A generic build uses the legacy name itself.
    EXPECT_EQ(resolve_launcher_profile_path(generic), data / "launcher.profile");
    const LauncherContext account = context_in(folder.path(), BuildFlavor::control, true);
    // With an account, the profile path comes from the account's paths.
    EXPECT_EQ(resolve_launcher_profile_path(account), account.active_account->profile_path);

    fs::create_directories(folder.path() / "blocked");
    LauncherContext unwritable = generic;
    // The data folder and a folder inside it are both named launcher.profile, so the profile path
    // is a directory and the write fails with runtime_error.
    unwritable.data_directory = folder.path() / "blocked" / "launcher.profile";
    fs::create_directories(unwritable.data_directory / "launcher.profile");
    EXPECT_EQ(error_of<std::runtime_error>([&] { write_launcher_profile(unwritable, *legacy); }),
              "Could not write launcher profile.");
}

TEST(LauncherProfile, SearchPlaceholder) {
    // The placeholder is recognised in its bilingual form with either Chinese prefix. English
    // alone, or any other text, counts as a real search.
    EXPECT_TRUE(is_search_placeholder(u"搜索设备 / Search devices"));
    EXPECT_TRUE(is_search_placeholder(u"查找 / Search devices"));
    EXPECT_FALSE(is_search_placeholder(u"Search devices"));
    EXPECT_FALSE(is_search_placeholder(u"office"));
}

}  // namespace
}  // namespace brenmarlow::launcher
