/*
 * Tests the relay's logger. Each line goes to a console stream without a time stamp, info to the
 * first stream and errors to the second. When a file is configured, each line also goes to that
 * file with time and level, and numbered rotated copies are made when the next line would not fit.
 * Fixture tests get a fresh temporary directory and capture both console streams. Other tests
 * check escaping of control bytes, dropping and counting lines when the console stalls, and whole
 * lines under concurrency.
 */
#include "server/connection/relay_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;

// Prefix of every file line: time stamp, level and program tag.
constexpr std::size_t info_prefix_bytes =
    19 + std::string_view(" level=info ").size() + std::string_view("[BrenmarlowServer] ").size();

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class RelayLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, which is why the string's own buffer is
        // passed; a null result fails the setup.
        std::string pattern = (fs::temp_directory_path() / "relay-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    RelayLog make_log(const fs::path& file, std::uint64_t max_bytes, std::uint64_t retained) {
        // The configuration holds the file path, the size limit in bytes and the number of rotated
        // files kept; out_ and err_ receive the console lines.
        return RelayLog({file.string(), max_bytes, retained}, out_, err_);
    }

    fs::path dir_;
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(RelayLogTest, ConsoleLinesCarryNoTimeAndNoFileIsWrittenWithoutLogFile) {
    // An empty path writes no file at all; only the console streams receive lines.
    RelayLog log({"", 100, 5}, out_, err_);
    log.log_info("registered role=host");
    log.log_error("registration rejected reason=auth_failed");
    log.flush();
    EXPECT_EQ(out_.str(), "[BrenmarlowServer] registered role=host\n");
    EXPECT_EQ(err_.str(), "[BrenmarlowServer] registration rejected reason=auth_failed\n");
}

TEST_F(RelayLogTest, FileLinesCarryTimeAndLevel) {
    const fs::path file = dir_ / "relay.log";
    RelayLog log = make_log(file, 10485760, 5);
    log.log_info("listening on 127.0.0.1:38580");
    log.log_error("connection error role=viewer");
    log.flush();
    const std::regex expected(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d level=info \\[BrenmarlowServer\\] "
        "listening on 127\\.0\\.0\\.1:38580\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d level=error \\[BrenmarlowServer\\] "
        "connection error role=viewer\n");
    EXPECT_TRUE(std::regex_match(read_file(file), expected)) << read_file(file);
    // The console copy of the same line keeps the tag but drops time and level.
    EXPECT_EQ(out_.str(), "[BrenmarlowServer] listening on 127.0.0.1:38580\n");
}

TEST_F(RelayLogTest, RotatesOnlyWhenTheNextLineWouldNotFit) {
    const std::string old_content(80, 'o');
    const std::string message(10, 'm');
    const std::uint64_t line_bytes = info_prefix_bytes + message.size() + 1;
    struct Case {
        std::uint64_t max_bytes;
        bool rotates;
    };
    // With 80 bytes already present, a limit of exactly 80 + line_bytes still takes the line. One
    // byte less rotates: the old content moves unchanged to rotated path 1, and the file holds
    // only the new line.
    for (const Case& c : {Case{80 + line_bytes, false}, Case{80 + line_bytes - 1, true}}) {
        const fs::path file = dir_ / ("relay-" + std::to_string(c.max_bytes) + ".log");
        write_file(file, old_content);
        RelayLog log = make_log(file, c.max_bytes, 5);
        log.log_info(message);
        log.flush();
        if (c.rotates) {
            EXPECT_EQ(read_file(rotated_log_path(file, 1)), old_content);
            EXPECT_EQ(fs::file_size(file), line_bytes);
        } else {
            EXPECT_FALSE(fs::exists(rotated_log_path(file, 1)));
            EXPECT_EQ(fs::file_size(file), 80 + line_bytes);
        }
    }
}

TEST_F(RelayLogTest, RotationShiftsRetainedFilesAndDropsTheOldest) {
    const fs::path file = dir_ / "relay.log";
    write_file(file, "current");
    write_file(rotated_log_path(file, 1), "newer");
    write_file(rotated_log_path(file, 2), "older");
    write_file(rotated_log_path(file, 3), "beyond");  // outside the retained range: untouched
    // A limit of 10 forces rotation. The current file becomes 1, 1 becomes 2, the old 2 is
    // replaced, and 3 lies beyond the two retained.
    RelayLog log = make_log(file, 10, 2);
    log.log_info("x");
    log.flush();
    EXPECT_EQ(read_file(rotated_log_path(file, 1)), "current");
    EXPECT_EQ(read_file(rotated_log_path(file, 2)), "newer");
    EXPECT_EQ(read_file(rotated_log_path(file, 3)), "beyond");
    // The new file holds just x and its newline after the 50-byte prefix.
    EXPECT_EQ(fs::file_size(file), info_prefix_bytes + 2);
}

