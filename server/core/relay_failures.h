#pragma once
// How a part of the relay answers a failure it cannot hand back to a caller (a clean-up that
// threw, a background thread that failed or could not be joined): the first failing component
// is recorded for run() to report, the relay stops, and the failure is logged. The relay owns
// one and hands it to the parts by reference.
//
// Threading: any relay thread, at any time. The recorded component and `running` are atomics;
// stopping takes only the listener's mutex, alone, and never waits for a thread.

#include <atomic>
#include <exception>
#include <memory>

#include "server/connection/background_thread.h"
#include "server/core/client_session.h"

namespace brenmarlow::server {

class RelayLog;
struct RelayLifecycle;

// Writes straight to stderr: for a failure that the log itself could not take.
void write_emergency_failure(const char* component, const char* text) noexcept;

class RelayFailures {
  public:
    RelayFailures(std::atomic<bool>& running, RelayLifecycle& lifecycle, RelayLog& log)
        : running_(running), lifecycle_(lifecycle), log_(log) {}
    RelayFailures(const RelayFailures&) = delete;
    RelayFailures& operator=(const RelayFailures&) = delete;

    // Records the component, clears `running`, ends the accept loop's wait and wakes the
    // reaper; logs nothing.
    void stop_relay(const char* component) noexcept;
    // The first component that stopped the relay, or null.
    const char* failed_component() const noexcept { return failed_component_.load(); }
    void stop_after_background_failure(const char* component, const SessionPtr& session,
                                       std::exception_ptr error) noexcept;
    void log_background_failure(const char* component, const SessionPtr& session,
                                std::exception_ptr error) noexcept;

    // Joins the record's thread, or detaches it when the join fails, and lets go of the record
    // (not of one whose thread could be neither). A failure is logged under `component`; a
    // thread asked to release itself is refused.
    ReleaseResult release_thread(std::unique_ptr<BackgroundThread>& record, const char* component,
                                 const SessionPtr& session);
    // A detached thread stops the relay (a record that could not be detached is abandoned);
    // a thread that asked to release itself aborts the process.
    void act_on_release_result(ReleaseResult result, const char* component,
                               std::unique_ptr<BackgroundThread>& record);

  private:
    // Keeps the first component only.
    void record_background_component(const char* component) noexcept;

    std::atomic<bool>& running_;
    std::atomic<const char*> failed_component_{nullptr};
    RelayLifecycle& lifecycle_;
    RelayLog& log_;
};

}  // namespace brenmarlow::server
