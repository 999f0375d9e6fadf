#pragma once
// How a client session ends: the first stop wins and its reason is the session's reason; the
// session's threads sleep in slices that notice the stop; the thread group runs its stop
// callbacks once and joins its threads in order.
//
// Threading: SessionStopState is shared by every thread of a session (atomics, and the reason
// under its mutex). SessionThreadGroup is driven by the session thread; stop_and_join refuses
// to run on one of its own threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream_log.h"

namespace brenmarlow::client {

struct SessionStopState {
    std::atomic<bool> running{true};
    std::atomic<bool> reconnect{false};
    std::mutex mutex;
    std::string reason;  // guarded by mutex
};

// Exchanges running with false; the first caller stores the reason, sets reconnect, logs the
// reason to standard error and gets true; every later call changes nothing and gets false.
bool request_session_stop(SessionStopState& state, StreamLog& log, const std::string& reason);
std::string read_session_stop_reason(SessionStopState& state);

// Sleeps up to duration_us in slices of at most 100 ms, returning as soon as running is false.
void interruptible_sleep_us(const std::atomic<bool>& running, std::int64_t duration_us);

// Names the calling thread for debuggers and ps (at most 15 characters are kept).
void name_current_thread(const char* name);

class SessionThreadGroup {
  public:
    explicit SessionThreadGroup(std::vector<std::function<void()>> stop_callbacks);
    ~SessionThreadGroup();
    SessionThreadGroup(const SessionThreadGroup&) = delete;
    SessionThreadGroup& operator=(const SessionThreadGroup&) = delete;

    // Takes over a started thread. When that fails, stops and joins everything and rethrows.
    void add_thread(std::thread thread);
    // Each callback once, in order; later calls do nothing.
    void run_stop_callbacks();
    // Stop callbacks, then joins every thread in the order added. Called from one of the
    // group's threads it throws std::system_error (resource_deadlock_would_occur).
    void stop_and_join();

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> stop_callbacks_;
    std::vector<std::thread> threads_;
    bool callbacks_run_ = false;
    bool joined_ = false;
};

}  // namespace brenmarlow::client
