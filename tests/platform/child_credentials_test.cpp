// Children started as another user, with an exact environment, a chosen folder and a session of
// their own; suspended starts; ending a whole session.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process_job.h"
#include "platform/process_session.h"
#include "protocol/wait_time.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::platform {
namespace {

using namespace std::chrono_literals;
using test_support::TemporaryDirectory;

// The uid, gid and group this test's children run as when they start as another user.
constexpr uid_t nobody = 65534;

// Both ends are opened close-on-exec; the child writes only through the descriptor it is handed as
// stdout_fd.
struct Pipe {
    int read_fd = -1;
    int write_fd = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~Pipe() {
        // The write end is closed first and only once, since close_write marks it as -1.
        close_write();
        ::close(read_fd);
    }
    void close_write() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    // Everything until end of file, or nothing when it did not end within `limit`.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 5000ms) const {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // A left of 0 means the deadline has passed; a poll timeout or error also gives
            // nullopt instead of partial text.
            const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
            pollfd ready{read_fd, POLLIN, 0};
            if (left == 0 || ::poll(&ready, 1, left) != 1) return std::nullopt;
            char buffer[512];
            const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
            // End of file, or a read error, returns whatever arrived before it.
            if (got <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Reads one byte at a time so nothing past the newline is consumed; at end of file it returns
    // the partial line.
    std::string read_line() const {
        std::string line;
        char c;
        while (::read(read_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
};

ChildStart shell(const std::string& script) {
    ChildStart start;
    start.executable = "/bin/sh";
    start.arguments = {"-c", script};
    return start;
}

class ChildCredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test in this fixture is skipped unless the process runs as root.
        if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
    }
};

TEST_F(ChildCredentialsTest, ChildRunsAsTheUserWithExactlyWhatItIsGiven) {
    TemporaryDirectory folder;
    // 0755 lets nobody pass through the temporary folder into its own work folder.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string work = folder.file("Agent");
    std::filesystem::create_directory(work);
    ASSERT_EQ(::chown(work.c_str(), nobody, nobody), 0);
    Pipe output;
    ProcessJob job;
    // A user's session: uid, group list, folder, environment, descriptors, session leader.
    ChildStart start = shell(
        "id -u; id -g; id -G; pwd -P; env | sort | tr '\\n' ' '; echo; ls /proc/self/fd | "
        "tr '\\n' ' '; echo; ps -o sid= -p $$ | tr -d ' '; touch mine");
    start.stdout_fd = output.write_fd;
    // Traced: uid 65534, gid 65534 and groups {65534, 4242}, which "id -G" prints as "65534 4242".
    start.credentials = ChildCredentials{nobody, nobody, {nobody, 4242}};
    start.exact_environment = true;
    start.environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    start.working_directory = work;
    start.new_session = true;
    OwnedChild child = job.start(start);
    // The parent's copy of the write end must be closed, or end of file never comes and
    // read_to_end runs out its 5 s.
    output.close_write();
    const auto text = output.read_to_end();
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(child.wait_state().exit_code, 0);
    // With new_session the child leads its own session, so "ps -o sid=" prints the child's own
    // pid.
    const std::string pid = std::to_string(child.pid());
    // The shell adds PWD of its own; nothing of ours comes through.
    EXPECT_EQ(*text, "65534\n65534\n65534 4242\n" + std::filesystem::canonical(work).string() +
                         "\nHOME=/nonexistent PATH=/usr/bin:/bin PWD=" +
                         std::filesystem::canonical(work).string() + " \n" +
                         "0 1 2 3 \n" + pid + "\n");
    struct stat made {};
    ASSERT_EQ(::stat((work + "/mine").c_str(), &made), 0);
    // The file the script touched belongs to nobody, not to root.
    EXPECT_EQ(made.st_uid, nobody);
}

TEST_F(ChildCredentialsTest, AChildOfAnotherUserDiesWithTheThreadThatStartedIt) {
    ProcessJob job;
    OwnedChild child;
    ChildStart start = shell("exec sleep 30");
    start.credentials = ChildCredentials{nobody, nobody, {}};
    // The change of user clears a death signal armed before it.
    std::thread([&] { child = job.start(start); }).join();
    // Although the script would sleep for 30 s, the child is gone once the thread that started it
    // has ended.
    EXPECT_TRUE(child.wait_exit(5000ms));
}

TEST_F(ChildCredentialsTest, ASuspendedChildRunsOnlyWhenResumed) {
    TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    ProcessJob job;
    struct Case {
        bool resume;
        bool ran;
    };
    // The same suspended start runs twice, once resumed and once killed at the gate.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.resume ? "resumed" : "closed at the gate");
        const std::string mark = folder.file(c.resume ? "resumed" : "closed");
        ChildStart start = shell("touch " + mark);
        start.credentials = ChildCredentials{nobody, nobody, {}};
        start.suspended = true;
        OwnedChild child = job.start(start);
        // Everything but execve is done: the user changed, the program did not run yet.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(std::filesystem::exists(mark));
        struct stat owner {};
        // The /proc entry is already owned by nobody, so the change of user happened before the
        // gate.
        ASSERT_EQ(::stat(("/proc/" + std::to_string(child.pid())).c_str(), &owner), 0);
        EXPECT_EQ(owner.st_uid, nobody);
        if (c.resume) {
            child.resume();
            // A child resumes only once, and a second resume throws.
            EXPECT_THROW(child.resume(), std::logic_error);
        } else {
            // A child never resumed is killed before exec, so it never touches the mark.
            child.kill_group();
        }
        ASSERT_TRUE(child.wait_exit(5000ms));
        EXPECT_EQ(std::filesystem::exists(mark), c.ran);
    }
}

TEST_F(ChildCredentialsTest, ResumeReportsAnExecFailure) {
    TemporaryDirectory folder;
    ProcessJob job;
    ChildStart start;
    // The missing program surfaces only at resume, since exec is the one step held behind the
    // gate.
    start.executable = folder.file("BrenmarlowShare");  // missing
    start.suspended = true;
    OwnedChild child = job.start(start);
    try {
        child.resume();
        FAIL() << "a missing program was resumed";
    } catch (const std::system_error& failure) {
        // The error carries ENOENT, and its message names execve and the path.
        EXPECT_EQ(failure.code().value(), ENOENT);
        EXPECT_NE(std::string(failure.what()).find("execve " + start.executable),
                  std::string::npos);
    }
    // A step before the gate fails the start itself.
    ChildStart absent_folder = shell("true");
    absent_folder.suspended = true;
    absent_folder.working_directory = folder.file("absent");
    // A missing working folder fails before the gate, so start throws and no child remains in the
    // job.
    EXPECT_THROW(job.start(absent_folder), std::system_error);
    EXPECT_EQ(job.live_children(), 0U);
}

TEST(ProcessSession, KillSessionReachesProcessesThatLeftTheGroup) {
    Pipe output;
    ProcessJob job;
    // Job control gives the background job a group of its own: killing groups misses it.
    ChildStart start = shell("set -m; sleep 30 & echo $!; wait");
    start.executable = "/bin/bash";
    start.stdout_fd = output.write_fd;
    start.new_session = true;
    OwnedChild child = job.start(start);
    output.close_write();
    // The first line the shell prints is $!, the pid of the background sleep.
    const pid_t escaped = static_cast<pid_t>(std::stol(output.read_line()));
    EXPECT_NE(::getpgid(escaped), child.pid());
    // The background sleep has its own group yet still belongs to the child's session.
    EXPECT_EQ(process_session_of(escaped), child.pid());

    // Killing by session also reaches the sleep that left the group, within 5 s.
    EXPECT_TRUE(kill_session(child.pid(), 5000ms));
    EXPECT_EQ(process_session_of(escaped), std::nullopt);
    ASSERT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(process_session_of(child.pid()), std::nullopt);
    // Our own session is never a target here.
    EXPECT_TRUE(process_session_of(::getpid()).has_value());
}

}  // namespace
}  // namespace brenmarlow::platform
