/*
 * Starts the consent prompt as a child process, feeds it the formatted question through a pipe and
 * turns how it exits into grant or deny. While the child runs, prompt records it in open_ under
 * the calling thread's id, so close_thread_prompts on another thread can send it SIGTERM; the
 * entry is removed before prompt returns. Writing and waiting both go in slices of at most 50 ms
 * bounded by the deadline. A child still running at the deadline is stopped and reported as
 * ConsentPromptExpired, not as deny, while failures to start deny at once.
 */
#include "client/input/consent/consent_prompt_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/unique_fd.h"
#include "protocol/wait_time.h"

namespace brenmarlow::client {
namespace {

constexpr auto wait_slice = std::chrono::milliseconds(50);

// The result can be zero or negative once the deadline is reached; write_question stops at zero,
// while prompt still does one last check at zero.
std::chrono::milliseconds until(std::int64_t deadline_ns, std::int64_t now_ns) {
    return std::chrono::milliseconds(
        protocol::wait_ms_for(std::chrono::nanoseconds(deadline_ns - now_ns)));
}

// Writes the question while the child may still be starting; a child that leaves without reading
// only ends the write. SIGPIPE is held back on this thread and its pending instance taken away.
void write_question(int fd, std::string_view text, const platform::ChildProcess& child,
                    std::int64_t deadline_ns, const ConsentPromptProcess::Clock& clock) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    while (!text.empty()) {
        const auto left = until(deadline_ns, clock());
        if (left.count() <= 0) break;
        // A pidfd turns readable when its process ends, so a child that exits without reading ends
        // the write loop instead of the deadline doing so.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {child.pidfd(), POLLIN, 0}};
        const auto slice = std::min(left, wait_slice);
        if (::poll(waits, 2, static_cast<int>(slice.count())) < 0 && errno != EINTR) break;
        if (waits[1].revents & POLLIN) break;  // the child ended
        // A slice that ends without the pipe becoming writable goes round again, so the deadline
        // is checked before every further wait.
        if (!(waits[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        // The write end is non-blocking, so a full pipe gives EAGAIN instead of a hang, and a
        // partial write only drops the bytes already taken.
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // Takes any SIGPIPE raised by writing to a pipe whose reader has left, so it is not delivered
    // as soon as the old mask comes back.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

ConsentPromptProgram default_consent_prompt_program() {
    ConsentPromptProgram program;
    char path[4096];
    // readlink writes no terminator, so the returned length bounds the string; on failure the
    // executable stays empty.
    const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    program.executable = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
    program.arguments = {"--input-consent-prompt"};
    program.environment =
        platform::pick_environment({"DISPLAY", "XAUTHORITY", "HOME", "XDG_RUNTIME_DIR", "LANG"});
    return program;
}

ConsentPromptProcess::ConsentPromptProcess(ConsentPromptProgram program, Clock clock,
                                           std::chrono::milliseconds kill_grace)
    : program_(std::move(program)), clock_(std::move(clock)), kill_grace_(kill_grace) {}

InputConsentAction ConsentPromptProcess::prompt(const InputConsentRequest& request,
                                                std::int64_t deadline_ns) {
    const auto question = format_input_consent_prompt(
        request.host, request.viewer, request.request_id, request.viewer_session_id);
    int fds[2];
    // Both ends are close-on-exec, so the pipe is not inherited by other processes started from
    // this one through exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr,
                     "[BrenmarlowClient] input consent prompt failed to start: pipe2 "
                     "failed with errno %d\n",
                     errno);
        return InputConsentAction::deny;
    }
    platform::UniqueFd question_read(fds[0]);
    platform::UniqueFd question_write(fds[1]);
    ::fcntl(question_write.get(), F_SETFL, O_NONBLOCK);

    platform::ProcessLaunch launch;
    launch.executable = program_.executable;
    launch.arguments = program_.arguments;
    launch.environment = program_.environment;
    launch.stdin_fd = question_read.get();
    launch.stderr_fd = STDERR_FILENO;
    launch.kill_with_parent = true;  // a prompt must not outlive the host that asked
    std::optional<platform::ChildProcess> child;
    try {
        child.emplace(platform::ChildProcess::start(launch));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[BrenmarlowClient] input consent prompt failed to start: %s\n",
                     e.what());
        return InputConsentAction::deny;
    }
    // The parent drops its read end once the child has started, so once the child is gone the
    // writes fail instead of filling a pipe no one reads.
    question_read.reset();

    // The key is the same gettid value the coordinator's worker records and later passes to the
    // close callback.
    const auto thread_id = static_cast<std::int64_t>(::gettid());
    {
        std::lock_guard lock(mutex_);
        // The pointer is into the local optional; it is erased below before the child goes out of
        // scope.
        open_[thread_id] = &*child;
    }
    write_question(question_write.get(), question, *child, deadline_ns, clock_);
    // Closing the write end gives the child end-of-file after the question.
    question_write.reset();

    std::optional<platform::ProcessExit> ended;
    // With 120 ms left the waits are 50, 50 and 20 ms; when exactly 0 remains, one zero-length
    // wait still catches a child that has just ended, while a negative remainder stops without
    // waiting.
    for (;;) {
        const auto left = until(deadline_ns, clock_());
        if (left.count() < 0) break;
        ended = child->wait_for(std::min(left, wait_slice));
        if (ended) break;
        if (left.count() == 0) break;
    }
    // The child is stopped before its open_ entry is removed, so a close request during the stop
    // still finds it.
    if (!ended) child->stop(kill_grace_);
    {
        std::lock_guard lock(mutex_);
        open_.erase(thread_id);
    }
    // Thrown rather than returning deny, so the coordinator counts it as no answer.
    if (!ended) throw ConsentPromptExpired();
    return ended->success() ? InputConsentAction::grant : InputConsentAction::deny;
}

void ConsentPromptProcess::close_thread_prompts(std::int64_t thread_id) {
    if (thread_id == 0) return;
    std::lock_guard lock(mutex_);
    const auto open = open_.find(thread_id);
    // The pointer stays valid while it is in open_, since prompt erases it under the same mutex
    // before the child is destroyed.
    if (open != open_.end()) open->second->signal(SIGTERM);
}

}  // namespace brenmarlow::client
