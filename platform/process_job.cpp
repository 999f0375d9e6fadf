#include "platform/process_job.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/exec_support.h"
#include "platform/unique_fd.h"
#include "protocol/wait_time.h"

extern char** environ;

namespace brenmarlow::platform {
namespace detail {

struct JobMember {
    pid_t pid = -1;
    UniqueFd pidfd;
    std::optional<int> reaped_exit_code;  // set once the leader was reaped
    // A suspended child: our end of its gate and of its report pipe, and what failure texts name.
    UniqueFd gate;
    UniqueFd reports;
    std::string executable;
    std::string folder;
    std::chrono::milliseconds report_limit{};
};

}  // namespace detail

namespace {

using detail::JobMember;

// What a forked process reports through the close-on-exec pipe: the pid of a detached
// program, or the step that kept it from execve.
enum class ReportKind : int { started_pid = 1, failed = 2, gated = 3 };
enum class ChildStep : int {
    descriptors = 1,
    chdir = 2,
    execve = 3,
    parent_gone = 4,
    fork = 5,
    setgroups = 6,
    setgid = 7,
    setuid = 8,
    setsid = 9,
    gate = 10,
    group = 11,
};

struct Report {
    ReportKind kind;
    int step_or_pid;
    int error;
};

enum class ChildRole { owned, detached };

constexpr std::chrono::milliseconds close_wait{5000};

using exec_support::folder_of;
using exec_support::open_pidfd;
using exec_support::pointers_to;
using exec_support::send_through_pidfd;

int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::string step_text(int step, const std::string& executable, const std::string& folder) {
    switch (static_cast<ChildStep>(step)) {
        case ChildStep::descriptors:
            return "dup2";
        case ChildStep::chdir:
            return "chdir " + folder;
        case ChildStep::execve:
            return "execve " + executable;
        case ChildStep::parent_gone:
            return "prctl";
        case ChildStep::fork:
            return "fork";
        case ChildStep::setgroups:
            return "setgroups";
        case ChildStep::setgid:
            return "setgid";
        case ChildStep::setuid:
            return "setuid";
        case ChildStep::setsid:
            return "setsid";
        case ChildStep::gate:
            return "start gate";
        case ChildStep::group:
            return "setresgid";
    }
    return "start";
}

// Everything a child needs, built before fork: the child may not allocate.
struct PreparedStart {
    std::vector<std::string> argument_texts;
    std::vector<std::string> environment_texts;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string folder;
    std::optional<ChildCredentials> credentials;
    std::optional<gid_t> effective_gid;
    bool keep_effective_group = false;
    bool folder_given = false;
    bool new_session = false;
    UniqueFd null_device;
    int sources[3] = {-1, -1, -1};
    UniqueFd report_read;
    UniqueFd report_write;
    UniqueFd gate_read;  // suspended starts only
    UniqueFd gate_write;

    explicit PreparedStart(const ChildStart& start)
        : credentials(start.credentials),
          effective_gid(start.effective_gid),
          keep_effective_group(start.keep_effective_group),
          new_session(start.new_session) {
        argument_texts.push_back(start.executable);
        argument_texts.insert(argument_texts.end(), start.arguments.begin(), start.arguments.end());
        const auto replaced = [&start](std::string_view entry) {
            const auto name = entry.substr(0, entry.find('=') + 1);
            return std::any_of(start.environment.begin(), start.environment.end(),
                               [name](const std::string& own) { return own.starts_with(name); });
        };
        for (char** entry = environ;
             !start.exact_environment && entry != nullptr && *entry != nullptr; ++entry) {
            if (!replaced(*entry)) environment_texts.emplace_back(*entry);
        }
        environment_texts.insert(environment_texts.end(), start.environment.begin(),
                                 start.environment.end());
        argv = pointers_to(argument_texts);
        envp = pointers_to(environment_texts);
        folder_given = !start.working_directory.empty();
        folder = folder_given ? start.working_directory : folder_of(start.executable);
        null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null_device.get() < 0) {
            throw std::system_error(errno, std::generic_category(), "open /dev/null");
        }
        const int given[3] = {start.stdin_fd, start.stdout_fd, start.stderr_fd};
        for (int i = 0; i < 3; ++i) sources[i] = given[i] >= 0 ? given[i] : null_device.get();
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        report_read = UniqueFd(report[0]);
        report_write = UniqueFd(report[1]);
        if (start.suspended) {
            // A socket, not a pipe: the child already runs as another user, who may end it before
            // it is resumed, and a write to a pipe nobody reads raises SIGPIPE in this process.
            int gate[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
                throw std::system_error(errno, std::generic_category(), "socketpair");
            }
            gate_read = UniqueFd(gate[0]);
            gate_write = UniqueFd(gate[1]);
        }
    }

