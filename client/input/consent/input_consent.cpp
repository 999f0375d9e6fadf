/*
 * Implements the consent coordinator and the text of its question. submit stamps each request with
 * a deadline and a sequence, records that sequence as the newest under the viewer and
 * viewer-session key, and queues it. The worker takes entries in order, skips ones that are
 * replaced, withdrawn or late, and runs the prompt with the mutex released. An answer reaches the
 * decision callback only if, afterwards, the coordinator is not stopped, the deadline has not
 * passed and the entry is still the newest for its key. cancel and stop remove keys and close an
 * open prompt through the close callback, and join keeps closing until the worker has finished.
 */
#include "client/input/consent/input_consent.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "protocol/json/strict_json.h"

namespace brenmarlow::client {
namespace {

// The NUL separator keeps pairs apart that would match when simply joined: ("ab","c") gives
// "ab\0c" and ("a","bc") gives "a\0bc".
std::string key_of(std::string_view viewer, std::string_view viewer_session_id) {
    std::string key(viewer);
    key.push_back('\0');
    key.append(viewer_session_id);
    return key;
}

// The code point of the UTF-8 sequence at `at` and its length, or nothing when the bytes there
// are not strict UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
    // Only byte(0) is read before the length check; later bytes are read after the check that the
    // whole sequence fits.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
    std::size_t length = 0;
    char32_t point = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    // The per-length minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{point, length};
}

// Characters that would let a peer's text start a line of its own or turn the question around.
bool forges_layout(char32_t point) {
    // Covers the C0 controls, DEL, NEL, the line and paragraph separators, and the bidirectional
    // marks, embeddings, overrides and isolates.
    return point < 0x20 || point == 0x7F || point == 0x85 || point == 0x061C || point == 0x200E ||
           point == 0x200F || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

std::string quoted(std::string_view value) {
    std::string text = "'";
    // The dereference of decode_at's result inside the loop relies on the whole value having
    // passed this strict check first.
    if (strict_json::is_strict_utf8(value)) {
        for (std::size_t at = 0; at < value.size();) {
            const auto [point, length] = *decode_at(value, at);
            if (forges_layout(point)) {
                text.push_back('?');
            } else {
                text.append(value.substr(at, length));
            }
            at += length;
        }
    } else {
        // For text that is not strict UTF-8 each byte stands alone: every non-ASCII byte and every
        // control byte becomes '?', so "a" followed by a newline and "b" shows as 'a?b'.
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            text.push_back(byte >= 0x80 || forges_layout(byte) ? '?' : c);
        }
    }
    text.push_back('\'');
    return text;
}

// Linux thread ids, the same kind the prompt process keys its open children by.
std::int64_t current_thread_id() { return static_cast<std::int64_t>(::gettid()); }

}  // namespace

std::int64_t steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string format_input_consent_prompt(std::string_view host, std::string_view viewer,
                                        std::string_view request_id,
                                        std::string_view viewer_session_id) {
    // Quoted once and used in both the Chinese and the English sentence.
    const auto quoted_viewer = quoted(viewer);
    std::string text = "控制端设备 " + quoted_viewer + " 正在请求控制本机键盘和鼠标。\n\n";
    text += "共享端 / Host: " + quoted(host) + "\n";
    text += "请求 / Request: " + quoted(request_id) + "\n";
    text += "控制会话 / Viewer session: " + quoted(viewer_session_id) + "\n\n";
    text +=
        "仅当您确认该控制端可信时，才允许它控制键盘和鼠标。\n\n选择“是”允许当前会话，选择“否”"
        "拒绝。\n\nViewer device " +
        quoted_viewer + " is requesting keyboard and mouse control of this host.\n\n";
    text +=
        "Allow remote keyboard and mouse control only if you recognize this viewer and are ready "
        "for it to control this desktop.\n\nChoose Yes to grant this current session. Choose No "
        "to deny.";
    return text;
}

InputConsentCoordinator::InputConsentCoordinator(std::uint64_t session_id,
                                                 std::int64_t prompt_timeout_ms,
                                                 PromptCallback prompt, DecisionCallback decision,
                                                 ClockCallback clock, CloseCallback close)
    : session_id_(session_id),
      prompt_timeout_ms_(prompt_timeout_ms),
      prompt_(std::move(prompt)),
      decision_(std::move(decision)),
      clock_(std::move(clock)),
      close_(std::move(close)) {
    // The close callback may be empty; cancel, stop and join each check it before calling.
    if (session_id_ == 0 || prompt_timeout_ms_ <= 0 || !prompt_ || !decision_ || !clock_) {
        throw std::invalid_argument("Invalid input consent coordinator configuration.");
    }
    // Started only after validation, so a rejected configuration leaves no thread to join.
    worker_ = std::thread([this] { run_worker(); });
}

InputConsentCoordinator::~InputConsentCoordinator() {
    stop();
    join();
}

