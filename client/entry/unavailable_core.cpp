/*
 * Runs the unavailability report on a dedicated thread, served by a bounded ReporterQueue. The
 * core and its reporter share the queue and the report state through shared pointers, so queued
 * tasks and a detached thread keep them alive. Stop closes the queue; serve then returns and marks
 * the queue ended, and JoinReporter uses that mark to decide between joining and detaching.
 */
#include "client/entry/unavailable_core.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace brenmarlow::client {
namespace {

constexpr std::size_t reporter_queue_capacity = 16;
constexpr const char* unavailable_text =
    "WebRTC transport is not compiled into this Brenmarlow build.";

}  // namespace

ReporterQueue::PostResult ReporterQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        // Posts are refused after stop; once 16 tasks are waiting, a post is refused as full.
        if (stopped_) {
            return PostResult::stopped;
        }
        if (tasks_.size() >= capacity_) {
            return PostResult::full;
        }
        tasks_.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken server does not block on the lock at once.
    changed_.notify_all();
    return PostResult::queued;
}

void ReporterQueue::stop() {
    std::vector<std::function<void()>> discarded;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        discarded.swap(tasks_);
    }
    changed_.notify_all();
    // The discarded tasks (and what they keep alive) are released outside the lock.
}

void ReporterQueue::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Stop wins over waiting tasks: once stopped_ is set, serve leaves, because stop has
        // already taken the tasks away.
        changed_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        if (stopped_) {
            break;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        // The task runs without the lock, so post and stop are not held up. It is destroyed before
        // relocking, so its captures are also released outside the lock.
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    // Set under the lock, so that wait_ended sees it.
    ended_ = true;
    changed_.notify_all();
}

bool ReporterQueue::wait_ended(std::int64_t limit_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return ended_; });
}

UnavailableCore::UnavailableCore(std::string first_text, std::string second_text,
                                 ErrorCallback on_error, StateCallback on_state)
    : state_(std::make_shared<ReportState>()),
      queue_(std::make_shared<ReporterQueue>(reporter_queue_capacity)) {
    state_->first_text = std::move(first_text);
    state_->second_text = std::move(second_text);
    state_->on_error = std::move(on_error);
    state_->on_state = std::move(on_state);
    // The thread holds its own pointer to the queue, so serve can finish after the core is gone.
    reporter_ = std::thread([queue = queue_] {
        pthread_setname_np(pthread_self(), "webrtc-reporter");
        queue->serve();
    });
}

UnavailableCore::~UnavailableCore() {
    Stop();
    if (reporter_.joinable()) {
        // A thread cannot join itself, so a core destroyed on the reporter thread detaches it
        // instead.
        if (reporter_.get_id() == std::this_thread::get_id()) {
            reporter_.detach();
        } else {
            reporter_.join();
        }
    }
}

void UnavailableCore::ReportUnavailable(bool send_state) {
    if (stopping_.load()) {
        return;
    }
    // The result of post is not used: a full or stopped queue drops this request, and reported
    // stays false for a later request.
    queue_->post([state = state_, send_state] {
        // exchange lets only the first task that runs report; any later queued task returns at
        // once.
        if (state->reported.exchange(true)) {
            return;
        }
        // A listener's failure must not end the reporter.
        try {
            if (state->on_error) {
                state->on_error(unavailable_text);
            }
        } catch (...) {
        }
        try {
            if (send_state && state->on_state) {
                state->on_state(CoreStateEvent{
                    "webrtc-fallback", state->first_text, state->second_text, "", {}});
            }
        } catch (...) {
        }
    });
}

void UnavailableCore::Stop() {
    // Set before the queue stops, so ReportUnavailable posts nothing more from then on.
    stopping_.exchange(true);
    std::call_once(stop_once_, [&] { queue_->stop(); });
}

bool UnavailableCore::JoinReporter(std::int64_t limit_ms) {
    if (!reporter_.joinable()) {
        return true;
    }
    if (reporter_.get_id() == std::this_thread::get_id()) {
        reporter_.detach();
        return false;
    }
    // Example: JoinReporter(-5) waits 0 ms, so it joins only if serve has already ended.
    if (queue_->wait_ended(limit_ms < 0 ? 0 : limit_ms)) {
        reporter_.join();
        return true;
    }
    reporter_.detach();
    return false;
}

}  // namespace brenmarlow::client
