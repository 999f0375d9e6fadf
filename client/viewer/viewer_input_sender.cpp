/*
 * Grants and revokes input per viewer session through one atomic state word, stamps each event
 * with the generation of its grant, and sends stamped events from a bounded queue on a dedicated
 * thread. The state is even while no grant holds and generation * 2 + 1 while one does.
 * Authorizing a new session and every revoke move to a fresh generation, so stamp and accepts
 * reject payloads of any earlier grant. The sender's flags decide whether run drains, stops or
 * reports a failure, and release_and_drain combines close_for_drain with a bounded wait.
 */
#include "client/viewer/viewer_input_sender.h"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "protocol/json/strict_json.h"

namespace brenmarlow::client {

namespace {

// Width of the big-endian generation that stamp writes and stamped_generation reads back.
constexpr std::size_t generation_prefix_bytes = 8;

}  // namespace

std::uint64_t ViewerInputAuthorizationFence::next_generation_locked() const {
    const std::uint64_t state = state_.load();
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // Starts over at 1 from states 0 and 1 and from the top of the range, so generation * 2 + 1
    // can never overflow.
    if (state <= 1 || state >= largest - 1) {
        return 1;
    }
    // Gives the generation after the current one, whether it is granted or revoked: state 7
    // (generation 3 granted) and state 6 both give 4.
    return state / 2 + 1;
}

ViewerInputAuthorizationToken ViewerInputAuthorizationFence::authorize(
    std::string_view viewer_session_id) {
    if (viewer_session_id.empty()) {
        throw std::invalid_argument("Viewer input authorization requires a session id.");
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t state = state_.load();
    // Re-authorizing the session that already holds the grant keeps its generation, so events it
    // has stamped stay valid. Any other id takes over with a new generation.
    if (state % 2 == 1 && session_id_ == viewer_session_id) {
        return state / 2;
    }
    const std::uint64_t generation = next_generation_locked();
    session_id_ = std::string(viewer_session_id);
    state_.store(generation * 2 + 1);
    return generation;
}

bool ViewerInputAuthorizationFence::revoke_session(std::string_view viewer_session_id) {
    std::lock_guard lock(mutex_);
    if (state_.load() % 2 == 0 || viewer_session_id.empty() || session_id_ != viewer_session_id) {
        return false;
    }
    // Moving to an even state of a fresh generation invalidates events already stamped and queued
    // under the old one.
    state_.store(next_generation_locked() * 2);
    session_id_.clear();
    return true;
}

void ViewerInputAuthorizationFence::revoke() {
    std::lock_guard lock(mutex_);
    // Unlike revoke_session, this always advances the generation, even when nothing was granted.
    state_.store(next_generation_locked() * 2);
    session_id_.clear();
}

std::optional<std::vector<std::uint8_t>> ViewerInputAuthorizationFence::stamp(
    std::uint64_t generation, std::span<const std::uint8_t> event) const {
    // Generation 0 never matches a grant, because a granted state is at least 3.
    if (generation == 0 || event.empty() || state_.load() != generation * 2 + 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(generation_prefix_bytes + event.size());
    for (int shift = 56; shift >= 0; shift -= 8) {
        payload.push_back(static_cast<std::uint8_t>(generation >> shift));
    }
    payload.insert(payload.end(), event.begin(), event.end());
    // A revoke while the payload was built makes it worthless.
    if (state_.load() != generation * 2 + 1) {
        return std::nullopt;
    }
    return payload;
}

std::uint64_t stamped_generation(std::span<const std::uint8_t> payload) {
    // A payload of 8 bytes or fewer carries no event, so it counts as unstamped.
    if (payload.size() <= generation_prefix_bytes) {
        return 0;
    }
    std::uint64_t generation = 0;
    for (std::size_t index = 0; index < generation_prefix_bytes; ++index) {
        generation = (generation << 8) | payload[index];
    }
    return generation;
}

bool ViewerInputAuthorizationFence::accepts(std::span<const std::uint8_t> payload) const {
    const std::uint64_t generation = stamped_generation(payload);
    return generation != 0 && state_.load() == generation * 2 + 1;
}

std::uint64_t ViewerInputAuthorizationFence::authorized_generation() const {
    const std::uint64_t state = state_.load();
    return state % 2 == 1 ? state / 2 : 0;
}

ViewerInputSender::ViewerInputSender(std::uint64_t capacity, SendFunction send,
                                     FailureFunction on_failure)
    : capacity_(capacity), send_(std::move(send)), on_failure_(std::move(on_failure)) {
    // Both checks run before the thread starts, so a throwing constructor leaves no running thread
    // behind.
    if (capacity_ == 0) {
        throw std::invalid_argument("Viewer input queue capacity must be positive.");
    }
    if (!send_) {
        throw std::invalid_argument("Viewer input send function is required.");
    }
    // The thread is started last, once every member it reads is initialized.
    thread_ = std::thread([this] { run(); });
}

ViewerInputSender::~ViewerInputSender() {
    // Aborts instead of draining, so queued events are discarded before the join.
    abort();
    if (thread_.joinable()) {
        thread_.join();
    }
}

InputEnqueueResult ViewerInputSender::enqueue(InputEntryKind kind,
                                              std::vector<std::uint8_t>&& payload) {
    InputEnqueueResult result = InputEnqueueResult::queued;
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) {
            return InputEnqueueResult::closed;
        }
        // Only the newest pointer move is kept when the last queued entry is also a move. The
        // thread was already woken for that entry, so no notify is needed.
        if (kind == InputEntryKind::coalescable && !entries_.empty() &&
            entries_.back().kind == InputEntryKind::coalescable) {
            entries_.back().payload = std::move(payload);
            return InputEnqueueResult::coalesced;
        }
        if (entries_.size() >= capacity_) {
            // A full queue drops a new move, but it makes room for a critical event by evicting
            // the oldest queued move. When only critical entries are queued, it rejects.
            if (kind == InputEntryKind::coalescable) {
                return InputEnqueueResult::dropped_movement;
            }
            auto movement = entries_.begin();
            while (movement != entries_.end() && movement->kind != InputEntryKind::coalescable) {
                ++movement;
            }
            if (movement == entries_.end()) {
                return InputEnqueueResult::rejected_full;
            }
            entries_.erase(movement);
            result = InputEnqueueResult::evicted_movement;
        }
        entries_.push_back(Entry{kind, std::move(payload)});
    }
    // The notify comes after the lock is released, so the woken send thread does not block on the
    // mutex.
    work_available_.notify_one();
    return result;
}

void ViewerInputSender::run() {
    pthread_setname_np(pthread_self(), "viewer-input");
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            work_available_.wait(lock,
                                 [this] { return aborted_ || closing_ || !entries_.empty(); });
            // Closing still drains every remaining entry; only an abort stops with entries left.
            if (aborted_ || (closing_ && entries_.empty())) {
                break;
            }
            entry = std::move(entries_.front());
            entries_.pop_front();
        }
        try {
            // Sending runs without the mutex, so enqueue is never held up by the network. The
            // first exception stops the thread for good.
            send_(entry.payload);
        } catch (const std::exception& exception) {
            record_failure(exception.what());
            break;
        } catch (...) {
            record_failure("unknown viewer input send failure");
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_signal_.notify_all();
}

void ViewerInputSender::record_failure(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        failed_ = true;
        // failed_ is set even after an abort, but the queue reset and on_failure happen only when
        // the failure is the first stop. An abort already requested silences the report.
        if (aborted_) {
            return;
        }
        accepting_ = false;
        aborted_ = true;
        entries_.clear();
    }
    work_available_.notify_all();
    if (on_failure_) {
        // on_failure runs on the send thread without the mutex, so calling join from it throws.
        on_failure_(text);
    }
}