bool InputConsentCoordinator::submit(const InputConsentRequest& request) {
    if (request.session_id != session_id_ || request.host.empty() || request.viewer.empty() ||
        request.request_id.empty() || request.viewer_session_id.empty()) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        const auto now = clock_();
        Entry entry;
        entry.request = request;
        // With a 30000 ms time-out and a clock of 5e9 ns, the deadline is 3.5e10 ns.
        entry.deadline_ns = now + prompt_timeout_ms_ * 1'000'000;
        entry.sequence = next_sequence_++;
        entry.key = key_of(request.viewer, request.viewer_session_id);
        // A later submit for the same key overwrites the stored sequence; an earlier entry still
        // queued with, say, 3 while the key now holds 7 is then skipped by the worker.
        pending_keys_[entry.key] = entry.sequence;
        pending_queue_.push_back(std::move(entry));
    }
    changed_.notify_one();
    return true;
}

void InputConsentCoordinator::cancel(const std::string& viewer,
                                     const std::string& viewer_session_id) {
    const auto key = key_of(viewer, viewer_session_id);
    bool open = false;
    std::int64_t thread_id = 0;
    {
        std::lock_guard lock(mutex_);
        // Without its key, a queued entry is skipped and an open prompt's answer no longer stands.
        pending_keys_.erase(key);
        // A current sequence other than 0 means a prompt is open, so close is only called when
        // there is something to close.
        open = current_sequence_ != 0 && current_key_ == key;
        thread_id = worker_thread_id_;
    }
    // The close callback runs after the mutex is released, with the thread id read under it.
    if (open && close_) close_(thread_id);
}

void InputConsentCoordinator::stop() {
    bool open = false;
    std::int64_t thread_id = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // Emptying the queue and the keys leaves the worker nothing to take, and any answer still
        // coming cannot stand.
        pending_queue_.clear();
        pending_keys_.clear();
        open = current_sequence_ != 0;
        thread_id = worker_thread_id_;
    }
    changed_.notify_all();
    if (open && close_) close_(thread_id);
}

void InputConsentCoordinator::join() {
    // A worker already joined is not joinable, so a second join, such as the one in the
    // destructor, returns here.
    if (!worker_.joinable()) return;
    std::unique_lock lock(mutex_);
    // A prompt that opened just after stop is closed by one of these rounds.
    while (close_ && !worker_finished_) {
        // Each round closes what the worker thread has open, then waits up to 20 ms for the worker
        // to report it has finished; without a close callback join just waits in worker_.join.
        const auto thread_id = worker_thread_id_;
        lock.unlock();
        close_(thread_id);
        lock.lock();
        changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return worker_finished_; });
    }
    lock.unlock();
    worker_.join();
}

void InputConsentCoordinator::run_worker() {
    pthread_setname_np(pthread_self(), "host-consent");
    std::unique_lock lock(mutex_);
    // Recorded under the mutex so cancel, stop and join read the id that the worker's prompts are
    // opened under.
    worker_thread_id_ = current_thread_id();
    for (;;) {
        changed_.wait(lock, [&] { return !pending_queue_.empty() || stopped_; });
        if (stopped_) break;
        Entry entry = std::move(pending_queue_.front());
        pending_queue_.pop_front();
        const auto taken_at = clock_();
        const auto live = pending_keys_.find(entry.key);
        // An entry is dropped when its deadline has passed by the time it is taken, or when its
        // key was withdrawn or now holds a newer sequence.
        if (entry.request.session_id != session_id_ || taken_at > entry.deadline_ns ||
            live == pending_keys_.end() || live->second != entry.sequence) {
            continue;  // withdrawn, replaced or too late
        }
        // Both are set before the mutex is released, so a cancel or stop during the prompt sees it
        // open and closes it.
        current_key_ = entry.key;
        current_sequence_ = entry.sequence;
        lock.unlock();

        std::optional<InputConsentAction> answer;
        try {
            answer = prompt_(entry.request, entry.deadline_ns);
        } catch (...) {
            // A failed or closed prompt is no answer.
        }

        lock.lock();
        if (current_sequence_ == entry.sequence) {
            current_key_.clear();
            current_sequence_ = 0;
        }
        bool stands = false;
        const auto still = pending_keys_.find(entry.key);
        // No longer live when cancel or stop removed the key or a newer submit replaced its
        // sequence.
        const bool still_live = still != pending_keys_.end() && still->second == entry.sequence;
        if (answer) {
            stands = !stopped_ && entry.request.session_id == session_id_ &&
                     clock_() <= entry.deadline_ns && still_live;
        }
        // Only this entry's own sequence is erased; a newer one stays for its own queued entry.
        if (still_live) pending_keys_.erase(still);
        if (stands) {
            lock.unlock();
            // The decision runs without the mutex, and anything it throws is swallowed so the
            // worker keeps going.
            try {
                decision_(entry.request, *answer);
            } catch (...) {
                // The session reports its own send failures.
            }
            lock.lock();
        }
    }
    // Set under the mutex before the notify, so join's wait sees the worker finished and stops its
    // close rounds.
    worker_thread_id_ = 0;
    worker_finished_ = true;
    lock.unlock();
    changed_.notify_all();
}

}  // namespace brenmarlow::client
