/*
 * Runs every injection and release on one worker thread and tracks which viewers hold which keys
 * and buttons, so shared input goes down once and comes up once. A caller hands a Request on its
 * own stack to serve, which queues a pointer to it and blocks until the worker marks it served.
 * The worker alone owns PressedInputState and calls the backend. A key or button is sent down when
 * the first viewer presses it and up only when its last holder lets go. The destructor releases
 * everything, stops the queue and joins the worker.
 */
#include "client/input/injection/remote_input_dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brenmarlow::client {

// One key or button that is down, with the viewers holding it in the order they joined.
struct HeldInput {
    // The latest down event for this key or button. Releases replay it with the up type.
    ViewerInputEvent event;
    std::vector<std::string> holders;

    bool held_by(const std::string& viewer) const {
        return std::find(holders.begin(), holders.end(), viewer) != holders.end();
    }
    void remove_holder(const std::string& viewer) {
        // Callers check held_by first, because the viewer must be in the list.
        holders.erase(std::find(holders.begin(), holders.end(), viewer));
    }
};

// The worker's bookkeeping; lives on the worker thread.
class RemoteInputDispatcher::PressedInputState {
  public:
    explicit PressedInputState(InputInjectionBackend& backend) : backend_(backend) {}
    PressedInputState(const PressedInputState&) = delete;
    PressedInputState& operator=(const PressedInputState&) = delete;
    // Lets go once more of whatever is still held.
    ~PressedInputState() {
        std::lock_guard lock(mutex_);
        // This runs after run_worker's own release_all, so it only retries records that failed to
        // release then.
        release_locked(nullptr);
    }

    InputInjectionResult apply(const std::string& viewer, const ViewerInputEvent& event);
    InputReleaseResult release_viewer(const std::string& viewer);
    InputReleaseResult release_all() {
        std::lock_guard lock(mutex_);
        return release_locked(nullptr);
    }

  private:
    InputInjectionResult inject_key(const ViewerInputEvent& event);
    InputInjectionResult inject_pointer(const ViewerInputEvent& event);
    // Turns a button event into a plain move, so the pointer follows without a second press or an
    // early release.
    InputInjectionResult move_only(const ViewerInputEvent& event) {
        auto moved = event;
        moved.type = ViewerInputEventType::move;
        return inject_pointer(moved);
    }
    bool release_key(const HeldInput& record);
    bool release_button(const HeldInput& record);
    InputReleaseResult release_locked(const std::string* viewer);

    // A key matches only when vk, scan and extended all agree. The same physical key reported with
    // another vk becomes a separate record.
    std::vector<HeldInput>::iterator find_key(const ViewerInputEvent& event) {
        return std::find_if(keys_.begin(), keys_.end(), [&](const HeldInput& held) {
            return held.event.vk == event.vk && held.event.scan == event.scan &&
                   held.event.extended == event.extended;
        });
    }
    std::vector<HeldInput>::iterator find_button(RemoteMouseButton button) {
        return std::find_if(buttons_.begin(), buttons_.end(),
                            [&](const HeldInput& held) { return held.event.button == button; });
    }

    InputInjectionBackend& backend_;
    std::mutex mutex_;
    std::vector<HeldInput> keys_;     // in the order first pressed; guarded by mutex_
    std::vector<HeldInput> buttons_;  // likewise
};

InputInjectionResult RemoteInputDispatcher::PressedInputState::inject_key(
    const ViewerInputEvent& event) {
    std::uint32_t error = 0;
    const bool ok = backend_.inject_keyboard(plan_keyboard_injection(event), error);
    return {ok, "keyboard", ok ? 0 : error};
}

InputInjectionResult RemoteInputDispatcher::PressedInputState::inject_pointer(
    const ViewerInputEvent& event) {
    const auto plan = plan_mouse_injection(event);
    std::uint32_t error = 0;
    if (plan.move && !backend_.move_cursor(plan.x, plan.y, error)) {
        return {false, "cursor", error};
    }
    if (plan.flags == 0) return {true, "cursor", 0};
    const bool ok = backend_.inject_mouse({plan.flags, plan.data}, error);
    return {ok, "mouse", ok ? 0 : error};
}

