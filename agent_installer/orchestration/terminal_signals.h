#pragma once
// A terminal's signals held back while an installation runs: Ctrl-C, Ctrl-\, Ctrl-Z and a closed
// terminal (SIGINT, SIGQUIT, SIGTSTP, SIGHUP) would otherwise end or stop the elevated installer
// half way through a transaction, leaving its recovery to whoever runs the next installation.
// They are blocked for the guard's lifetime, so they stay pending, and take effect once it ends,
// unless `take_pending` took them first. Guards nest: an inner one ends into the outer's mask.
// Children started meanwhile begin with an empty mask of their own.
//
// The mask is the calling thread's; the installer has one thread.

#include <signal.h>

namespace brenmarlow::agent_installer {

class TerminalSignalGuard {
  public:
    TerminalSignalGuard();
    ~TerminalSignalGuard();
    TerminalSignalGuard(const TerminalSignalGuard&) = delete;
    TerminalSignalGuard& operator=(const TerminalSignalGuard&) = delete;

    // Takes every held signal that is pending, so that none takes effect when the guard ends;
    // the first of them that would have ended the process (SIGTSTP only stops it), else 0.
    int take_pending() const;

  private:
    sigset_t previous_{};
};

}  // namespace brenmarlow::agent_installer
