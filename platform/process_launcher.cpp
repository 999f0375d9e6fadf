/*
 * Starts one child process and follows it through a pidfd. ChildProcess::start builds argv, envp,
 * the folder and the three source descriptors before fork; run_child then resets signals, starts a
 * new session, installs descriptors and folder, and calls execve. A failure before execve is
 * written as a ChildFailure to a close-on-exec pipe, so the parent's read returns either
 * end-of-file (execve succeeded) or the failed step. wait_for, wait and stop reap through waitid
 * on the pidfd and keep the result in exit_; release stops and reaps any child whose exit was not
 * yet seen.
 */
#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/exec_support.h"
#include "platform/unique_fd.h"
#include "protocol/wait_time.h"

namespace brenmarlow::platform {
namespace {

// What the child reports through its close-on-exec pipe when it cannot reach execve.
enum class ChildStep : int { chdir = 1, execve = 2, descriptors = 3, parent_gone = 4, group = 5 };

// Written raw by the child and read whole by the parent; a read of any other size counts as
// success.
struct ChildFailure {
    ChildStep step;
    int error;
};

using exec_support::drop_effective_group;
using exec_support::folder_of;
using exec_support::open_pidfd;
using exec_support::pointers_to;
using exec_support::send_through_pidfd;

// _exit runs no atexit handlers and flushes no stdio buffers copied from the parent; 127 is the
// exit code the parent sees if the report is lost.
[[noreturn]] void child_fail(int report_fd, ChildStep step, int error) {
    const ChildFailure failure{step, error};
    // Nothing else can be done if the report is lost: the parent then sees the exit code.
    [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// Runs between fork and execve: async-signal-safe calls only.
[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp,
                            const char* folder, const int (&sources)[3], int report_fd,
                            bool kill_with_parent, pid_t parent) {
    // execve keeps the signal mask and ignored signals, so both are reset here or the program
    // would inherit the parent's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) sigaction(number, &defaults, nullptr);

    // The child leads its own session and process group.
    setsid();
    if (const int error = drop_effective_group()) child_fail(report_fd, ChildStep::group, error);
    // The pid taken before fork is compared with getppid: a parent that died before prctl ran
    // would never send the death signal, so the start fails with ESRCH instead.
    if (kill_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) child_fail(report_fd, ChildStep::parent_gone, ESRCH);
    }

    // Lift the sources above 2 first, so that dup2 onto 0..2 never overwrites a source.
    int lifted[3];
    // F_DUPFD gives the lowest free descriptor from 3 up. Example: with sources {1, 0, 2}, dup2(1,
    // 0) would replace descriptor 0 before it could be copied to 1.
    for (int i = 0; i < 3; ++i) {
        lifted[i] = fcntl(sources[i], F_DUPFD, 3);
        if (lifted[i] < 0) child_fail(report_fd, ChildStep::descriptors, errno);
    }
    // The copies made by dup2 do not carry close-on-exec, so 0..2 survive execve even when the
    // source is the O_CLOEXEC /dev/null.
    for (int i = 0; i < 3; ++i) {
        if (dup2(lifted[i], i) < 0) child_fail(report_fd, ChildStep::descriptors, errno);
    }
    if (chdir(folder) != 0) child_fail(report_fd, ChildStep::chdir, errno);

    // Everything above 2 goes, except the report pipe, which closes itself at execve.
    const auto report = static_cast<unsigned>(report_fd);
    // Example: with the report on 5, descriptors 3..4 and 6 onward are closed, which also removes
    // the lifted copies; with the report on 3 only the second range runs.
    if (report > 3) close_range(3, report - 1, 0);
    close_range(report + 1, ~0U, 0);

    // On success execve does not return, and the close-on-exec report pipe closes, which the
    // parent reads as end-of-file.
    execve(path, argv, envp);
    child_fail(report_fd, ChildStep::execve, errno);
}

// For any si_code other than CLD_EXITED (killed, dumped), si_status holds the signal number.
ProcessExit exit_from(const siginfo_t& info) {
    ProcessExit result;
    if (info.si_code == CLD_EXITED) {
        result.exited = true;
        result.exit_code = info.si_status;
    } else {
        result.signal = info.si_status;
    }
    return result;
}

}  // namespace

ChildProcess ChildProcess::start(const ProcessLaunch& launch) {
    // Everything the child needs is built before fork: it may not allocate.
    std::vector<std::string> argument_texts;
    argument_texts.push_back(launch.executable);
    argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environment_texts = launch.environment;
    const auto argv = pointers_to(argument_texts);
    const auto envp = pointers_to(environment_texts);
    // An empty working_directory means the executable's own folder.
    const std::string folder =
        launch.working_directory.empty() ? folder_of(launch.executable) : launch.working_directory;

    // Stands in for every negative descriptor; O_CLOEXEC keeps the parent's copy out of later
    // execs, and the child receives it through dup2.
    UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_device.get() < 0)
        throw std::system_error(errno, std::generic_category(), "open /dev/null");
    const int sources[3] = {
        launch.stdin_fd >= 0 ? launch.stdin_fd : null_device.get(),
        launch.stdout_fd >= 0 ? launch.stdout_fd : null_device.get(),
        launch.stderr_fd >= 0 ? launch.stderr_fd : null_device.get(),
    };
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    // Taken before fork for the child's parent check.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        run_child(launch.executable.c_str(), argv.data(), envp.data(), folder.c_str(), sources,
                  report_write.get(), launch.kill_with_parent, parent);
    }
    // Without closing the parent's write end, the read below would never see end-of-file after a
    // successful execve.
    report_write.reset();

    // The child stays a zombie until we reap it, so its pid cannot be reused before this.
    const int pidfd = open_pidfd(pid);
    // The child is killed and reaped so that no child is left behind when the pidfd cannot be
    // opened.
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    ChildProcess child(pid, pidfd);

    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    // A full report means the child failed before execve; it is reaped (it exits 127) before the
    // throw.
    if (got == static_cast<ssize_t>(sizeof failure)) {
        child.wait();
        std::string step;
        switch (failure.step) {
            case ChildStep::chdir:
                step = "chdir " + folder;
                break;
            case ChildStep::execve:
                step = "execve " + launch.executable;
                break;
            case ChildStep::descriptors:
                step = "dup2";
                break;
            case ChildStep::parent_gone:
                step = "prctl";
                break;
            case ChildStep::group:
                step = "setresgid";
                break;
        }
        throw std::system_error(failure.error, std::generic_category(), step);
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

// The child this object holds is released, and so stopped if still running, before the other one's
// is taken over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

// A child whose exit was never seen is stopped and reaped before the pidfd closes, so none is left
// running or as a zombie.
void ChildProcess::release() noexcept {
    if (pidfd_ < 0) return;
    if (!exit_) stop();
    ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

// Each pass polls waitid without blocking (si_pid 0 means still running), then sleeps on the
// pidfd, which becomes readable when the child exits, until wait_ms_until returns 0.
std::optional<ProcessExit> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    if (pidfd_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        // WEXITED reaps the child; exit_ keeps the result for later calls.
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != 0) {
            exit_ = exit_from(info);
            return exit_;
        }
        const int left_ms =
            protocol::wait_ms_until(deadline, std::chrono::steady_clock::now(), 60000);
        if (left_ms == 0) return std::nullopt;
        pollfd readable{pidfd_, POLLIN, 0};
        ::poll(&readable, 1, left_ms);
    }
}

