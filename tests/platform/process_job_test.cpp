#include "platform/process_job.h"
#include "platform/process_stat.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process_session.h"
#include "protocol/wait_time.h"
#include "tests/support/agent_group_secret.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::platform {
namespace {

using namespace std::chrono_literals;
using test_support::TemporaryDirectory;

struct PipeEnds {
    int read_fd = -1;
    int write_fd = -1;
    explicit PipeEnds(int flags = O_CLOEXEC) {
        int fds[2];
        if (::pipe2(fds, flags) != 0) throw std::system_error(errno, std::generic_category());
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~PipeEnds() {
        close_write();
        ::close(read_fd);
    }
    void close_write() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    // Reads until end of file or `limit`; nothing when the end did not come in time.
    std::optional<std::string> read_to_end(std::chrono::milliseconds limit) const {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
            pollfd ready{read_fd, POLLIN, 0};
            if (left == 0 || ::poll(&ready, 1, left) != 1) {
                return std::nullopt;
            }
            char buffer[256];
            const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
            if (got <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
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

// Alive and not a zombie (a reparented zombie may wait for a reaper that never comes).
bool is_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (is_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ProcessJob, ChildGetsExactlyItsThreeDescriptorsAndOwnGroup) {
    TemporaryDirectory folder;
    const std::string log = folder.file("child.log");
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    PipeEnds leaked(0);  // no close-on-exec: only the start helper keeps it from the child
    PipeEnds input;      // the child waits for its end
    ProcessJob job;
    ChildStart start = shell("echo out; echo err >&2; ls /proc/self/fd; pwd -P; read line");
    start.stdin_fd = input.read_fd;
    start.stdout_fd = log_fd;
    start.stderr_fd = log_fd;
    OwnedChild child = job.start(start);
    ::close(log_fd);

    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    leaked.close_write();
    const auto leaked_text = leaked.read_to_end(2000ms);
    ASSERT_TRUE(leaked_text.has_value()) << "the child inherited the pipe's write end";
    EXPECT_EQ(*leaked_text, "");

    EXPECT_EQ(child.wait_state().state, ChildWaitState::running);
    input.close_write();
    ASSERT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(child.wait_state().exit_code, 1);  // read met the end of its input
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // 0, 1, 2 and the folder listing's own descriptor; the program's folder is /bin.
    EXPECT_EQ(text.str(),
              "out\nerr\n0\n1\n2\n3\n" + std::filesystem::canonical("/bin").string() + "\n");
}

TEST(ProcessJob, GivenEnvironmentEntriesReplaceOrJoinOurs) {
    PipeEnds output;
    ProcessJob job;
    ChildStart start = shell("echo \"$HOME|$BRENMARLOW_JOB_EXTRA|${PATH:+path}\"");
    start.stdout_fd = output.write_fd;
    start.environment = {"HOME=/given", "BRENMARLOW_JOB_EXTRA=a=b"};
    OwnedChild child = job.start(start);
    output.close_write();
    ASSERT_TRUE(child.wait_exit(5000ms));
    // Replaced, added, and everything else inherited.
    EXPECT_EQ(output.read_to_end(2000ms), std::optional<std::string>("/given|a=b|path\n"));
}

TEST(ProcessJob, StartFailuresCarryTheStepAndErrno) {
    TemporaryDirectory folder;
    ProcessJob job;
    ChildStart missing;
    missing.executable = folder.file("BrenmarlowServer");
    try {
        job.start(missing);
        FAIL() << "a missing program started";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ENOENT);
        EXPECT_NE(std::string(failure.what()).find("execve " + missing.executable),
                  std::string::npos);
    }
    EXPECT_EQ(job.live_children(), 0U);
    try {
        start_detached(missing);
        FAIL() << "a missing program started detached";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ENOENT);
    }
    job.close();
    EXPECT_THROW(job.start(shell("true")), std::logic_error);
}

TEST(ProcessJob, WaitStateReportsWithoutReaping) {
    ProcessJob job;
    struct Case {
        const char* script;
        int exit_code;
    };
    for (const Case& c : {Case{"exit 3", 3}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
        SCOPED_TRACE(c.script);
        OwnedChild child = job.start(shell(c.script));
        ASSERT_TRUE(child.wait_exit(5000ms));
        // Looking twice gives the same answer: nothing was reaped by the first look.
        for (int look = 0; look < 2; ++look) {
            const ChildWait wait = child.wait_state();
            EXPECT_EQ(wait.state, ChildWaitState::exited);
            EXPECT_EQ(wait.exit_code, c.exit_code);
        }
        const pid_t pid = child.pid();
        child.close();
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "closing did not reap the child";
        EXPECT_EQ(errno, ECHILD);
    }
    OwnedChild running = job.start(shell("sleep 5"));
    EXPECT_EQ(running.wait_state().state, ChildWaitState::running);
    EXPECT_FALSE(running.wait_exit(20ms));
}

TEST(ProcessJob, ClosingKillsEveryGroupIncludingGrandchildren) {
    PipeEnds output;
    ProcessJob job;
    ChildStart start = shell("sleep 30 & echo $!; wait");
    start.stdout_fd = output.write_fd;
    OwnedChild child = job.start(start);
    output.close_write();
    const pid_t grandchild = static_cast<pid_t>(std::stol(output.read_line()));
    const pid_t leader = child.pid();
    child.close();  // still running: the job keeps it
    ASSERT_TRUE(is_alive(grandchild));
    EXPECT_EQ(job.live_children(), 1U);

    job.close();
    EXPECT_FALSE(is_alive(leader));
    EXPECT_TRUE(ends_within(grandchild, 2000ms));
    errno = 0;
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The death signal follows the thread that forked.
TEST(ProcessJob, ChildDiesWithTheThreadThatStartedIt) {
    ProcessJob job;
    OwnedChild child;
    // exec: a shell's own child would outlive the signal that ends the shell.
    std::thread starter([&] { child = job.start(shell("exec sleep 30")); });
    starter.join();
    ASSERT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(child.wait_state().exit_code, 128 + SIGKILL);
}

TEST(ProcessJob, DetachedProgramIsNoChildOfOurs) {
    PipeEnds output;
    ChildStart start = shell("echo $$ $(cut -d' ' -f6 /proc/$$/stat); exec sleep 30");
    start.stdout_fd = output.write_fd;
    const pid_t pid = start_detached(start);
    output.close_write();
    std::string line;
    char c;
    while (::read(output.read_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    std::istringstream fields(line);
    pid_t reported = 0;
    pid_t session = 0;
    fields >> reported >> session;
    EXPECT_EQ(reported, pid);
    EXPECT_NE(session, ::getsid(0));
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(pid, SIGKILL);
}

// Children as another user, with an exact environment, a chosen folder and a session of their
// own; suspended starts; ending a whole session.

constexpr uid_t nobody = 65534;

class ChildCredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
    }
};

TEST_F(ChildCredentialsTest, ChildRunsAsTheUserWithExactlyWhatItIsGiven) {
    TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string work = folder.file("Agent");
    std::filesystem::create_directory(work);
    ASSERT_EQ(::chown(work.c_str(), nobody, nobody), 0);
    PipeEnds output;
    ProcessJob job;
    // A user's session: uid, group list, folder, environment, descriptors, session leader.
    ChildStart start = shell(
        "id -u; id -g; id -G; pwd -P; env | sort | tr '\\n' ' '; echo; ls /proc/self/fd | "
        "tr '\\n' ' '; echo; ps -o sid= -p $$ | tr -d ' '; touch mine");
    start.stdout_fd = output.write_fd;
    start.credentials = ChildCredentials{nobody, nobody, {nobody, 4242}};
    start.exact_environment = true;
    start.environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    start.working_directory = work;
    start.new_session = true;
    OwnedChild child = job.start(start);
    output.close_write();
    const auto text = output.read_to_end(5000ms);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(child.wait_state().exit_code, 0);
    const std::string pid = std::to_string(child.pid());
    // The shell adds PWD of its own; nothing of ours comes through.
    EXPECT_EQ(*text, "65534\n65534\n65534 4242\n" + std::filesystem::canonical(work).string() +
                         "\nHOME=/nonexistent PATH=/usr/bin:/bin PWD=" +
                         std::filesystem::canonical(work).string() + " \n" + "0 1 2 3 \n" + pid +
                         "\n");
    struct stat made {};
    ASSERT_EQ(::stat((work + "/mine").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, nobody);
}

// The agent's front end holds the agent group only as its effective group: its host keeps it,
// every other child, owned or detached, starts without it.
TEST_F(ChildCredentialsTest, ChildrenGiveUpAnEffectiveGroupUnlessTheyKeepIt) {
    const test_support::AgentGroupSecret secret;
    struct Case {
        const char* name;
        bool keep;
        bool detached;
        const char* record;
    };
    for (const Case& c :
         {Case{"owned", false, false, "65534 refused"}, Case{"kept", true, false, "65534 readable"},
          Case{"detached", false, true, "65534 refused"}}) {
        ChildStart start;
        start.executable = secret.probe(c.name, 0);
        start.keep_effective_group = c.keep;
        EXPECT_EQ(secret.run_as_agent_process([&] {
            if (c.detached) return platform::start_detached(start) > 0;
            ProcessJob job;
            return job.start(start).wait_exit(10s);
        }),
                  0)
            << c.name;
        EXPECT_EQ(secret.record_of(c.name), c.record) << c.name;
    }
}

TEST_F(ChildCredentialsTest, AChildOfAnotherUserDiesWithTheThreadThatStartedIt) {
    ProcessJob job;
    OwnedChild child;
    ChildStart start = shell("exec sleep 30");
    start.credentials = ChildCredentials{nobody, nobody, {}};
    // The change of user clears a death signal armed before it.
    std::thread([&] { child = job.start(start); }).join();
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
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.resume ? "resumed" : "closed at the gate");
        const std::string mark = folder.file(c.resume ? "resumed" : "closed");
        ChildStart start = shell("touch " + mark);
        start.credentials = ChildCredentials{nobody, nobody, {}};
        start.suspended = true;
        OwnedChild child = job.start(start);
        // Everything but the change of user and execve is done: the program did not run yet.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(std::filesystem::exists(mark));
        if (c.resume) {
            child.resume();
            EXPECT_THROW(child.resume(), std::logic_error);
        } else {
            child.kill_group();
        }
        ASSERT_TRUE(child.wait_exit(5000ms));
        EXPECT_EQ(std::filesystem::exists(mark), c.ran);
    }
}

// A child that ended at its gate (root may end it) makes resuming it an error, never a signal
// that ends this (the service's) process.
TEST_F(ChildCredentialsTest, ResumingAChildItsUserEndedIsAnError) {
    ProcessJob job;
    ChildStart start = shell("exit 0");
    start.credentials = ChildCredentials{nobody, nobody, {}};
    start.suspended = true;
    OwnedChild child = job.start(start);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // Its descriptors close when it has ended, and a zombie it stays until reaped.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto stat = read_process_stat(child.pid());
        if (stat && stat->state == 'Z') break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child did not end";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_THROW(child.resume(), std::system_error);
    EXPECT_EQ(job.live_children(), 0U);
}

// Runs `act` as `nobody` in a child of its own; what it returned, or -1 when it could not run.
int as_nobody(const std::function<int()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(255);
        ::_exit(act());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// The user a child will run as gets no hold on it before execve: at its gate it is still root's,
// so that user can neither stop nor end it; and a child stopped there anyway (as that user could
// once it took on the user) holds its starter no longer than the report limit, and is ended.
TEST_F(ChildCredentialsTest, TheUserGetsNoHoldOnAChildBeforeItsProgramRuns) {
    ProcessJob job;
    ChildStart start = shell("exec sleep 30");
    start.credentials = ChildCredentials{nobody, nobody, {}};
    start.suspended = true;
    start.report_limit = 300ms;
    OwnedChild child = job.start(start);
    const pid_t pid = child.pid();
    for (const int signal_number : {SIGSTOP, SIGKILL}) {
        EXPECT_EQ(as_nobody([&] { return ::kill(pid, signal_number) == 0 ? 0 : errno; }), EPERM)
            << "signal " << signal_number;
    }
    ::kill(pid, SIGCONT);  // in case the stop went through

    // Stopped between the gate and execve: resume gives up at the limit and ends the child.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        // Ends a resume that would wait for ever, so that the test fails instead of hanging.
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
        if (!done) ::kill(pid, SIGKILL);
    });
    const auto before = std::chrono::steady_clock::now();
    try {
        child.resume();
        ADD_FAILURE() << "a stopped child was resumed";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ETIMEDOUT) << failure.what();
    }
    done = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(job.live_children(), 0U);
}

// A folder of the user's own is entered with that user's rights, never through a link there.
TEST_F(ChildCredentialsTest, TheWorkingFolderIsEnteredWithTheUsersRightsAndNoLink) {
    TemporaryDirectory folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string private_folder = folder.file("root-only");
    std::filesystem::create_directory(private_folder);
    ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
    const std::string inside = private_folder + "/inside";
    std::filesystem::create_directory(inside);
    ASSERT_EQ(::chmod(inside.c_str(), 0755), 0);
    const std::string open_folder = folder.file("open");
    std::filesystem::create_directory(open_folder);
    const std::string link = folder.file("Agent");
    std::filesystem::create_directory_symlink(open_folder, link);
    ProcessJob job;
    struct Case {
        std::string folder;
        int error;
    };
    for (const Case& c : {Case{link, ENOTDIR}, Case{inside, EACCES}}) {
        SCOPED_TRACE(c.folder);
        ChildStart start = shell("true");
        start.credentials = ChildCredentials{nobody, nobody, {}};
        start.suspended = true;
        start.working_directory = c.folder;
        try {
            OwnedChild child = job.start(start);
            ADD_FAILURE() << "started in " << c.folder;
            child.kill_group();
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), c.error);
            EXPECT_NE(std::string(failure.what()).find("chdir " + c.folder), std::string::npos);
        }
    }
    EXPECT_EQ(job.live_children(), 0U);
}

