/*
 * Exercises the launcher's text helpers and file layer: UTF-8/UTF-16 conversion and hex, numbering
 * and device-id cleanup, where each file lands with and without a signed-in account, the byte and
 * text writers with their error texts, the runtime log under concurrent appends, screen-wall title
 * loading and saving, and the one-time legacy settings import. Tests build their paths inside a
 * TempFolder, and context_in roots the data folder at root/data, so expected paths are spelled
 * relative to that. The LegacyImport fixture counts prompts through a YesNoQuestion and reads back
 * the per-account decision file that import_legacy_settings leaves behind.
 */
#include "launcher/launcher_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "launcher/text_utilities.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/test_support.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::read_test_file;
using test_support::TempFolder;
using test_support::write_test_file;

TEST(LauncherText, ConversionsAndHex) {
    // Converting in both directions must leave non-ASCII text unchanged.
    EXPECT_EQ(wide_to_utf8(u"群控台 ok"), "群控台 ok");
    EXPECT_EQ(utf8_to_wide("群控台 ok"), u"群控台 ok");
    // A character outside the BMP arrives as a surrogate pair and must come out as one four-byte
    // UTF-8 sequence, not as two separate three-byte ones.
    EXPECT_EQ(wide_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // The lenient direction substitutes a replacement sequence for an unpaired surrogate rather
    // than throwing.
    EXPECT_EQ(wide_to_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
    // A multi-byte sequence cut off at the end becomes one U+FFFD, and the ASCII before it is
    // kept.
    EXPECT_EQ(utf8_to_wide("a\xC3"), u"a\uFFFD");
    // The strict try_ variant returns nullopt for each malformed sequence, down to a stray
    // trailing byte after plain ASCII, instead of inserting replacement characters.
    for (const char* invalid : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\x80"}) {
        EXPECT_FALSE(try_utf8_to_wide(invalid).has_value()) << invalid;
    }
    // Empty input is valid and yields an empty string, not nullopt.
    EXPECT_EQ(try_utf8_to_wide(""), std::u16string());
    // Group-name encoding takes the strict path, so a lone low surrogate throws invalid_argument
    // with this text.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { encode_screen_wall_group_name(std::u16string(1, u'\xDC00')); }),
              "Screen wall group name is not valid Unicode.");
    // The hex is of the UTF-8 bytes in lowercase: 'A' gives 41 and 群 gives its three bytes.
    EXPECT_EQ(utf8_hex(u"A群"), "41e7bea4");
    // to_lower_hex takes the bytes as given, including an embedded NUL, which is why the length 2
    // is passed explicitly.
    EXPECT_EQ(to_lower_hex(std::string("\x00\xff", 2)), "00ff");
    // Decoding accepts upper- and lowercase digits mixed.
    EXPECT_EQ(decode_hex("00fFA1"), (std::vector<std::uint8_t>{0x00, 0xFF, 0xA1}));
    // An odd length and non-hex characters both give nullopt, while empty input below succeeds
    // with an empty vector.
    EXPECT_FALSE(decode_hex("abc").has_value());
    EXPECT_FALSE(decode_hex("gz").has_value());
    ASSERT_TRUE(decode_hex("").has_value());
    EXPECT_TRUE(decode_hex("")->empty());
    // Only ASCII whitespace at the two ends is removed, and the inner space stays.
    EXPECT_EQ(trim_ascii_whitespace(" \t\r\nx y\r\n"), "x y");
}

TEST(LauncherText, NumbersDeviceIdsAndMessages) {
    // Numbers are shown one-based and padded to three digits: 0 gives 001, 99 gives 100, and 999
    // grows to four digits rather than wrapping.
    EXPECT_EQ(three_digit_number(0), "001");
    EXPECT_EQ(three_digit_number(99), "100");
    EXPECT_EQ(three_digit_number(999), "1000");
    // Negative input clamps to the first number.
    EXPECT_EQ(three_digit_number(-5), "001");
    // The text is lowercased, underscores become hyphens, and dots and spaces are dropped.
    EXPECT_EQ(sanitize_device_id_part(u"My_PC.Office 01"), "my-pcoffice01");
    // When nothing usable remains, the part falls back to "pc".
    EXPECT_EQ(sanitize_device_id_part(u"!!.."), "pc");
    // The result is capped at 24 characters: 40 'A' become 24 'a'.
    EXPECT_EQ(sanitize_device_id_part(std::u16string(40, u'A')), std::string(24, 'a'));
    EXPECT_TRUE(std::regex_match(default_host_device_id(), std::regex("host-[0-9a-z-]{1,24}")));
    // An exception with an empty what() gets the generic bilingual text.
    EXPECT_EQ(exception_message(std::runtime_error("")), u"操作失败 / Operation failed.");
    // A non-empty message follows the header after a CRLF.
    EXPECT_EQ(operation_failed_message(std::runtime_error("Broken.")),
              u"操作失败 / Operation failed:\r\nBroken.");
}

TEST(LauncherFiles, LocationsFollowTheSignedInAccount) {
    TempFolder folder;
    const LauncherContext plain = context_in(folder.path(), BuildFlavor::control);
    // Passing true attaches account paths below root/account-root.
    const LauncherContext account = context_in(folder.path(), BuildFlavor::control, true);
    LauncherContext share = account;
    share.flavor = BuildFlavor::share;  // the sharing product never has an account
    const fs::path data = folder.path() / "data";
    const AccountDataPaths& paths = *account.active_account;

    // The runtime log stays in the shared data folder even when an account is signed in.
    EXPECT_EQ(launcher_log_path(account), data / "launcher-runtime.log");
    EXPECT_EQ(screen_wall_titles_path(plain), data / "screen-wall-titles.txt");
    // With an account, the titles, workspace, client config, received files and viewer policies
    // move into the account's folders.
    EXPECT_EQ(screen_wall_titles_path(account), paths.account_dir / "screen-wall-titles.txt");
    EXPECT_EQ(screen_wall_workspace_path(account), paths.workspace_path);
    EXPECT_EQ(client_config_path(plain), data / "client.public.conf");
    EXPECT_EQ(client_config_path(account), paths.generated_dir / "client.public.conf");
    // The share flavor ignores the account for the client config.
    EXPECT_EQ(client_config_path(share), data / "client.public.conf");
    EXPECT_EQ(receive_directory(plain), data / "received");
    EXPECT_EQ(receive_directory(account), paths.received_dir);
    // The policy index counts from zero but the file is numbered from one: 4 gives 005.
    EXPECT_EQ(viewer_policy_path(account, 4), paths.generated_dir / "viewer-policy-005.conf");

    // data_directory reads the environment through the given lookup and takes the variable's value
    // as the path verbatim, spaces and all.
    EXPECT_EQ(data_directory([](std::string_view name) -> std::optional<std::string> {
                  if (name == "BRENMARLOW_DATA_DIR") return "/srv/any text";
                  return std::nullopt;
              }),
              fs::path("/srv/any text"));

    // With no private-runtime entry beside the executable, siblings resolve in the executable's
    // own folder.
    const fs::path exe = folder.path() / "bin" / "BrenmarlowControl";
    EXPECT_EQ(runtime_sibling_path(exe, "BrenmarlowClient"),
              exe.parent_path() / "BrenmarlowClient");
    // Once an entry named private-runtime exists (here just an empty file), siblings resolve
    // inside it instead.
    write_test_file(exe.parent_path() / "private-runtime", "");
    EXPECT_EQ(runtime_sibling_path(exe, "BrenmarlowClient"),
              exe.parent_path() / "private-runtime" / "BrenmarlowClient");
    // The path is resolved for the running test binary, so it must be absolute.
    EXPECT_TRUE(launcher_executable_path().is_absolute());
}

TEST(LauncherFiles, WritersReadersAndTheirFailures) {
    TempFolder folder;
    const fs::path path = folder.path() / "a" / "b" / "file.txt";
    // Folders a and b do not exist yet, so the writer has to create them.
    write_text_file(path, " value\r\n");
    EXPECT_EQ(read_text_file_trimmed(path), "value");
    // Each folder it creates is owner-only, mode 0700.
    EXPECT_EQ(test_support::mode_of(folder.path() / "a"), 0700u);
    EXPECT_EQ(test_support::mode_of(path.parent_path()), 0700u);
    // A missing file reads as an empty string instead of throwing, unlike read_file_bytes below.
    EXPECT_EQ(read_text_file_trimmed(folder.path() / "missing"), "");
    // The byte writer replaces the text written above.
    write_file_bytes(path, {1, 2, 3});
    EXPECT_EQ(read_file_bytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(error_of<std::runtime_error>([&] { read_file_bytes(folder.path() / "missing"); }),
              "Could not read Brenmarlow runtime file.");
    fs::create_directories(folder.path() / "dir");
    // Opening a directory for writing fails at open, which gives the "Could not write" text.
    EXPECT_EQ(error_of<std::runtime_error>([&] { write_text_file(folder.path() / "dir", "x"); }),
              "Could not write Brenmarlow runtime file.");
    // /dev/full accepts the open but fails the write, so the error surfaces only when the write is
    // finished. The check is skipped where the device does not exist.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(error_of<std::runtime_error>([] { write_file_bytes("/dev/full", {1}); }),
                  "Could not finish writing Brenmarlow runtime file.");
    }
}