InputInjectionResult RemoteInputDispatcher::PressedInputState::apply(
    const std::string& viewer, const ViewerInputEvent& event) {
    std::lock_guard lock(mutex_);
    // An empty identity cannot be tracked as a holder, so events from it are refused before
    // anything is sent.
    if (viewer.empty()) return {false, "viewer_identity", 0};
    switch (event.type) {
        case ViewerInputEventType::move:
        case ViewerInputEventType::wheel:
        case ViewerInputEventType::horizontal_wheel:
            // Moves and wheel turns have no held state and are sent for any viewer.
            return inject_pointer(event);

        case ViewerInputEventType::button_down: {
            const auto record = find_button(event.button);
            if (record == buttons_.end()) {
                auto result = inject_pointer(event);
                // The record is kept only after the backend accepted the press, so a failed press
                // leaves nothing to release later.
                if (result.applied) buttons_.push_back({event, {viewer}});
                return result;
            }
            const bool own = record->held_by(viewer);
            // Pressing a button others hold again would press it twice: only move to it.
            auto result = own ? inject_pointer(event) : move_only(event);
            if (result.applied) {
                // The record keeps the newest press, and its position is the one a later release
                // replays.
                record->event = event;
                if (!own) record->holders.push_back(viewer);
            }
            return result;
        }
        case ViewerInputEventType::button_up: {
            const auto record = find_button(event.button);
            // A release from a viewer that does not hold the button is refused without sending
            // anything.
            if (record == buttons_.end() || !record->held_by(viewer)) {
                return {false, "mouse_state", 0};
            }
            // Only the last holder sends the real release. With other holders left, the pointer
            // just moves and the button stays down.
            if (record->holders.size() == 1) {
                auto result = inject_pointer(event);
                if (result.applied) buttons_.erase(record);
                return result;
            }
            auto result = move_only(event);
            if (result.applied) record->remove_holder(viewer);
            return result;
        }
        case ViewerInputEventType::key_down: {
            const auto record = find_key(event);
            if (record == keys_.end()) {
                auto result = inject_key(event);
                if (result.applied) keys_.push_back({event, {viewer}});
                return result;
            }
            if (record->held_by(viewer)) {
                auto result = inject_key(event);  // an auto-repeat
                if (result.applied) record->event = event;
                return result;
            }
            // Another viewer pressing a key that is already down joins as a holder, and no second
            // press is sent.
            record->holders.push_back(viewer);
            record->event = event;
            return {true, "keyboard-shared", 0};
        }
        case ViewerInputEventType::key_up: {
            const auto record = find_key(event);
            if (record == keys_.end() || !record->held_by(viewer)) {
                return {false, "keyboard_state", 0};
            }
            if (record->holders.size() == 1) {
                auto result = inject_key(event);
                if (result.applied) keys_.erase(record);
                return result;
            }
            // The key stays down for its other holders.
            record->remove_holder(viewer);
            return {true, "keyboard-shared", 0};
        }
    }
    // Reached only for a type value outside the listed cases.
    return {false, "unknown", 0};
}

bool RemoteInputDispatcher::PressedInputState::release_key(const HeldInput& record) {
    auto up = record.event;
    up.type = ViewerInputEventType::key_up;
    return inject_key(up).applied;
}

bool RemoteInputDispatcher::PressedInputState::release_button(const HeldInput& record) {
    auto up = record.event;
    up.type = ViewerInputEventType::button_up;
    const auto plan = plan_mouse_injection(up);
    // Sends no move, so the release acts at the current pointer position. A record whose button
    // gives no flags counts as failed.
    if (plan.flags == 0) return false;
    std::uint32_t error = 0;
    return backend_.inject_mouse({plan.flags, plan.data}, error);
}

InputReleaseResult RemoteInputDispatcher::PressedInputState::release_viewer(
    const std::string& viewer) {
    std::lock_guard lock(mutex_);
    if (viewer.empty()) return {};
    return release_locked(&viewer);
}

// Newest first, keys before buttons. With a viewer: only its records, and a record others hold
// too only loses that viewer; without one: every record, whoever holds it.
InputReleaseResult RemoteInputDispatcher::PressedInputState::release_locked(
    const std::string* viewer) {
    InputReleaseResult result;
    const auto visit = [&](std::vector<HeldInput>& records,
                           bool (PressedInputState::*release)(const HeldInput&)) {
        // Walks backward, newest first, so that erasing at index never shifts a record not yet
        // visited.
        for (auto index = records.size(); index-- > 0;) {
            auto& record = records[index];
            if (viewer && !record.held_by(*viewer)) continue;
            ++result.held;
            // A shared record only loses this viewer and counts as released without sending
            // anything. For example, if viewer A holds key K alone and shares the left button with
            // B, releasing A sends K up, keeps the button down and returns held 2, released 2.
            if (viewer && record.holders.size() > 1) {
                record.remove_holder(*viewer);
                ++result.released;
            } else if ((this->*release)(record)) {
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
                ++result.released;
            } else {
                // A failed release keeps the record, so a later release can try again.
                ++result.failed;
            }
        }
    };
    visit(keys_, &PressedInputState::release_key);
    visit(buttons_, &PressedInputState::release_button);
    return result;
}

