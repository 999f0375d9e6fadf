#pragma once
// UnavailableCore: the WebRTC core of a client built without WebRTC. All it does is tell its
// listeners, once, that WebRTC is not available. No code of the client creates one today (the
// webrtc backend is refused with the options); sessions hold an UnavailableCoreHolder that
// stays empty and must work that way.
//
// Threading: ReportUnavailable may be called from any thread (a session's receive thread);
// the callbacks run on the core's one reporter thread; Stop and JoinReporter run on the
// session thread at shutdown. The reporter's queue is shared with the reporter thread and
// guarded by its own mutex, so a detached reporter never touches a destroyed core.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenmarlow::client {

// What the state callback receives: the state text, the core's two stream texts in the order
// the core holds them, a detail text and a list (empty for the fallback event).
struct CoreStateEvent {
    std::string state;
    std::string first_text;
    std::string second_text;
    std::string detail;
    std::vector<std::string> items;
};

// A bounded task queue served by one thread.
class ReporterQueue {
  public:
    enum class PostResult : std::int32_t { queued = 0, stopped = 1, full = 2 };

    explicit ReporterQueue(std::size_t capacity) : capacity_(capacity) {}
    PostResult post(std::function<void()> task);
    // Discards queued tasks and wakes the serving thread; later posts answer `stopped`.
    void stop();
    // Runs tasks until stopped; then marks the queue ended.
    void serve();
    // True when serve() has returned within `limit_ms`.
    bool wait_ended(std::int64_t limit_ms);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> tasks_;  // guarded by mutex_
    std::size_t capacity_;
    bool stopped_ = false;  // guarded by mutex_
    bool ended_ = false;    // guarded by mutex_
};

class UnavailableCore {
  public:
    using ErrorCallback = std::function<void(const std::string& text)>;
    using StateCallback = std::function<void(const CoreStateEvent& event)>;

    UnavailableCore(std::string first_text, std::string second_text, ErrorCallback on_error,
                    StateCallback on_state);
    ~UnavailableCore();
    UnavailableCore(const UnavailableCore&) = delete;
    UnavailableCore& operator=(const UnavailableCore&) = delete;

    // Unless stopping, queues one report; a core reports at most once however often asked.
    // With `send_state` the state callback also gets the "webrtc-fallback" event.
    void ReportUnavailable(bool send_state);
    // The first call stops the reporter's queue; later calls do nothing more.
    void Stop();
    // True when the reporter thread ended within `limit_ms` (negative counts as 0) and was
    // joined; false when it was left to finish on its own (detached), also when called on the
    // reporter thread itself.
    bool JoinReporter(std::int64_t limit_ms);

  private:
    struct ReportState {
        std::atomic<bool> reported{false};
        std::string first_text;
        std::string second_text;
        ErrorCallback on_error;
        StateCallback on_state;
    };

    std::atomic<bool> stopping_{false};
    std::once_flag stop_once_;
    std::shared_ptr<ReportState> state_;
    std::shared_ptr<ReporterQueue> queue_;
    std::thread reporter_;
};

// What a session holds: one shared reference to a core, or none.
class UnavailableCoreHolder {
  public:
    UnavailableCoreHolder() = default;
    explicit UnavailableCoreHolder(std::shared_ptr<UnavailableCore> core)
        : core_(std::move(core)) {}

    bool empty() const { return core_ == nullptr; }
    void stop() {
        if (core_) {
            core_->Stop();
        }
    }
    // True when there is no core or its reporter became quiescent within 3500 ms.
    bool join() { return core_ == nullptr || core_->JoinReporter(join_limit_ms); }
    void release() { core_.reset(); }

    static constexpr std::int64_t join_limit_ms = 3500;

  private:
    std::shared_ptr<UnavailableCore> core_;
};

}  // namespace brenmarlow::client