TEST(LauncherFiles, LogLinesAreWholeUnderConcurrentWriters) {
    TempFolder folder;
    std::tm moment{};
    // tm_year counts from 1900 and tm_mon from zero. tm_isdst of -1 lets mktime decide daylight
    // saving, so the local time printed matches these fields.
    moment.tm_year = 124, moment.tm_mon = 4, moment.tm_mday = 1;
    moment.tm_hour = 9, moment.tm_min = 3, moment.tm_sec = 7, moment.tm_isdst = -1;
    // The extra 45 ms checks that milliseconds are zero-padded to three digits.
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&moment)) +
                      std::chrono::milliseconds(45);
    // A line is the local timestamp with milliseconds, the pid, the message in UTF-8, then CRLF.
    EXPECT_EQ(format_launcher_log_line(when, 4120, u"start 群"),
              "2024-05-01 09:03:07.045 pid=4120 start 群\r\n");

    const fs::path data = folder.path() / "data";
    std::vector<std::thread> writers;
    // 8 threads × 50 appends give 400 lines. Each line carries 200 'x', so a torn or interleaved
    // write would be visible.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // data/ does not exist before the first append, so appending must create it.
                append_launcher_log(data, u"writer-" + utf8_to_wide(std::to_string(t)) + u" " +
                                              std::u16string(200, u'x'));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::istringstream lines(read_test_file(data / "launcher-runtime.log"));
    // getline splits on LF, so each whole line still ends in CR, and any interleaving between
    // writers breaks the match.
    const std::regex whole(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=\d+ writer-[0-7] x{200}\r)");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // Exactly 400 lines shows that none was lost or split in two.
    EXPECT_EQ(count, 400);
    // A data folder that is a file: the line is lost, the caller never hears of it.
    write_test_file(folder.path() / "plain-file", "");
    EXPECT_NO_THROW(append_launcher_log(folder.path() / "plain-file", u"lost"));
}

