/*
 * Implements the client's shared log and its single stop. Each log line is built whole, with its
 * prefix and newline, and then written under one mutex, so lines from several threads stay intact.
 * The stop sets a flag once, wakes sleepers through the condition variable, and runs a copy of the
 * registered callbacks outside mutex_ but under running_mutex_. A Subscription's release takes
 * both mutexes in that same order before it erases its entry.
 */
#include "stream/client_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/fd_io.h"

namespace brenmarlow::client {
namespace {

constexpr std::string_view line_prefix = "[BrenmarlowClient] ";

// Logging never fails its caller: a line that cannot be written is dropped.
void write_all(int descriptor, std::string_view text) {
    (void)platform::write_fully(descriptor, std::as_bytes(std::span(text)));
}

std::string prefixed_line(std::string_view line) {
    std::string text;
    // Reserves room for the prefix, the line and the newline, so the text is built with one
    // allocation.
    text.reserve(line_prefix.size() + line.size() + 1);
    text += line_prefix;
    text += line;
    text += '\n';
    return text;
}

}  // namespace

void ClientLog::out(std::string_view line) { write_out(prefixed_line(line)); }

void ClientLog::err(std::string_view line) { write_err(prefixed_line(line)); }

void StandardClientLog::write_out(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_all(STDOUT_FILENO, text);
}

void StandardClientLog::write_err(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_all(STDERR_FILENO, text);
}

ClientStop::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

ClientStop::Subscription& ClientStop::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        entry_ = other.entry_;
    }
    return *this;
}

ClientStop::Subscription::~Subscription() { release(); }

void ClientStop::Subscription::release() {
    if (owner_ != nullptr) {
        // Waits for a stop that is running the callbacks, so none runs after its owner is gone.
        std::lock_guard running(owner_->running_mutex_);
        std::lock_guard lock(owner_->mutex_);
        owner_->callbacks_.erase(entry_);
        owner_ = nullptr;
    }
}

void ClientStop::request_stop() {
    std::lock_guard running(running_mutex_);
    std::list<Callback> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // Runs a copy of the list, so the callbacks run without mutex_ held; a callback that calls
        // stop_requested or on_stop then does not deadlock on mutex_.
        callbacks = callbacks_;
    }
    woken_.notify_all();
    for (const Callback& callback : callbacks) {
        callback();
    }
}

bool ClientStop::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool ClientStop::sleep_for_ms(std::int64_t delay_ms) {
    std::unique_lock lock(mutex_);
    // A negative delay becomes zero. The predicate returns true at once when the stop came
    // earlier, and it guards against spurious wakeups.
    return woken_.wait_for(lock, std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms),
                           [&] { return stopped_; });
}

ClientStop::Subscription ClientStop::on_stop(Callback callback) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            callbacks_.push_back(std::move(callback));
            return Subscription(this, std::prev(callbacks_.end()));
        }
    }
    // After the stop, the callback runs at once outside mutex_, and the returned empty
    // Subscription releases nothing.
    callback();
    return Subscription();
}

}  // namespace brenmarlow::client
