#pragma once
// Starting and stopping child programs. A child gets exactly the argument vector it is given
// (never a shell), its own session (so a terminal's signals stay away from it), the three standard
// descriptors the caller names and no other descriptor, only the real group of its starter (an
// effective group other than it, which the agent's front end and host hold, is given up), and is
// tracked through a pidfd, which cannot be confused with a later process that reuses its pid.
//
// Threading: a ChildProcess belongs to one owner thread, which waits for, stops and destroys it;
// `signal` alone may also be called from any thread while the object lives (it touches only the
// pidfd, which stays open until destruction; a reaped child gives false).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::platform {

struct ProcessLaunch {
    std::string executable;                // run as given, argv[0] is this path
    std::vector<std::string> arguments;    // argv[1] onwards
    std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
    std::string working_directory;         // empty: the executable's folder
    // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. The caller keeps its
    // own copies.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The child gets SIGKILL when the thread that started it ends; off for programs that must
    // outlive us.
    bool kill_with_parent = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ProcessExit {
    bool exited = false;
    int exit_code = 0;
    int signal = 0;
    bool success() const { return exited && exit_code == 0; }
};

inline constexpr std::chrono::milliseconds default_process_stop_grace{3000};

class ChildProcess {
  public:
    // Throws std::system_error naming the step that failed ("fork", "pidfd_open", "setresgid",
    // "chdir <dir>", "execve <path>"); no child survives a failed start.
    static ChildProcess start(const ProcessLaunch& launch);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stops a child that still runs (see stop).
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

    // Waits at most `timeout` for the child to end and reaps it; nothing when it still runs.
    std::optional<ProcessExit> wait_for(std::chrono::milliseconds timeout);
    // Waits without limit.
    ProcessExit wait();
    // Sends a signal through the pidfd; false when the child has ended or was reaped.
    bool signal(int signal_number) const;
    // SIGTERM, up to `grace` for the child to end, then SIGKILL; reaps. Safe to call again: later
    // calls return the same exit.
    ProcessExit stop(std::chrono::milliseconds grace = default_process_stop_grace);

  private:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    void release() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ProcessExit> exit_;
};

// "NAME=value" for each of the names set in this process's environment, in the order given.
std::vector<std::string> pick_environment(const std::vector<std::string_view>& names);

}  // namespace brenmarlow::platform
