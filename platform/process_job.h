#pragma once
// Children that die with their owner, and programs started to outlive it.
//
// A ProcessJob owns the process groups of the children it starts: each child leads a group (or,
// when asked, a session) of its own, gets SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG, set after any change of user, which clears it, and checked against a parent
// that died before it was set), receives exactly the descriptors 0, 1 and 2 it is given, this
// process's environment (or exactly the one given) and its program's folder (or the one given)
// as working directory, and is tracked by a pidfd. A child started suspended waits, with
// everything but the change of user and execve done, until its owner resumes it; closed instead,
// it ends unexec'd. A child of another user takes on that user right before execve (until then
// that user can neither signal nor stop it), enters its folder through a descriptor looked up
// with that user's rights (a folder given, without following a link at its last name), and must
// reach execve within the start's report limit, else it is ended and the start fails. Closing
// the job sends SIGKILL to every group it still owns and reaps the leaders; a group is always
// signalled before its leader is reaped, so the group number cannot belong to another process
// by then.
//
// Threading: a job and its children belong to the one thread that starts them, and that thread
// must live as long as the children should (the death signal follows the forking thread).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenmarlow::platform {

// Who a child runs as: supplementary groups set, then the group, then the user.
struct ChildCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct ChildStart {
    std::string executable;              // absolute path; argv[0] is this path
    std::vector<std::string> arguments;  // argv[1] onwards
    // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. The caller keeps its
    // own copies, which it may close once the start returned.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // "NAME=value" entries that replace or add to this process's environment in the child.
    std::vector<std::string> environment;
    // The child's environment is exactly `environment`, nothing inherited.
    bool exact_environment = false;
    // Empty: the program's folder.
    std::string working_directory;
    std::optional<ChildCredentials> credentials;
    // With credentials: the child's effective and saved group when it is not their group (which
    // stays the real one), so the child and what it starts hold it only until they give it up.
    std::optional<gid_t> effective_gid;
    // Without credentials a child gives up an effective group other than the real one (the
    // agent's front end holds the agent group that way); its host, which reads the agent's
    // secrets, keeps it.
    bool keep_effective_group = false;
    // The child leads a session of its own (setsid) instead of only a group.
    bool new_session = false;
    // Owned children only: wait before execve until OwnedChild::resume.
    bool suspended = false;
    // How long the start (or the resume) waits for the child to reach execve; past it the child
    // is ended and the start fails with ETIMEDOUT ("start report").
    std::chrono::milliseconds report_limit{5000};
};

enum class ChildWaitState { running, exited, wait_failed };

// A look at a child that neither blocks nor reaps it.
struct ChildWait {
    ChildWaitState state = ChildWaitState::running;
    int error = 0;      // errno of a failed wait
    int exit_code = 0;  // when exited: the exit status, or 128 + the signal that ended it
};

namespace detail {
struct JobMember;
}

// The caller's handle on one child of a job. Closing it reaps a child that has exited; a child
// that still runs stays owned by the job (which kills it when it closes).
class OwnedChild {
  public:
    OwnedChild() = default;
    OwnedChild(OwnedChild&&) noexcept = default;
    OwnedChild& operator=(OwnedChild&& other) noexcept;
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() { close(); }

    bool valid() const { return member_ != nullptr; }
    pid_t pid() const;
    ChildWait wait_state() const noexcept;
    // SIGKILL to the child's whole group; false when the child was already reaped.
    bool kill_group() const noexcept;
    // Lets a suspended child go on to execve; throws like ProcessJob::start when it cannot
    // (std::logic_error when the child was not suspended or already resumed).
    void resume();
    // Up to `timeout` for the child to end (it is not reaped); true once it has ended.
    bool wait_exit(std::chrono::milliseconds timeout) const noexcept;
    void close() noexcept;

  private:
    friend class ProcessJob;
    explicit OwnedChild(std::shared_ptr<detail::JobMember> member) : member_(std::move(member)) {}
    std::shared_ptr<detail::JobMember> member_;
};

class ProcessJob {
  public:
    ProcessJob() = default;
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;
    ~ProcessJob() { close(); }

    // Throws std::system_error with the child's errno and the step that failed ("execve
    // <path>", "chdir <folder>", "setuid", "fork", ...); no child is left behind. A suspended
    // start returns once the child waits at its gate. A closed job starts
    // nothing (std::logic_error).
    OwnedChild start(const ChildStart& start);
    // SIGKILL to every group still owned, then each leader reaped. Never throws.
    void close() noexcept;
    bool closed() const { return closed_; }
    // Children started and not yet reaped.
    std::size_t live_children() const;

  private:
    void forget_reaped() noexcept;

    std::vector<std::shared_ptr<detail::JobMember>> members_;
    bool closed_ = false;
};

// For a program started by a job with an effective group other than its real one (the agent's
// front end and host): the kernel clears the death signal at such an exec, so the program arms
// it again first thing. False when the parent ended while it did (a parent that ended between
// exec and this call goes unseen).
bool rearm_death_signal() noexcept;

// Starts a program that outlives this process: two forks and a new session, so it is nobody's
// zombie here and no signal of ours reaches it. Same descriptors, environment and folder rules
// as a job's child (never suspended). Returns its pid; throws like ProcessJob::start.
pid_t start_detached(const ChildStart& start);

}  // namespace brenmarlow::platform
