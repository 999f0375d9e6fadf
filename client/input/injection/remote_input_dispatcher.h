#pragma once
// RemoteInputDispatcher: applies every viewer's input events in arrival order on one worker
// thread, books which viewer holds which key and button down (several viewers may share one
// without releasing it under each other), and lets go of what a viewer still holds when it loses
// control or when the dispatcher stops.
//
// Threading: `inject`, `release_viewer` and `release_all` may be called from any thread; each
// queues a request and blocks until the worker ("host-input") has served it, strictly in queue
// order. `queue_mutex_` guards the queue and the stopping flag and is never held while injecting;
// the pressed-input state has its own lock, held around each request's handling. The backend is
// used only by the worker. The destructor (the owner's thread) releases everything, stops the
// worker and joins it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/input/injection/input_injection.h"
#include "client/input/injection/input_injection_result.h"
#include "input/viewer_input_event.h"

namespace brenmarlow::client {

class RemoteInputDispatcher {
  public:
    // With the XTest backend on the session's display ($DISPLAY, or the binder's display).
    static std::unique_ptr<RemoteInputDispatcher> start(InputDesktopBinder binder = {});
    // With the given backend (the tests' fake). A thread that cannot start is a
    // std::system_error.
    static std::unique_ptr<RemoteInputDispatcher> start(
        std::unique_ptr<InputInjectionBackend> backend);

    RemoteInputDispatcher(const RemoteInputDispatcher&) = delete;
    RemoteInputDispatcher& operator=(const RemoteInputDispatcher&) = delete;
    ~RemoteInputDispatcher();

    // `event` carries desktop coordinates. Throws std::runtime_error "The remote input dispatcher
    // is stopping." once the stop began, and rethrows what the worker's handling threw.
    InputInjectionResult inject(std::string viewer_identity, const ViewerInputEvent& event);
    // Never throw: a failure or a stopping dispatcher gives all counts 0.
    InputReleaseResult release_viewer(const std::string& viewer_identity);
    InputReleaseResult release_all();

    class PressedInputState;

  private:
    enum class RequestKind : std::int32_t { inject = 0, release_viewer = 1, release_all = 2 };
    // Owned by the caller, who waits until the worker marks it served; the worker touches it
    // only before that, and everything it leaves in it (the exception too) is then the caller's.
    struct Request {
        RequestKind kind = RequestKind::inject;
        std::string viewer_identity;
        ViewerInputEvent event;
        InputInjectionResult injected;
        InputReleaseResult released;
        std::exception_ptr failure;
        bool served = false;  // guarded by queue_mutex_
    };

    explicit RemoteInputDispatcher(std::unique_ptr<InputInjectionBackend> backend);
    // Queues the request and waits until it is served; throws when the dispatcher is stopping.
    void serve(Request& request);
    InputReleaseResult release(RequestKind kind, const std::string& viewer_identity);
    void run_worker();

    std::unique_ptr<InputInjectionBackend> backend_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::condition_variable request_served_;
    std::deque<Request*> queue_;  // guarded by queue_mutex_
    bool stopping_ = false;       // guarded by queue_mutex_
    std::thread worker_;
};

}  // namespace brenmarlow::client