    std::string step_text(int step) const {
        return platform::step_text(step, argument_texts.front(), folder);
    }
};

constexpr char gate_go = 'g';

// Closes every descriptor above 2 except `keep_a` and `keep_b` (either may be -1).
void close_all_but(int keep_a, int keep_b) {
    int kept[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
    unsigned from = 3;
    for (const int keep : kept) {
        if (keep < 3) continue;
        if (static_cast<unsigned>(keep) > from)
            close_range(from, static_cast<unsigned>(keep) - 1, 0);
        from = static_cast<unsigned>(keep) + 1;
    }
    close_range(from, ~0U, 0);
}

void write_report(int report_fd, const Report& report) {
    // Nothing more can be done when the report is lost: the parent then sees no record.
    [[maybe_unused]] auto written = ::write(report_fd, &report, sizeof report);
}

[[noreturn]] void child_fail(int report_fd, ChildStep step, int error) {
    write_report(report_fd, Report{ReportKind::failed, static_cast<int>(step), error});
    ::_exit(127);
}

// Runs between fork and execve: async-signal-safe calls only.
[[noreturn]] void exec_child(const PreparedStart& prepared, ChildRole role, pid_t parent) {
    const int report_fd = prepared.report_write.get();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) sigaction(number, &defaults, nullptr);

    const auto arm_death_signal = [&] {
        if (role != ChildRole::owned) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the death signal was armed.
        if (getppid() != parent) child_fail(report_fd, ChildStep::parent_gone, ESRCH);
    };
    if (role == ChildRole::owned) {
        if (!prepared.new_session) {
            setpgid(0, 0);
        } else if (setsid() < 0) {
            child_fail(report_fd, ChildStep::setsid, errno);
        }
    }
    // Before the death signal: a change of group clears it.
    if (!prepared.credentials && !prepared.keep_effective_group) {
        if (const int error = exec_support::drop_effective_group())
            child_fail(report_fd, ChildStep::group, error);
    }
    arm_death_signal();

    // Lift the sources above 2 first, so that dup2 onto 0..2 never overwrites a source.
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
        lifted[i] = fcntl(prepared.sources[i], F_DUPFD, 3);
        if (lifted[i] < 0) child_fail(report_fd, ChildStep::descriptors, errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(lifted[i], i) < 0) child_fail(report_fd, ChildStep::descriptors, errno);
    }

    // The folder given for a child of another user may be that user's own: it is looked up with
    // the user's file rights and groups, never through a link at its last name, and entered
    // through the descriptor that lookup opened. (A program's own folder is looked up as the
    // program itself will be, with those rights.)
    int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (prepared.credentials) {
        const ChildCredentials& who = *prepared.credentials;
        if (setgroups(who.groups.size(), who.groups.data()) != 0)
            child_fail(report_fd, ChildStep::setgroups, errno);
        setfsgid(who.gid);
        if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != who.gid)
            child_fail(report_fd, ChildStep::setgid, EPERM);
        setfsuid(who.uid);
        if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != who.uid)
            child_fail(report_fd, ChildStep::setuid, EPERM);
        if (prepared.folder_given) folder_flags |= O_NOFOLLOW;
    }
    const int folder = open(prepared.folder.c_str(), folder_flags);
    if (folder < 0 || fchdir(folder) != 0) child_fail(report_fd, ChildStep::chdir, errno);
    close(folder);

    // Everything above 2 goes, except the report pipe, which closes itself at execve, and the
    // gate's read end (so no other child's gate is held open here).
    const int gate = prepared.gate_read.get();
    close_all_but(report_fd, gate);
    if (gate >= 0) {
        write_report(report_fd, Report{ReportKind::gated, 0, 0});
        char go = 0;
        ssize_t got;
        do {
            got = read(gate, &go, 1);
        } while (got < 0 && errno == EINTR);
        // Closed without the go byte: the owner changed its mind; end without a word.
        if (got != 1 || go != gate_go) _exit(127);
        close(gate);
    }

    // The user last, right before execve: until here only root may signal or stop this child,
    // so the user it runs as cannot hold it at its gate.
    if (prepared.credentials) {
        const ChildCredentials& who = *prepared.credentials;
        const gid_t effective = prepared.effective_gid.value_or(who.gid);
        if (setresgid(who.gid, effective, effective) != 0)
            child_fail(report_fd, ChildStep::setgid, errno);
        if (setuid(who.uid) != 0) child_fail(report_fd, ChildStep::setuid, errno);
        // The change of user cleared the death signal.
        arm_death_signal();
    }
    execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
    child_fail(report_fd, ChildStep::execve, errno);
}