// Waits in 60-second slices until the exit is recorded; without a pidfd it returns a default
// ProcessExit.
ProcessExit ChildProcess::wait() {
    while (!exit_ && pidfd_ >= 0) wait_for(std::chrono::milliseconds(60000));
    return exit_.value_or(ProcessExit{});
}

bool ChildProcess::signal(int signal_number) const {
    if (pidfd_ < 0) return false;
    // Signalling through the pidfd cannot reach another process that reused the pid.
    return send_through_pidfd(pidfd_, signal_number) == 0;
}

// SIGTERM first, up to `grace` for the exit, then SIGKILL and a wait with no limit.
ProcessExit ChildProcess::stop(std::chrono::milliseconds grace) {
    if (exit_ || pidfd_ < 0) return exit_.value_or(ProcessExit{});
    signal(SIGTERM);
    if (auto ended = wait_for(grace)) return *ended;
    signal(SIGKILL);
    return wait();
}

std::vector<std::string> pick_environment(const std::vector<std::string_view>& names) {
    std::vector<std::string> picked;
    for (const auto name : names) {
        const std::string key(name);
        // Names that are unset are skipped: for {"HOME", "NOPE"} with only HOME=/home/a set, the
        // result is {"HOME=/home/a"}.
        if (const char* value = std::getenv(key.c_str())) picked.push_back(key + "=" + value);
    }
    return picked;
}

}  // namespace brenmarlow::platform