void ViewerInputSender::abort() {
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        aborted_ = true;
        entries_.clear();
    }
    work_available_.notify_all();
}

void ViewerInputSender::close_for_drain() {
    {
        std::lock_guard lock(mutex_);
        // An abort stays in force; closing must not turn it back into a drain.
        if (aborted_) {
            return;
        }
        accepting_ = false;
        closing_ = true;
        std::erase_if(entries_,
                      [](const Entry& entry) { return entry.kind == InputEntryKind::coalescable; });
    }
    work_available_.notify_all();
}

bool ViewerInputSender::wait_finished(std::int64_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
    std::unique_lock lock(mutex_);
    return finished_signal_.wait_until(lock, deadline, [this] { return finished_; });
}

bool ViewerInputSender::release_and_drain(std::int64_t timeout_ms,
                                          const std::function<void()>& on_timeout) {
    close_for_drain();
    if (wait_finished(timeout_ms)) {
        std::lock_guard lock(mutex_);
        // Finishing counts as success only when it came from the drain, with no abort, no send
        // failure and nothing left in the queue.
        return finished_ && closing_ && !aborted_ && !failed_ && entries_.empty();
    }
    if (on_timeout) {
        on_timeout();
    }
    // The send thread may still be inside send; the abort only keeps it from taking more entries.
    abort();
    return false;
}

void ViewerInputSender::join() {
    // A thread joining itself would deadlock, as from inside send or on_failure.
    if (std::this_thread::get_id() == thread_.get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string widen_utf8_lossy(std::string_view text) {
    if (strict_json::is_strict_utf8(text)) {
        return std::string(text);
    }
    // Bytes are replaced in place, so the result keeps its length and every ASCII byte keeps its
    // position.
    std::string result(text);
    for (char& byte : result) {
        if (static_cast<unsigned char>(byte) >= 0x80) {
            byte = '?';
        }
    }
    return result;
}

std::string quote_wide(std::string_view text) { return "'" + widen_utf8_lossy(text) + "'"; }

std::string join_nul_separated(std::string_view a, std::string_view b) {
    std::string result(a);
    // push_back keeps the NUL inside the string, whereas a string literal holding it would end at
    // the NUL.
    result.push_back('\0');
    result.append(b);
    return result;
}

}  // namespace brenmarlow::client
