#pragma once
// InputConsentCoordinator: puts each viewer's request for keyboard and mouse control to the person
// at the host, one prompt at a time, and hands each answer that still stands to the decision
// callback. It knows no windows and no sockets: prompt, decision, clock and closing an open prompt
// are callbacks.
//
// Threading: the constructor starts the worker ("host-consent"), which calls the prompt and the
// decision callbacks. `submit` and `cancel` (receive loop), `stop` and `join` (session end) may be
// called from any thread. `mutex_` guards every field below it; the clock callback runs with it
// held, the prompt, decision and close callbacks always without it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brenmarlow::client {

struct InputConsentRequest {
    std::string host;
    std::string viewer;
    std::string request_id;
    std::string viewer_session_id;
    std::uint64_t session_id = 0;
};

enum class InputConsentAction : std::int32_t { grant = 0, deny = 1 };

class InputConsentCoordinator {
  public:
    // Blocks until the prompt is answered or closed. `deadline_ns` (clock time) is when an answer
    // stops counting, so the prompt can close itself then; throwing counts as no answer.
    using PromptCallback =
        std::function<InputConsentAction(const InputConsentRequest&, std::int64_t deadline_ns)>;
    using DecisionCallback = std::function<void(const InputConsentRequest&, InputConsentAction)>;
    using ClockCallback = std::function<std::int64_t()>;  // monotonic nanoseconds
    // Closes every prompt the given thread (a Linux thread id) has open; 0 names none.
    using CloseCallback = std::function<void(std::int64_t thread_id)>;

    // Throws std::invalid_argument "Invalid input consent coordinator configuration." for a
    // session id of 0, a time-out not above 0 or an empty prompt, decision or clock callback.
    InputConsentCoordinator(std::uint64_t session_id, std::int64_t prompt_timeout_ms,
                            PromptCallback prompt, DecisionCallback decision, ClockCallback clock,
                            CloseCallback close = {});
    InputConsentCoordinator(const InputConsentCoordinator&) = delete;
    InputConsentCoordinator& operator=(const InputConsentCoordinator&) = delete;
    ~InputConsentCoordinator();

    // True when queued; false when discarded (another session, an empty text, or stopped).
    bool submit(const InputConsentRequest& request);
    // Withdraws the live request of that viewer session; an open prompt for it is closed.
    void cancel(const std::string& viewer, const std::string& viewer_session_id);
    void stop();
    void join();

  private:
    struct Entry {
        InputConsentRequest request;
        std::int64_t deadline_ns = 0;
        std::uint64_t sequence = 0;
        std::string key;
    };

    void run_worker();

    const std::uint64_t session_id_;
    const std::int64_t prompt_timeout_ms_;
    const PromptCallback prompt_;
    const DecisionCallback decision_;
    const ClockCallback clock_;
    const CloseCallback close_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> pending_queue_;
    std::map<std::string, std::uint64_t> pending_keys_;  // key -> newest sequence under it
    std::string current_key_;
    std::uint64_t current_sequence_ = 0;  // 0: no prompt open
    std::uint64_t next_sequence_ = 1;
    bool stopped_ = false;
    bool worker_finished_ = false;
    std::int64_t worker_thread_id_ = 0;
    std::thread worker_;  // started last, joined by `join`
};

// The session's clock callback: the steady clock in nanoseconds.
std::int64_t steady_clock_ns();

// The question put to the host's user, as UTF-8. Peer texts are quoted; bytes that are not UTF-8,
// control characters and the characters that reorder or break lines show as "?", so a peer
// cannot forge lines of the question.
std::string format_input_consent_prompt(std::string_view host, std::string_view viewer,
                                        std::string_view request_id,
                                        std::string_view viewer_session_id);

// The box's caption.
inline constexpr std::string_view input_consent_prompt_caption =
    "Brenmarlow远程控制请求 / Remote Control Request";

}  // namespace brenmarlow::client