TEST(ScreenWallTitles, DefaultsNormalisingLoadAndSave) {
    // Default labels are numbered from one with at least two digits, and a negative slot clamps to
    // 01.
    EXPECT_EQ(free_slot_label(0), u"空闲槽位 01");
    EXPECT_EQ(free_slot_label(99), u"空闲槽位 100");
    EXPECT_EQ(free_slot_label(-3), u"空闲槽位 01");
    // Outer spaces, including U+3000, are trimmed, and tabs and line breaks are dropped even
    // inside. Inner plain spaces survive, as "Front desk" below shows.
    EXPECT_EQ(normalize_screen_title(u" \u3000 a\tb\r\n "), u"ab");
    // Titles are capped at 80 UTF-16 units and group names at 48.
    EXPECT_EQ(normalize_screen_title(std::u16string(200, u'x')).size(), 80u);
    EXPECT_EQ(normalize_group_name(std::u16string(200, u'x')).size(), 48u);

    TempFolder folder;
    const fs::path path = folder.path() / "titles" / "screen-wall-titles.txt";
    // Four lines: a title, a whitespace-only line, an over-long title, and one with an invalid
    // byte. Every later slot has no line at all.
    write_test_file(path, "Front desk\n \t \n" + std::string(200, 'y') + "\nbad\xFF\n");
    // Loading yields the full slot count, with defaults in the slots that are blank or have no
    // line.
    std::vector<std::u16string> titles = load_screen_wall_titles(path);
    ASSERT_EQ(titles.size(), screen_wall_title_count);
    EXPECT_EQ(titles[0], u"Front desk");
    EXPECT_EQ(titles[1], free_slot_label(1));  // blank line keeps the default
    // The over-long line is cut to 80, as normalize_screen_title does.
    EXPECT_EQ(titles[2], std::u16string(80, u'y'));
    // An invalid byte becomes U+FFFD instead of the line being rejected.
    EXPECT_EQ(titles[3], u"bad\uFFFD");
    EXPECT_EQ(titles[4], free_slot_label(4));
    save_screen_wall_titles(path, titles);
    const std::string saved = read_test_file(path);
    // Saving writes one newline per slot, 10000 in all, so defaults are stored too.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 10000);
    // Saving and then loading again loses nothing.
    EXPECT_EQ(load_screen_wall_titles(path), titles);
    // A missing file gives all defaults.
    EXPECT_EQ(load_screen_wall_titles(folder.path() / "missing"), default_screen_wall_titles());

    const std::vector<std::string> devices{"agent-1", "bad\xFF", "agent-3"};
    // The saved titles are shorter than the device list and include an empty entry, so lookups
    // fall back to device ids.
    std::vector<std::u16string> sparse{u"Named", u""};
    // A non-empty saved title wins over the device id.
    EXPECT_EQ(screen_wall_title_at(0, devices, sparse), u"Named");
    // An empty title falls back to the device id, which is widened byte by byte, so 0xFF becomes
    // U+00FF rather than the U+FFFD that loaded titles get.
    EXPECT_EQ(screen_wall_title_at(1, devices, sparse), u"bad\u00FF");  // bytes widened
    EXPECT_EQ(screen_wall_title_at(2, devices, sparse), u"agent-3");
    // An index past the device list, or a negative one, yields an empty title.
    EXPECT_EQ(screen_wall_title_at(3, devices, sparse), u"");
    EXPECT_EQ(screen_wall_title_at(-1, devices, sparse), u"");
}