struct Reports {
    std::vector<Report> received;
    bool timed_out = false;  // the writers were still there at the deadline
};

// Reads reports until every writer is gone (execve or exit closes them), or up to a child's
// report that it waits at its gate, or until `limit` has passed: a child that took on its user
// may be stopped by that user before execve, and must not hold its starter.
Reports read_reports(int fd, std::chrono::milliseconds limit, bool stop_at_gate = false) {
    Reports reports;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int left_ms =
            protocol::wait_ms_until(deadline, std::chrono::steady_clock::now(), 60000);
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, left_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            reports.timed_out = true;
            return reports;
        }
        Report report{};
        const ssize_t got = ::read(fd, &report, sizeof report);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof report)) return reports;
        reports.received.push_back(report);
        if (stop_at_gate && report.kind == ReportKind::gated) return reports;
    }
}

[[noreturn]] void throw_timed_out() {
    throw std::system_error(ETIMEDOUT, std::generic_category(), "start report");
}

std::optional<Report> first_failure(const std::vector<Report>& reports) {
    for (const Report& report : reports) {
        if (report.kind == ReportKind::failed) return report;
    }
    return std::nullopt;
}

void reap(JobMember& member) noexcept {
    if (member.reaped_exit_code) return;
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(member.pidfd.get()), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    member.reaped_exit_code = result == 0 ? exit_code_of(info) : 128 + SIGKILL;
}

bool poll_exit(int pidfd, std::chrono::milliseconds timeout) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int left_ms =
            protocol::wait_ms_until(deadline, std::chrono::steady_clock::now(), 60000);
        pollfd readable{pidfd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, left_ms);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (left_ms == 0) return false;
    }
}

// A look at the member without reaping it.
ChildWait look_at(const JobMember& member) noexcept {
    if (member.reaped_exit_code) return {ChildWaitState::exited, 0, *member.reaped_exit_code};
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(member.pidfd.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        return {ChildWaitState::wait_failed, errno, 0};
    }
    if (info.si_pid == 0) return {ChildWaitState::running, 0, 0};
    return {ChildWaitState::exited, 0, exit_code_of(info)};
}

bool kill_member_group(const JobMember& member) noexcept {
    if (member.reaped_exit_code) return false;
    // The leader is not reaped yet, so its pid, which is the group's number, is still ours.
    const bool group = ::kill(-member.pid, SIGKILL) == 0;
    const bool leader = send_through_pidfd(member.pidfd.get(), SIGKILL) == 0;
    return group || leader;
}

}  // namespace

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
        close();
        member_ = std::move(other.member_);
    }
    return *this;
}

pid_t OwnedChild::pid() const { return member_ ? member_->pid : 0; }

ChildWait OwnedChild::wait_state() const noexcept {
    if (!member_) return {ChildWaitState::wait_failed, EBADF, 0};
    return look_at(*member_);
}

bool OwnedChild::kill_group() const noexcept { return member_ && kill_member_group(*member_); }

