#include "agent_installer/orchestration/terminal_signals.h"

#include <pthread.h>

namespace brenmarlow::agent_installer {

TerminalSignalGuard::TerminalSignalGuard() {
    sigset_t held;
    sigemptyset(&held);
    for (const int number : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) sigaddset(&held, number);
    // Cannot fail with a valid `how` and set.
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

TerminalSignalGuard::~TerminalSignalGuard() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace brenmarlow::agent_installer
