/*
 * Blocks SIGINT, SIGQUIT, SIGTSTP and SIGHUP for the guard's lifetime, restores the saved mask
 * afterwards, and lets take_pending drain them without waiting.
 */
#include "agent_installer/orchestration/terminal_signals.h"

#include <pthread.h>

#include <ctime>

namespace brenmarlow::agent_installer {
namespace {

sigset_t terminal_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) sigaddset(&held, number);
    return held;
}

}  // namespace

TerminalSignalGuard::TerminalSignalGuard() {
    const sigset_t held = terminal_signals();
    // Cannot fail with a valid `how` and set.
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminalSignalGuard::~TerminalSignalGuard() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int TerminalSignalGuard::take_pending() const {
    const sigset_t held = terminal_signals();
    const timespec no_wait{};
    int ending = 0;
    // A zeroed timespec makes sigtimedwait return at once, with -1 when none is pending. SIGTSTP
    // and every signal after the first ending one are drained without being reported.
    for (int number = 0; (number = ::sigtimedwait(&held, nullptr, &no_wait)) > 0;) {
        if (ending == 0 && number != SIGTSTP) ending = number;
    }
    return ending;
}

}  // namespace brenmarlow::agent_installer
