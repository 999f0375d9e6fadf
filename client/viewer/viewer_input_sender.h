#pragma once
// Local input reaches the host only while the host has granted it to this viewer session.
// The authorization fence stamps every event with the generation of its grant, and a revoke makes
// every event of an older generation worthless, also while it waits in the queue. The input
// sender is a bounded queue (mouse moves coalesced and dropped first) with its own send thread, so
// that the window thread never waits on the network.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brenmarlow::client {

using ViewerInputAuthorizationToken = std::uint64_t;

// Threading: writes hold mutex_; the state is read without it by stamp and accepts on the window
// and send threads.
class ViewerInputAuthorizationFence {
  public:
    // The generation of the grant; the same one when this session id is already authorized.
    // std::invalid_argument "Viewer input authorization requires a session id." for "".
    ViewerInputAuthorizationToken authorize(std::string_view viewer_session_id);
    // Revokes only when authorized for exactly this non-empty id.
    bool revoke_session(std::string_view viewer_session_id);
    void revoke();
    // 8 big-endian bytes of the generation followed by the event, while that generation is
    // authorized.
    std::optional<std::vector<std::uint8_t>> stamp(std::uint64_t generation,
                                                   std::span<const std::uint8_t> event) const;
    bool accepts(std::span<const std::uint8_t> payload) const;
    // The authorized generation, 0 when not authorized.
    std::uint64_t authorized_generation() const;
    std::uint64_t state() const { return state_.load(); }

  private:
    std::uint64_t next_generation_locked() const;

    mutable std::mutex mutex_;
    std::string session_id_;
    std::atomic<std::uint64_t> state_{0};  // generation * 2 + 1 while authorized
};

// The generation a stamped payload carries; 0 when it is 8 bytes or shorter.
std::uint64_t stamped_generation(std::span<const std::uint8_t> payload);

enum class InputEnqueueResult : std::uint32_t {
    queued = 0,
    coalesced = 1,
    evicted_movement = 2,
    dropped_movement = 3,
    rejected_full = 4,
    closed = 5,
};

enum class InputEntryKind : std::uint32_t {
    coalescable = 0,  // pointer moves
    critical = 1,     // every other event
};

// Threading: enqueue, close_for_drain, wait_finished, release_and_drain and abort are safe from
// any thread; the send thread ("viewer-input") calls `send` and, once, `on_failure` without the
// mutex. mutex_ guards every field. Destruction aborts and joins.
class ViewerInputSender {
  public:
    using SendFunction = std::function<void(const std::vector<std::uint8_t>&)>;
    using FailureFunction = std::function<void(const std::string&)>;

    ViewerInputSender(std::uint64_t capacity, SendFunction send, FailureFunction on_failure);
    ViewerInputSender(const ViewerInputSender&) = delete;
    ViewerInputSender& operator=(const ViewerInputSender&) = delete;
    ~ViewerInputSender();

    InputEnqueueResult enqueue(InputEntryKind kind, std::vector<std::uint8_t>&& payload);
    // No new events; queued mouse moves dropped; critical events still sent.
    void close_for_drain();
    bool wait_finished(std::int64_t timeout_ms);
    // True when every critical entry was sent within the time; otherwise on_timeout runs and the
    // sender is aborted.
    bool release_and_drain(std::int64_t timeout_ms, const std::function<void()>& on_timeout);
    // Stops at once; queued entries are discarded and no failure is reported.
    void abort();
    // std::system_error (resource deadlock) from the send thread itself.
    void join();

  private:
    struct Entry {
        InputEntryKind kind = InputEntryKind::critical;
        std::vector<std::uint8_t> payload;
    };

    void run();
    void record_failure(const std::string& text);

    std::uint64_t capacity_;
    SendFunction send_;
    FailureFunction on_failure_;
    std::mutex mutex_;
    std::condition_variable work_available_;
    std::condition_variable finished_signal_;
    std::deque<Entry> entries_;
    bool accepting_ = true;
    bool closing_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    bool failed_ = false;
    std::thread thread_;
};

// Text helpers of the host's consent prompt (texts are UTF-8 here): the text itself when it is
// valid UTF-8, else every byte of 0x80 or above becomes "?".
std::string widen_utf8_lossy(std::string_view text);
std::string quote_wide(std::string_view text);
std::string join_nul_separated(std::string_view a, std::string_view b);

}  // namespace brenmarlow::client