// Signed-in control context: legacy files are seeded in data and their copies are expected under
// the account's folders.
class LegacyImport : public ::testing::Test {
  protected:
    TempFolder folder;
    LauncherContext context = context_in(folder.path(), BuildFlavor::control, true);
    fs::path data = context.data_directory;
    const AccountDataPaths& account = *context.active_account;
    // Counts the prompts across all the calls in one test.
    int questions = 0;

    // Builds a YesNoQuestion that counts each prompt, checks its caption and returns the fixed
    // answer.
    YesNoQuestion answer(bool yes) {
        return [this, yes](std::u16string_view caption, std::u16string_view) {
            ++questions;
            EXPECT_EQ(caption, legacy_import_caption);
            return yes;
        };
    }
    // Reads the per-account marker recording what the import decided.
    std::string decision() {
        return read_test_file(account.account_dir / "legacy-import-decision-v1.txt");
    }
};

TEST_F(LegacyImport, AsksOncePerAccountAndCopiesWithoutReplacing) {
    // Seeds legacy files of each kind, plus an account workspace that already exists.
    write_test_file(data / "launcher.profile", "server=legacy\n");
    write_test_file(data / "screen-wall-titles.txt", "Front\n");
    write_test_file(data / "lan-wall" / "server.token", "brenmarlow-lan-old\n");
    write_test_file(data / "viewer-policy-100.conf", "policy\n");
    write_test_file(account.workspace_path, "kept\n");
    write_test_file(data / "screen-wall-workspace.txt", "legacy\n");

    // There is something to import, so the user is asked exactly once.
    import_legacy_settings(context, answer(true));
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(decision(), "imported-copy-only\n");
    EXPECT_EQ(read_test_file(account.profile_path), "server=legacy\n");
    EXPECT_EQ(read_test_file(account.account_dir / "screen-wall-titles.txt"), "Front\n");
    // The existing account workspace is not overwritten by the legacy one.
    EXPECT_EQ(read_test_file(account.workspace_path), "kept\n");  // existing left alone
    EXPECT_EQ(read_test_file(account.lan_wall_dir / "server.token"), "brenmarlow-lan-old\n");
    // The copied token is made owner-only, mode 0600.
    EXPECT_EQ(test_support::mode_of(account.lan_wall_dir / "server.token"), 0600u);
    EXPECT_EQ(read_test_file(account.generated_dir / "viewer-policy-100.conf"), "policy\n");
    // Copying leaves the legacy sources in place.
    EXPECT_TRUE(fs::exists(data / "launcher.profile"));  // copied, not moved

    // With the decision recorded, a second run asks nothing.
    import_legacy_settings(context, answer(true));
    EXPECT_EQ(questions, 1);
}

TEST_F(LegacyImport, DecisionsForNoAndForNothingToImport) {
    // An empty data folder has nothing to import, so there is no prompt and the decision is
    // "none".
    import_legacy_settings(context, answer(true));
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(decision(), "none\n");

    // Removing the marker makes the next call decide again.
    fs::remove(account.account_dir / "legacy-import-decision-v1.txt");
    // A folder under one profile name, a file over 4 MiB, and a symlink to that file under another
    // profile name together still leave nothing to import.
    fs::create_directories(data / "control.profile");  // a folder: not a file
    write_test_file(data / "client.public.conf", std::string(4194305, 'x'));  // over 4 MiB
    fs::create_symlink(data / "client.public.conf", data / "launcher.profile");
    import_legacy_settings(context, answer(true));
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(decision(), "none\n");

    fs::remove(account.account_dir / "legacy-import-decision-v1.txt");
    write_test_file(data / "screen-wall-titles.txt", "Front\n");
    // Answering no records "skipped" and copies nothing.
    import_legacy_settings(context, answer(false));
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(decision(), "skipped\n");
    EXPECT_FALSE(fs::exists(account.account_dir / "screen-wall-titles.txt"));

    // For the share flavor the import does not run, and no marker is written.
    LauncherContext share = context;
    share.flavor = BuildFlavor::share;
    fs::remove(account.account_dir / "legacy-import-decision-v1.txt");
    import_legacy_settings(share, answer(true));
    EXPECT_FALSE(fs::exists(account.account_dir / "legacy-import-decision-v1.txt"));
}

}  // namespace
}  // namespace brenmarlow::launcher