TEST_F(RelayLogTest, RotationKeepsGapsBetweenRetainedFiles) {
    const fs::path file = dir_ / "relay.log";
    write_file(file, "current");
    write_file(rotated_log_path(file, 1), "one");
    write_file(rotated_log_path(file, 3), "three");
    write_file(dir_ / "relay.log.01", "not a rotated name");
    // Only the files that exist move up one place: 1 goes to 2 and 3 to 4, leaving 3 absent. A
    // name with a leading zero is not taken for a rotated file.
    RelayLog log = make_log(file, 10, 5);
    log.log_info("x");
    log.flush();
    EXPECT_EQ(read_file(rotated_log_path(file, 1)), "current");
    EXPECT_EQ(read_file(rotated_log_path(file, 2)), "one");
    EXPECT_FALSE(fs::exists(rotated_log_path(file, 3)));
    EXPECT_EQ(read_file(rotated_log_path(file, 4)), "three");
    EXPECT_EQ(read_file(dir_ / "relay.log.01"), "not a rotated name");
}

TEST_F(RelayLogTest, WithoutRetainedFilesAFullFileIsDeleted) {
    const fs::path file = dir_ / "relay.log";
    write_file(file, std::string(50, 'o'));
    // The 50 existing bytes plus the 52-byte line exceed 60, and with none retained the old file
    // is removed instead of renamed.
    RelayLog log = make_log(file, 60, 0);
    log.log_info("x");
    log.flush();
    EXPECT_EQ(fs::file_size(file), info_prefix_bytes + 2);
    EXPECT_FALSE(fs::exists(rotated_log_path(file, 1)));
}

TEST_F(RelayLogTest, LineLongerThanTheMaximumStartsAFileAlone) {
    const fs::path file = dir_ / "relay.log";
    // The lines take 56 and 57 bytes, both over the limit of 20. The first still goes into the
    // empty file, and the second rotates it out rather than joining it.
    RelayLog log = make_log(file, 20, 3);
    log.log_info("first");
    log.log_info("second");
    log.flush();
    EXPECT_EQ(fs::file_size(rotated_log_path(file, 1)), info_prefix_bytes + 6);
    EXPECT_EQ(fs::file_size(file), info_prefix_bytes + 7);
}

TEST_F(RelayLogTest, CreatesMissingDirectoriesAtTheFirstLine) {
    const fs::path file = dir_ / "a" / "b" / "relay.log";
    RelayLog log = make_log(file, 1000, 1);
    // The constructor creates nothing; the missing directories appear only when the first line is
    // written.
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    log.log_info("hello");
    log.flush();
    EXPECT_EQ(fs::file_size(file), info_prefix_bytes + 6);
    EXPECT_EQ(err_.str(), "");
}

TEST_F(RelayLogTest, UnwritableFileIsReportedOnceAndNeverReachesTheCaller) {
    const fs::path file = dir_ / "relay.log";
    fs::create_directory(file);  // opening a directory for append fails, also for root
    RelayLog log = make_log(file, 0, 1);
    log.log_info("one");
    log.log_error("two");
    log.flush();
    // The info line still reaches the console. The file failure is reported on the error stream
    // before the error line, and the second failure adds no report.
    EXPECT_EQ(out_.str(), "[BrenmarlowServer] one\n");
    const std::string report =
        "[BrenmarlowServer] log file write failed, logging to the console "
        "only: Cannot open server log file: " +
        file.string() + "\n";
    EXPECT_EQ(err_.str(), report + "[BrenmarlowServer] two\n");

    fs::remove(file);
    log.log_info("three");
    log.flush();
    EXPECT_EQ(fs::file_size(file), info_prefix_bytes + 6);

    // After a success the next failure is reported again.
    fs::remove(file);
    fs::create_directory(file);
    err_.str("");
    log.log_error("four");
    log.flush();
    // The renewed report comes after the console copy of the line whose file write failed.
    EXPECT_EQ(err_.str(), "[BrenmarlowServer] four\n" + report);
}