void OwnedChild::resume() {
    if (!member_ || !member_->gate) throw std::logic_error("The child is not waiting to start.");
    JobMember& member = *member_;
    const char go = gate_go;
    ssize_t written;
    do {
        written = ::send(member.gate.get(), &go, 1, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    const int write_error = errno;
    member.gate.reset();
    const Reports read = read_reports(member.reports.get(), member.report_limit);
    member.reports.reset();
    if (read.timed_out) {
        kill_member_group(member);
        reap(member);
        throw_timed_out();
    }
    const std::vector<Report>& reports = read.received;
    if (const auto failure = first_failure(reports)) {
        reap(member);
        throw std::system_error(failure->error, std::generic_category(),
                                step_text(failure->step_or_pid, member.executable, member.folder));
    }
    if (written != 1) {
        kill_member_group(member);
        reap(member);
        throw std::system_error(write_error, std::generic_category(), "start gate");
    }
}

bool OwnedChild::wait_exit(std::chrono::milliseconds timeout) const noexcept {
    if (!member_) return false;
    if (member_->reaped_exit_code) return true;
    return poll_exit(member_->pidfd.get(), timeout) &&
           look_at(*member_).state == ChildWaitState::exited;
}

void OwnedChild::close() noexcept {
    if (!member_) return;
    if (look_at(*member_).state == ChildWaitState::exited) reap(*member_);
    member_.reset();
}

OwnedChild ProcessJob::start(const ChildStart& start) {
    if (closed_) throw std::logic_error("The process job is closed.");
    forget_reaped();
    PreparedStart prepared(start);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) exec_child(prepared, ChildRole::owned, parent);
    prepared.report_write.reset();
    prepared.gate_read.reset();
    // Both sides set the group, so that it exists whichever runs first; after execve the
    // child's own call has already done it. A child that makes its own session must lead no
    // group yet when it calls setsid, so there only the child acts.
    if (!start.new_session) ::setpgid(pid, pid);

    auto member = std::make_shared<JobMember>();
    member->pid = pid;
    member->pidfd = UniqueFd(open_pidfd(pid));
    if (member->pidfd.get() < 0) {
        const int error = errno;
        // Not reaped yet, so the pid and the group are still this child's.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    const Reports read =
        read_reports(prepared.report_read.get(), start.report_limit, start.suspended);
    if (read.timed_out) {
        kill_member_group(*member);
        reap(*member);
        throw_timed_out();
    }
    const std::vector<Report>& reports = read.received;
    if (const auto failure = first_failure(reports)) {
        reap(*member);
        throw std::system_error(failure->error, std::generic_category(),
                                prepared.step_text(failure->step_or_pid));
    }
    if (start.suspended) {
        if (reports.empty() || reports.back().kind != ReportKind::gated) {
            reap(*member);
            throw std::system_error(ECHILD, std::generic_category(), "start gate");
        }
        member->gate = std::move(prepared.gate_write);
        member->reports = std::move(prepared.report_read);
        member->executable = start.executable;
        member->folder = prepared.folder;
        member->report_limit = start.report_limit;
    }
    members_.push_back(member);
    return OwnedChild(std::move(member));
}

void ProcessJob::forget_reaped() noexcept {
    for (auto& member : members_) {
        // Nobody else holds it: an ended child is reaped now instead of waiting for close.
        if (member.use_count() == 1 && look_at(*member).state == ChildWaitState::exited) {
            reap(*member);
        }
    }
    std::erase_if(members_,
                  [](const auto& member) { return member->reaped_exit_code.has_value(); });
}

void ProcessJob::close() noexcept {
    if (closed_) return;
    closed_ = true;
    for (auto& member : members_) kill_member_group(*member);
    // A child stuck in the kernel cannot hold the launcher forever; init reaps it later.
    for (auto& member : members_) {
        if (member->reaped_exit_code || poll_exit(member->pidfd.get(), close_wait)) reap(*member);
    }
    members_.clear();
}

std::size_t ProcessJob::live_children() const {
    return static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const auto& m) {
            return !m->reaped_exit_code && look_at(*m).state != ChildWaitState::exited;
        }));
}

bool rearm_death_signal() noexcept {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return ::getppid() == parent;
}

pid_t start_detached(const ChildStart& start) {
    if (start.suspended) throw std::logic_error("A detached start cannot be suspended.");
    PreparedStart prepared(start);
    const pid_t middle = ::fork();
    if (middle < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (middle == 0) {
        // The middle process only makes the session and hands the program to init.
        setsid();
        const pid_t program = fork();
        if (program < 0) child_fail(prepared.report_write.get(), ChildStep::fork, errno);
        if (program == 0) exec_child(prepared, ChildRole::detached, 0);
        write_report(prepared.report_write.get(), Report{ReportKind::started_pid, program, 0});
        ::_exit(0);
    }
    prepared.report_write.reset();
    const Reports read = read_reports(prepared.report_read.get(), start.report_limit);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    const std::vector<Report>& reports = read.received;
    if (read.timed_out) {
        // The program is init's child by now, held before execve: ended through a pidfd, so a
        // pid used again meanwhile is never signalled.
        for (const Report& report : reports) {
            if (report.kind != ReportKind::started_pid) continue;
            const UniqueFd program(open_pidfd(report.step_or_pid));
            if (program) send_through_pidfd(program.get(), SIGKILL);
        }
        throw_timed_out();
    }
    if (const auto failure = first_failure(reports)) {
        throw std::system_error(failure->error, std::generic_category(),
                                prepared.step_text(failure->step_or_pid));
    }
    for (const Report& report : reports) {
        if (report.kind == ReportKind::started_pid) return report.step_or_pid;
    }
    throw std::system_error(ECHILD, std::generic_category(), "fork");
}

}  // namespace brenmarlow::platform
