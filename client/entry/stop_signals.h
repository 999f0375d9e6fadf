#pragma once
// SIGINT, SIGTERM and SIGHUP turned into the client's one stop request: a thread waits for
// them with sigwait and calls ClientStop::request_stop, which ends the running session (first
// stop wins) and cuts a back-off short; the run then ends with 0 through its normal end steps.
//
// Threading: construct on the main thread before any other thread starts, so that every
// thread inherits the blocked signals and only the waiting thread receives them. The
// destructor wakes and joins the waiting thread. Child processes inherit the blocked mask
// through exec: whoever starts one must unblock these signals in the child.

#include <atomic>
#include <thread>

#include "stream/client_runtime.h"

namespace brenmarlow::client {

class StopSignals {
  public:
    explicit StopSignals(ClientStop& stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    ClientStop& stop_;
    std::atomic<bool> ending_{false};
    std::thread waiter_;
};

}  // namespace brenmarlow::client
