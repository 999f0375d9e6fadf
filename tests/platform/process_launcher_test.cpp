/*
 * Tests ChildProcess and pick_environment by launching real system programs and capturing their
 * standard output through a Pipe. output_of hands a pipe's write end to the launch as stdout,
 * reads to end of file, then waits, so a test gets both what the child printed and how it ended.
 * The program helpers build a ProcessLaunch from an executable and arguments, and can pass it
 * through a lambda that sets one more field. The tests cover literal arguments and environment,
 * inherited descriptors, session and group, working directory, exit reporting, stop escalation,
 * failed starts and death with the starting thread.
 */
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace brenmarlow::platform {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end collects what a child writes.
struct Pipe {
    // -1 marks an end that is already closed; close_write and the destructor test for it before
    // closing.
    int read_fd = -1;
    int write_fd = -1;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends from being inherited through exec by default, which the
        // descriptor-count test depends on; a failing pipe2 throws with errno.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        read_fd = fds[0];
        write_fd = fds[1];
    }
    ~Pipe() {
        close_write();
        if (read_fd >= 0) ::close(read_fd);
    }
    // Resetting to -1 makes this idempotent, so a second call or the destructor never closes a
    // number that may since belong to another descriptor.
    void close_write() {
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    std::string read_all() {
        // The test's own write end must be closed first, or read never sees end of file and blocks
        // even after the child has exited.
        close_write();
        std::string text;
        char buffer[4096];
        ssize_t got;
        // Ends when read returns 0, which happens once every writer, including the child's copy,
        // is closed, or when read fails; either way the text read so far is returned.
        while ((got = ::read(read_fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // Reads one byte at a time so nothing after the newline is consumed; stops at newline, end of
    // file or error, and drops the newline. This lets a test wait for a child's handshake while
    // the child keeps running.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(read_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
};

// A launch of the program with these arguments; the other fields keep their defaults.
ProcessLaunch program(std::string executable, std::vector<std::string> arguments = {}) {
    ProcessLaunch launch;
    launch.executable = std::move(executable);
    launch.arguments = std::move(arguments);
    return launch;
}

// Change is any callable taking ProcessLaunch&, so a test can set one field inline before the
// launch is returned.
template <typename Change>
ProcessLaunch program(std::string executable, std::vector<std::string> arguments, Change change) {
    auto launch = program(std::move(executable), std::move(arguments));
    change(launch);
    return launch;
}

// Runs the program to its end and returns its standard output.
std::string output_of(ProcessLaunch launch, ProcessExit* exit = nullptr) {
    Pipe out;
    launch.stdout_fd = out.write_fd;
    auto child = ChildProcess::start(launch);
    // Reading comes before waiting: if the parent waited first, a child that wrote more than the
    // pipe holds would block forever and so would the wait.
    auto text = out.read_all();
    const auto ended = child.wait();
    // exit may be null when the caller only wants the output.
    if (exit) *exit = ended;
    return text;
}

TEST(ProcessLauncher, PassesArgumentsAndEnvironmentExactlyWithoutAShell) {
    // printf reuses its format for each argument, so every argument comes out verbatim followed by
    // '|' and the empty one yields "||"; the literal $HOME and ";echo x" show no shell expanded or
    // split anything.
    EXPECT_EQ(output_of(program("/usr/bin/printf", {"%s|", "a b", "$HOME", ";echo x", ""})),
              "a b|$HOME|;echo x||");
    // env prints exactly the two given variables, showing the environment is replaced by the list
    // and not merged with this process's.
    EXPECT_EQ(output_of(program("/usr/bin/env", {},
                                [](auto& l) {
                                    l.environment = {"DISPLAY=:7", "LANG=C.UTF-8"};
                                })),
              "DISPLAY=:7\nLANG=C.UTF-8\n");
}

TEST(ProcessLauncher, GivesOnlyTheThreeStandardDescriptorsAndItsOwnSession) {
    // A descriptor this process leaves inheritable must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the test's own standard streams, so a new one is at least 3.
    ASSERT_GE(leaked, 3);
    Pipe in;
    const std::string input = "through standard input\n";
    // The short input fits in the pipe buffer, so this write completes with no reader yet; closing
    // the write end afterwards lets cat see end of file.
    ASSERT_EQ(::write(in.write_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    in.close_write();
    // $$ is the shell's own pid, so ls lists the shell's descriptors and not its own directory
    // handle; only 0, 1 and 2 may appear after cat's output.
    EXPECT_EQ(output_of(program("/bin/sh", {"-c", "cat; ls /proc/$$/fd"},
                                [&](auto& l) { l.stdin_fd = in.read_fd; })),
              input + "0\n1\n2\n");
    ::close(leaked);

    Pipe out;
    // cat reads /proc/self/stat from inside the child, so the fields describe the child itself.
    auto child = ChildProcess::start(
        program("/usr/bin/cat", {"/proc/self/stat"}, [&](auto& l) { l.stdout_fd = out.write_fd; }));
    std::istringstream stat(out.read_all());
    std::string pid, name, state, parent, group, session;
    // The first six fields are pid, command name, state, parent, process group and session; the
    // name "(cat)" holds no blank, so splitting on whitespace lines them up.
    stat >> pid >> name >> state >> parent >> group >> session;
    // A session and group id equal to the child's own pid mean the child leads a new session and
    // group.
    EXPECT_EQ(session, std::to_string(child.pid()));
    EXPECT_EQ(group, std::to_string(child.pid()));
    EXPECT_TRUE(child.wait().success());
}

TEST(ProcessLauncher, RunsInTheExecutablesFolderUnlessToldOtherwise) {
    // With no working directory given, the child starts in the executable's folder, /usr/bin for
    // /usr/bin/pwd.
    EXPECT_EQ(output_of(program("/usr/bin/pwd")), "/usr/bin\n");
    const auto folder = std::filesystem::temp_directory_path();
    // pwd prints the resolved folder, so the expected value is canonicalized in case the temporary
    // path passes through a link.
    EXPECT_EQ(output_of(program("/usr/bin/pwd", {},
                                [&](auto& l) { l.working_directory = folder.string(); })),
              std::filesystem::canonical(folder).string() + "\n");
}

TEST(ProcessLauncher, ReportsHowTheChildEnded) {
    ProcessExit exit;
    // sh exits with 7: exited is set, exit_code holds 7, and any non-zero code is not success.
    output_of(program("/bin/sh", {"-c", "exit 7"}), &exit);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exit_code, 7);
    EXPECT_FALSE(exit.success());

    auto sleeper = ChildProcess::start(program("/usr/bin/sleep", {"30"}));
    // A zero wait is a poll: it returns empty while sleep 30 still runs.
    EXPECT_FALSE(sleeper.wait_for(0ms));
    EXPECT_TRUE(sleeper.signal(SIGTERM));
    const auto ended = sleeper.wait();
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_FALSE(sleeper.signal(SIGTERM)) << "a reaped child takes no signal";
    EXPECT_EQ(sleeper.stop().signal, SIGTERM) << "stopping an ended child changes nothing";
}

TEST(ProcessLauncher, StopEscalatesToKillAfterTheGraceAndIsSafeTwice) {
    Pipe out;
    // trap '' makes the shell ignore SIGTERM, and an ignored signal stays ignored across exec, so
    // sleep ignores it too.
    auto stubborn =
        ChildProcess::start(program("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"},
                                    [&](auto& l) { l.stdout_fd = out.write_fd; }));
    out.close_write();
    // Waiting for "ready" makes sure the trap is installed before stop sends SIGTERM; a signal
    // sent earlier would end the shell normally.
    ASSERT_EQ(out.read_line(), "ready");
    const auto started = std::chrono::steady_clock::now();
    // stop sends SIGTERM, waits the 200 ms grace, then kills; at least 200 ms passing shows the
    // whole grace was spent before SIGKILL ended the child.
    const auto first = stubborn.stop(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(first.signal, SIGKILL);
    // A second stop returns the recorded SIGKILL ending again.
    EXPECT_EQ(stubborn.stop(200ms).signal, SIGKILL);
    EXPECT_FALSE(stubborn.signal(SIGTERM));
}

TEST(ProcessLauncher, FailedStartsNameTheirStepAndLeaveNoChild) {
    struct Case {
        ProcessLaunch launch;
        std::string what;
        int error;
    };
    // /usr/share is a directory, so execve fails with EACCES; the missing program fails with
    // ENOENT; the bad folder fails at chdir with ENOENT before execve is reached.
    const Case cases[] = {
        {program("/usr/bin/no-such-program"), "execve /usr/bin/no-such-program", ENOENT},
        {program("/usr/share"), "execve /usr/share", EACCES},
        {program("/usr/bin/true", {}, [](auto& l) { l.working_directory = "/nonexistent"; }),
         "chdir /nonexistent", ENOENT},
    };
    for (const auto& c : cases) {
        try {
            ChildProcess::start(c.launch);
            ADD_FAILURE() << c.what << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << c.what;
            // rfind with position 0 returns 0 only when the message starts with the expected step,
            // such as "chdir /nonexistent".
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0U) << e.what();
        }
    }
    siginfo_t info{};
    // waitid over all children with WNOHANG fails with ECHILD only when this process has no child
    // left, so every failed start must already have reaped its child.
    EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), 0) << "a failed child was not reaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLauncher, ChildDiesWithTheThreadThatStartedItWhenAsked) {
    std::optional<ChildProcess> child;
    std::thread starter([&] {
        // kill_with_parent is set on a launch made from a short-lived thread while the test
        // process itself lives on.
        child.emplace(ChildProcess::start(
            program("/usr/bin/sleep", {"30"}, [](auto& l) { l.kill_with_parent = true; })));
    });
    starter.join();
    // sleep 30 would still run after 10 s; ending by SIGKILL within that bound shows the child
    // died when the starter thread ended.
    const auto ended = child->wait_for(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
}

TEST(ProcessLauncher, PicksOnlyTheNamedVariablesThatAreSet) {
    ::setenv("BRENMARLOW_TEST_PICKED", "a=b", 1);
    ::unsetenv("BRENMARLOW_TEST_UNSET");
    // The unset name is left out, and the picked value keeps its own '=' after the first one,
    // giving "NAME=a=b".
    EXPECT_EQ(pick_environment({"BRENMARLOW_TEST_UNSET", "BRENMARLOW_TEST_PICKED"}),
              std::vector<std::string>{"BRENMARLOW_TEST_PICKED=a=b"});
}

}  // namespace
}  // namespace brenmarlow::platform