TEST_F(ChildCredentialsTest, ResumeReportsAnExecFailure) {
    TemporaryDirectory folder;
    ProcessJob job;
    ChildStart start;
    start.executable = folder.file("BrenmarlowShare");  // missing
    start.suspended = true;
    OwnedChild child = job.start(start);
    try {
        child.resume();
        FAIL() << "a missing program was resumed";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().value(), ENOENT);
        EXPECT_NE(std::string(failure.what()).find("execve " + start.executable),
                  std::string::npos);
    }
    // A step before the gate fails the start itself.
    ChildStart absent_folder = shell("true");
    absent_folder.suspended = true;
    absent_folder.working_directory = folder.file("absent");
    EXPECT_THROW(job.start(absent_folder), std::system_error);
    EXPECT_EQ(job.live_children(), 0U);
}

TEST(ProcessSession, KillSessionReachesProcessesThatLeftTheGroup) {
    PipeEnds output;
    ProcessJob job;
    // Job control gives the background job a group of its own: killing groups misses it.
    ChildStart start = shell("set -m; sleep 30 & echo $!; wait");
    start.executable = "/bin/bash";
    start.stdout_fd = output.write_fd;
    start.new_session = true;
    OwnedChild child = job.start(start);
    output.close_write();
    const pid_t escaped = static_cast<pid_t>(std::stol(output.read_line()));
    EXPECT_NE(::getpgid(escaped), child.pid());
    EXPECT_EQ(process_session_of(escaped), child.pid());

    EXPECT_TRUE(kill_session(child.pid(), 5000ms));
    EXPECT_EQ(process_session_of(escaped), std::nullopt);
    ASSERT_TRUE(child.wait_exit(5000ms));
    EXPECT_EQ(process_session_of(child.pid()), std::nullopt);
    // Our own session is never a target here.
    EXPECT_TRUE(process_session_of(::getpid()).has_value());
}

}  // namespace
}  // namespace brenmarlow::platform