TEST_F(RelayLogTest, ControlCharactersNeverStartALineOfTheirOwn) {
    const fs::path file = dir_ / "relay.log";
    RelayLog log = make_log(file, 1000, 1);
    // Without escaping, the newline and carriage return would let the message forge a second,
    // time-stamped line.
    log.log_info("device=evil\n2026-01-01 00:00:00 level=info forged\r");
    log.flush();
    EXPECT_EQ(out_.str(),
              "[BrenmarlowServer] device=evil\\x0a2026-01-01 00:00:00 level=info forged\\x0d\n");
    const std::string content = read_file(file);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

// Writes straight to a descriptor, blocking while a pipe is full.
class DescriptorBuffer : public std::streambuf {
  public:
    explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {}

  protected:
    // No put area is ever set up, so every single character arrives here; it forwards to xsputn
    // and reports eof when the write fails.
    int_type overflow(int_type ch) override {
        if (ch == traits_type::eof()) return ch;
        char c = static_cast<char>(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }
    // Loops over short writes, retrying on EINTR. Any other error or a zero-byte write returns the
    // count written so far, which the stream treats as a failure.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            ssize_t n = ::write(descriptor_, data + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return done;
            done += n;
        }
        return done;
    }

  private:
    int descriptor_;
};

TEST(RelayLogOutput, AStalledConsoleDropsAndCountsLinesInsteadOfStallingCallers) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    DescriptorBuffer buffer(fds[1]);
    std::ostream console(&buffer);
    std::string drained;
    std::thread reader;
    {
        // The same stream serves as both consoles, and the empty path keeps files out of the test.
        RelayLog log({"", 0, 0}, console, console);
        // Nobody reads the pipe: after its few kibibytes the writer blocks, the buffer fills.
        const std::size_t lines = RelayLog::max_buffered_lines + 5000;
        auto callers = std::async(std::launch::async, [&] {
            for (std::size_t i = 0; i < lines; ++i) {
                log.log_info("video frame relayed line=" + std::to_string(i) +
                             " padding=" + std::string(64, 'p'));
            }
        });
        const bool returned =
            callers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Read while the pipe is still stalled, before the reader starts draining.
        const std::uint64_t dropped = log.dropped_lines();
        reader = std::thread([&] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
                drained.append(chunk, static_cast<std::size_t>(n));
            }
        });
        callers.wait();
        EXPECT_TRUE(returned) << "logging waited for a stalled output";
        EXPECT_GT(dropped, 0u);
        log.flush();
        // Once output moves again no more lines are dropped, so the count is unchanged.
        EXPECT_EQ(log.dropped_lines(), dropped);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    const std::string report = "[BrenmarlowServer] relay log dropped lines=";
    const std::size_t at = drained.find(report);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(drained.find(report, at + 1), std::string::npos);  // reported once
    const std::size_t written =
        static_cast<std::size_t>(std::count(drained.begin(), drained.end(), '\n'));
    const std::uint64_t counted = std::stoull(drained.substr(at + report.size()));
    // Every newline except the report's own ends a relayed line, so lines written plus lines
    // counted as dropped must give the full total.
    EXPECT_EQ(written - 1 + counted, RelayLog::max_buffered_lines + 5000);
}

TEST(EscapeLogTextTest, EscapesControlBytesAndBackslashes) {
    // Control bytes, NUL and 0x7f included, become a backslash, x and two lowercase hex digits. A
    // backslash is doubled, so text that already looks like an escape stays distinct. Other bytes
    // pass through.
    const std::pair<std::string, std::string> cases[] = {
        {"host-01", "host-01"},
        {"a\r\nb", "a\\x0d\\x0ab"},
        {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
        {"del\x7f", "del\\x7f"},
        {"back\\x0a", "back\\\\x0a"},
        {"\xe5\xb1\x80", "\xe5\xb1\x80"},  // UTF-8 passes unchanged
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(escape_log_text(input), expected);
    }
}

TEST_F(RelayLogTest, ConcurrentLinesStayWholeAcrossRotations) {
    const fs::path file = dir_ / "relay.log";
    // A retained count far beyond any file that exists must not make rotation slow.
    RelayLog log = make_log(file, 400, 1'000'000'000'000'000ULL);
    constexpr int threads = 4;
    constexpr int lines_per_thread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&log, t] {
            for (int i = 0; i < lines_per_thread; ++i) {
                log.log_info("worker=" + std::to_string(t) + " line=" + std::to_string(i));
                log.flush();
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    log.flush();
    const std::regex line_form(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d level=info \\[BrenmarlowServer\\] "
        "worker=\\d line=\\d+");
    int total = 0;
    // Lines are counted across the current and every rotated file, so a lost or torn line shows up
    // as a short total or a failed match.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_LE(fs::file_size(entry.path()), 400u);
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(std::regex_match(line, line_form)) << line;
            ++total;
        }
    }
    EXPECT_EQ(total, threads * lines_per_thread);
    EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace brenmarlow::server