std::unique_ptr<RemoteInputDispatcher> RemoteInputDispatcher::start(InputDesktopBinder binder) {
    return start(make_xtest_input_injection_backend(std::move(binder)));
}

std::unique_ptr<RemoteInputDispatcher> RemoteInputDispatcher::start(
    std::unique_ptr<InputInjectionBackend> backend) {
    std::unique_ptr<RemoteInputDispatcher> dispatcher(
        new RemoteInputDispatcher(std::move(backend)));
    // The worker uses the raw pointer. The destructor joins it before the dispatcher goes away.
    dispatcher->worker_ = std::thread([raw = dispatcher.get()] { raw->run_worker(); });
    return dispatcher;
}

RemoteInputDispatcher::RemoteInputDispatcher(std::unique_ptr<InputInjectionBackend> backend)
    : backend_(std::move(backend)) {}

RemoteInputDispatcher::~RemoteInputDispatcher() {
    // A dispatcher whose worker never started has nothing to stop.
    if (!worker_.joinable()) return;
    // Runs before stopping_ is set, because serve throws once it is set and this release goes
    // through the queue.
    release_all();
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    // The worker leaves only when the queue is empty, so requests already queued are still served
    // before the join.
    worker_.join();
}

void RemoteInputDispatcher::serve(Request& request) {
    std::unique_lock lock(queue_mutex_);
    // Once stopping, inject lets this exception through to its caller, and release turns it into
    // an empty result.
    if (stopping_) throw std::runtime_error("The remote input dispatcher is stopping.");
    queue_.push_back(&request);
    queue_changed_.notify_one();
    // The Request lives on the caller's stack. Waiting until served keeps the worker from ever
    // touching a request that has been destroyed.
    request_served_.wait(lock, [&] { return request.served; });
}

InputInjectionResult RemoteInputDispatcher::inject(std::string viewer_identity,
                                                   const ViewerInputEvent& event) {
    Request request;
    request.kind = RequestKind::inject;
    request.viewer_identity = std::move(viewer_identity);
    request.event = event;
    serve(request);
    // Exceptions raised on the worker reach inject's caller. release reports an empty result
    // instead.
    if (request.failure) std::rethrow_exception(request.failure);
    return request.injected;
}

InputReleaseResult RemoteInputDispatcher::release(RequestKind kind,
                                                  const std::string& viewer_identity) {
    try {
        Request request;
        request.kind = kind;
        request.viewer_identity = viewer_identity;
        serve(request);
        if (request.failure) return {};
        return request.released;
    } catch (...) {
        return {};
    }
}

InputReleaseResult RemoteInputDispatcher::release_viewer(const std::string& viewer_identity) {
    return release(RequestKind::release_viewer, viewer_identity);
}

InputReleaseResult RemoteInputDispatcher::release_all() {
    return release(RequestKind::release_all, {});
}

void RemoteInputDispatcher::run_worker() {
    // Linux limits thread names to 15 characters, and this one fits.
    pthread_setname_np(pthread_self(), "host-input");
    // The state is built on the worker thread and used only there.
    PressedInputState state(*backend_);
    for (;;) {
        Request* request = nullptr;
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            // The loop ends only when stopping and the queue is empty, so queued requests are
            // never dropped.
            if (queue_.empty()) break;  // stopping, and nothing left to serve
            request = queue_.front();
            queue_.pop_front();
        }
        try {
            switch (request->kind) {
                case RequestKind::inject:
                    request->injected = state.apply(request->viewer_identity, request->event);
                    break;
                case RequestKind::release_viewer:
                    request->released = state.release_viewer(request->viewer_identity);
                    break;
                case RequestKind::release_all:
                    request->released = state.release_all();
                    break;
            }
        } catch (...) {
            // The exception is stored in the request and rethrown on the caller's thread.
            request->failure = std::current_exception();
        }
        {
            std::lock_guard lock(queue_mutex_);
            request->served = true;  // from here on the request is its caller's alone
        }
        // notify_all because several callers may wait on the same condition variable, each for its
        // own flag.
        request_served_.notify_all();
    }
    // Releases, newest first, whatever is still held after the last request.
    state.release_all();
    // The state's destructor releases once more whatever is still held.
}

}  // namespace brenmarlow::client
