/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the constructing thread. One named waiter thread takes
 * these signals with sigwait and turns each one into a stop request, until the destructor wakes it
 * with its own SIGHUP.
 */
#include "client/entry/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace brenmarlow::client {
namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

StopSignals::StopSignals(ClientStop& stop) : stop_(stop) {
    const sigset_t set = stop_signal_set();
    // Only the calling thread's mask changes here; threads created later inherit it. A failure
    // throws before the waiter thread exists.
    const int blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (blocked != 0) {
        throw std::system_error(blocked, std::generic_category(), "pthread_sigmask");
    }
    waiter_ = std::thread([this, set] {
        pthread_setname_np(pthread_self(), "client-signals");
        for (;;) {
            int received = 0;
            // A failed wait is simply retried.
            if (sigwait(&set, &received) != 0) {
                continue;
            }
            // Checked after the wait, so the destructor's SIGHUP ends the thread instead of
            // requesting a stop.
            if (ending_.load()) {
                return;
            }
            stop_.request_stop();
        }
    });
}

StopSignals::~StopSignals() {
    ending_.store(true);
    // The waiter takes this blocked signal from its own pending set and sees ending_.
    pthread_kill(waiter_.native_handle(), SIGHUP);
    waiter_.join();
}

}  // namespace brenmarlow::client
