/*
 * Checks the service log writer. Each call appends one CRLF-terminated line holding the time to
 * the millisecond, the service process id and the text, and keeps the Logs folder at 0700 and the
 * file at 0600, owned by the effective user. Before a write, a log that has reached the rotation
 * size is moved to the .previous file, replacing it. A link or folder where the log or its folder
 * should be makes the line be dropped without error instead of followed. The tests also cover how
 * text is quoted and how error numbers become text.
 */
#include "agent_service/context/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/throwaway_root.h"
#include "tests/support/test_support.h"

namespace brenmarlow::agent_service {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Fills a file with `size` copies of one byte, to fake an existing log or previous file of an
// exact size.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

class ServiceLogTest : public ::testing::Test {
  protected:
    test_support::ThrowawayRoot root;
    const fs::path data = root.program_data();
    const fs::path log = service_log_path(data);
    const fs::path previous = log.string() + ".previous";
    // Fixed instant plus 47 milliseconds; only the .047 fraction is pinned, and the date and time
    // digits are matched by pattern.
    const system_clock::time_point at = system_clock::from_time_t(1782893702) +
                                        std::chrono::milliseconds(47);
};

TEST_F(ServiceLogTest, FirstLineMakesAPrivateFolderAndFile) {
    write_service_log(data, "service_stopped / 共享服务已停止", at);
    struct stat folder {}, file {};
    ASSERT_EQ(::lstat(log.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(log.c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700U);
    EXPECT_EQ(file.st_mode & 0777, 0600U);
    EXPECT_EQ(file.st_uid, ::geteuid());

    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.047 service_pid=)" + std::to_string(::getpid()) +
        " service_stopped / 共享服务已停止\r\n");
    EXPECT_TRUE(std::regex_match(test_support::file_bytes(log), line)) << test_support::file_bytes(log);

    write_service_log(data, "second", at);
    // The second call appends after the first line rather than replacing it.
    EXPECT_TRUE(test_support::file_bytes(log).ends_with(" second\r\n"));
}

TEST_F(ServiceLogTest, AnExistingFolderAndFileAreMadePrivate) {
    fs::create_directories(log.parent_path());
    write_bytes(log, 3, 'o');
    ASSERT_EQ(::chmod(log.parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    // Another user's leftovers: only root can take them back.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(log.parent_path().c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chown(log.c_str(), 4321, 4321), 0);
    }
    write_service_log(data, "private again", at);
    struct stat folder {}, file {};
    ASSERT_EQ(::lstat(log.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(log.c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(file.st_mode & 07777, 0600U);
    // Even after the leftovers were handed to uid 4321, the writer ends with the effective user
    // owning both folder and file.
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_EQ(file.st_uid, ::geteuid());
    EXPECT_TRUE(test_support::file_bytes(log).ends_with(" private again\r\n"));
}

TEST_F(ServiceLogTest, RotatesAtOneMebibyteAndReplacesTheOlderFile) {
    struct Case {
        std::uint64_t size;
        bool rotates;
    };
    // One byte under 1048576 (1 MiB) appends, while exactly 1048576 rotates, so the limit is
    // inclusive.
    for (const Case c : {Case{1048575, false}, Case{1048576, true}}) {
        SCOPED_TRACE(c.size);
        fs::create_directories(log.parent_path());
        write_bytes(log, c.size, 'a');
        write_bytes(previous, 10, 'p');
        write_service_log(data, "next", at);
        if (c.rotates) {
            // The rotated file keeps the old log's exact size, so the check runs before the new
            // line is appended, and the fresh log holds only that line.
            EXPECT_EQ(fs::file_size(previous), c.size);
            EXPECT_TRUE(test_support::file_bytes(log).ends_with(" next\r\n"));
            EXPECT_LT(fs::file_size(log), 100U);
        } else {
            EXPECT_EQ(test_support::file_bytes(previous), "pppppppppp");
            EXPECT_GT(fs::file_size(log), c.size);
        }
        fs::remove_all(log.parent_path());
    }
}

TEST_F(ServiceLogTest, UnwritableLogLosesTheLineAndFollowsNoLink) {
    fs::create_directories(log.parent_path());
    const fs::path outside = root.root() / "outside";
    write_bytes(outside, 3, 'o');
    fs::create_symlink(outside, log);
    write_service_log(data, "through a link", at);
    // The link target keeps its three bytes: the writer refuses the link rather than following it,
    // and throws nothing.
    EXPECT_EQ(test_support::file_bytes(outside), "ooo");

    fs::remove(log);
    fs::create_directory(log);
    write_service_log(data, "into a folder", at);
    // A folder at the log path is neither written into nor replaced.
    EXPECT_TRUE(fs::is_empty(log));

    // A linked Logs folder is refused as a whole.
    fs::remove(log);
    fs::remove(log.parent_path());
    fs::create_directory(root.root() / "elsewhere");
    fs::create_symlink(root.root() / "elsewhere", log.parent_path());
    write_service_log(data, "into a linked folder", at);
    EXPECT_TRUE(fs::is_empty(root.root() / "elsewhere"));
}

TEST_F(ServiceLogTest, RotateByPathLeavesSmallLogsAndMissingOnesAlone) {
    rotate_service_log(log);  // no folder, no file: nothing, no throw
    fs::create_directories(log.parent_path());
    write_bytes(log, service_log_rotation_bytes, 'a');
    rotate_service_log(log);
    // At exactly the rotation size the log is moved away, and no empty log is created in its
    // place.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(fs::file_size(previous), service_log_rotation_bytes);
}

TEST(QuotedLogText, EscapesWhatCouldForgeALineAndCutsLongText) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Quotes and backslashes get a backslash. CR, LF, NUL, tab and DEL become uppercase \xHH
    // escapes, so a message cannot start a fake timestamped line. UTF-8 bytes pass through
    // unchanged.
    const std::vector<Case> cases{
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\r\n2026-01-01 forged", "\"line\\x0D\\x0A2026-01-01 forged\""},
        {std::string("nul\0tab\t\x7f", 9), "\"nul\\x00tab\\x09\\x7F\""},
        {"中文", "\"中文\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quoted_log_text(c.text), c.quoted);
    }
    // The text is cut to 1024 bytes inside the added quotes.
    EXPECT_EQ(quoted_log_text(std::string(2000, 'x')), "\"" + std::string(1024, 'x') + "\"");
    // A three-byte character across the limit is dropped whole.
    const std::string across = std::string(1022, 'x') + "中";
    // The 1022 bytes plus the three-byte character make 1025 bytes, so the result keeps 1022 bytes
    // rather than a split character.
    EXPECT_EQ(quoted_log_text(across), "\"" + std::string(1022, 'x') + "\"");
}

TEST(WindowsErrorText, SystemTextWithCodeElseTheBareNumber) {
    // A known errno gives the system message followed by the number in parentheses; an unknown one
    // falls back to "errno" and the number.
    EXPECT_EQ(windows_error_text(EACCES), std::string(std::strerror(EACCES)) + " (13)");
    EXPECT_EQ(windows_error_text(99999), "errno 99999");
}

}  // namespace
}  // namespace brenmarlow::agent_service
