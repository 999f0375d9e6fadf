/*
 * These tests cover InputConsentCoordinator: requests are checked, queued, shown one at a time by
 * a worker, and answered through a decision callback. ScriptedPrompts stands in for the dialog.
 * Its prompt blocks until the test queues an answer or a close arrives, and an answer can also
 * move the fake clock, which is how deadlines are hit. The fixture's coordinator runs session 7
 * with a 30 s timeout. occupy_worker parks the worker in its first prompt so that later
 * submissions wait in the queue, where replacement, withdrawal and expiry can be observed. A test
 * waits for the next prompt to open before it answers again.
 */
#include "client/input/consent/input_consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

// Clock values are nanoseconds. The fake clock starts at 1000 ms, so a 30000 ms timeout puts the
// first deadline at 31000 ms.
constexpr std::int64_t ms = 1'000'000;  // clock units per millisecond
constexpr std::uint64_t session = 7;

InputConsentRequest request(std::string viewer, std::string viewer_session,
                            std::string request_id = "r1") {
    return {"host-1", std::move(viewer), std::move(request_id), std::move(viewer_session), session};
}

// Prompts that the test answers one by one; a close wakes the open prompt without an answer.
class ScriptedPrompts {
  public:
    std::atomic<std::int64_t> now{1000 * ms};
    // False: a close leaves the prompt open, as a user who answers first would.
    std::atomic<bool> close_wakes{true};

    // Logs the request as viewer/session/request together with its deadline, then blocks. A queued
    // answer wins over a close: it can throw, set the clock to the moment of answering, or return
    // its action. A close with no answer throws "closed".
    InputConsentAction prompt(const InputConsentRequest& asked, std::int64_t deadline_ns) {
        std::unique_lock lock(mutex_);
        asked_.push_back(asked.viewer + "/" + asked.viewer_session_id + "/" + asked.request_id);
        deadlines_.push_back(deadline_ns);
        open_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !answers_.empty() || closed_; });
        open_ = false;
        const bool was_closed = closed_;
        closed_ = false;
        if (!answers_.empty()) {
            auto answer = answers_.front();
            answers_.pop_front();
            if (answer.throw_instead) throw std::runtime_error("prompt failed");
            if (answer.clock_ms) now = answer.clock_ms * ms;
            return answer.action;
        }
        if (was_closed) throw std::runtime_error("closed");
        return InputConsentAction::deny;
    }

    void decide(const InputConsentRequest& asked, InputConsentAction action) {
        std::lock_guard lock(mutex_);
        if (throw_on_decision_) {
            throw_on_decision_ = false;
            throw std::runtime_error("send failed");
        }
        decisions_.push_back(asked.request_id +
                             (action == InputConsentAction::grant ? "=grant" : "=deny"));
        changed_.notify_all();
    }

    // Every close is logged by thread id. It wakes only a prompt that is open, and only while
    // close_wakes is true.
    void close(std::int64_t thread_id) {
        std::lock_guard lock(mutex_);
        close_thread_ids_.push_back(thread_id);
        if (open_ && close_wakes) closed_ = true;
        changed_.notify_all();
    }

    struct Answer {
        InputConsentAction action = InputConsentAction::grant;
        std::int64_t clock_ms = 0;  // the clock when the user answers; 0 leaves it
        bool throw_instead = false;
    };
    // clock_ms 0 leaves the clock alone; throw_instead makes prompt throw instead of returning the
    // action.
    void answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(answer);
        changed_.notify_all();
    }
    // Needs the count reached and a prompt open at that moment, so after an answer it waits until
    // the next prompt has actually started.
    void wait_for_prompts(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return asked_.size() >= count && open_; });
    }
    void wait_for_decisions(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return decisions_.size() >= count; });
    }
    void throw_on_next_decision() {
        std::lock_guard lock(mutex_);
        throw_on_decision_ = true;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::string> decisions() {
        std::lock_guard lock(mutex_);
        return decisions_;
    }
    std::vector<std::int64_t> deadlines() {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }
    std::vector<std::int64_t> close_thread_ids() {
        std::lock_guard lock(mutex_);
        return close_thread_ids_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Answer> answers_;
    bool open_ = false;
    bool closed_ = false;
    bool throw_on_decision_ = false;
    std::vector<std::string> asked_;
    std::vector<std::string> decisions_;
    std::vector<std::int64_t> deadlines_;
    std::vector<std::int64_t> close_thread_ids_;
};

class ConsentTest : public ::testing::Test {
  protected:
    ScriptedPrompts prompts_;
    // Declared after prompts_, so it is destroyed first, while its callbacks can still reach
    // prompts_. The clock reads prompts_.now.
    InputConsentCoordinator coordinator_{
        session,
        30000,
        [this](const InputConsentRequest& r, std::int64_t d) { return prompts_.prompt(r, d); },
        [this](const InputConsentRequest& r, InputConsentAction a) { prompts_.decide(r, a); },
        [this] { return prompts_.now.load(); },
        [this](std::int64_t id) { prompts_.close(id); }};

    // Holds the worker in a prompt of its own so that later submissions queue behind it.
    void occupy_worker() {
        ASSERT_TRUE(coordinator_.submit(request("blocker", "s0", "r0")));
        prompts_.wait_for_prompts(1);
    }
};

// Each case breaks one rule: session id 0, a timeout of 0 or below, or a missing prompt, decision
// or clock callback. Every one must throw the same message. The close callback is optional, as the
// five-argument coordinator shows.
TEST(InputConsentConfiguration, RefusesAnIncompleteConfiguration) {
    const InputConsentCoordinator::PromptCallback prompt =
        [](const InputConsentRequest&, std::int64_t) { return InputConsentAction::deny; };
    const InputConsentCoordinator::DecisionCallback decision = [](const InputConsentRequest&,
                                                                  InputConsentAction) {};
    const InputConsentCoordinator::ClockCallback clock = [] { return std::int64_t{0}; };
    struct Case {
        std::uint64_t session_id;
        std::int64_t timeout_ms;
        bool prompt, decision, clock;
    };
    for (const auto& c : {Case{0, 30000, true, true, true}, Case{1, 0, true, true, true},
                          Case{1, -5, true, true, true}, Case{1, 30000, false, true, true},
                          Case{1, 30000, true, false, true}, Case{1, 30000, true, true, false}}) {
        EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] {
                      InputConsentCoordinator refused(
                          c.session_id, c.timeout_ms, c.prompt ? prompt : nullptr,
                          c.decision ? decision : nullptr, c.clock ? clock : nullptr);
                  }),
                  "Invalid input consent coordinator configuration.");
    }
    InputConsentCoordinator without_close(1, 1, prompt, decision, clock);
}

// A request from session 8 is refused, and so is one with an empty host, viewer, request id or
// viewer session. The accepted request's deadline is 1000 ms + 30000 ms in nanoseconds.
TEST_F(ConsentTest, DiscardsRequestsOfAnotherSessionOrWithAnEmptyText) {
    auto other = request("v", "s");
    other.session_id = session + 1;
    EXPECT_FALSE(coordinator_.submit(other));
    for (auto field : {&InputConsentRequest::host, &InputConsentRequest::viewer,
                       &InputConsentRequest::request_id, &InputConsentRequest::viewer_session_id}) {
        auto empty = request("v", "s");
        empty.*field = "";
        EXPECT_FALSE(coordinator_.submit(empty));
    }
    ASSERT_TRUE(coordinator_.submit(request("v", "s", "ok")));
    prompts_.wait_for_prompts(1);
    EXPECT_EQ(prompts_.asked(), (std::vector<std::string>{"v/s/ok"}));
    EXPECT_EQ(prompts_.deadlines(), (std::vector<std::int64_t>{1000 * ms + 30000 * ms}));
    prompts_.answer({InputConsentAction::deny});
    prompts_.wait_for_decisions(1);
    EXPECT_EQ(prompts_.decisions(), (std::vector<std::string>{"ok=deny"}));
}

// The request "second" from v/s1 replaces the queued "first", and it is served after
// "other-session". So the newer request takes the back of the queue rather than the slot of the
// one it replaced.
TEST_F(ConsentTest, ANewerRequestOfTheSameViewerSessionReplacesTheQueuedOne) {
    occupy_worker();
    ASSERT_TRUE(coordinator_.submit(request("v", "s1", "first")));
    ASSERT_TRUE(coordinator_.submit(request("v", "s2", "other-session")));
    ASSERT_TRUE(coordinator_.submit(request("v", "s1", "second")));
    prompts_.answer({});
    prompts_.wait_for_prompts(2);
    prompts_.answer({});
    prompts_.wait_for_prompts(3);
    prompts_.answer({InputConsentAction::deny});
    prompts_.wait_for_decisions(3);
    EXPECT_EQ(prompts_.asked(),
              (std::vector<std::string>{"blocker/s0/r0", "v/s2/other-session", "v/s1/second"}));
    EXPECT_EQ(prompts_.decisions(),
              (std::vector<std::string>{"r0=grant", "other-session=grant", "second=deny"}));
}

// close_wakes is false, so the prompt stays open as if the user had already clicked. A cancel for
// another session closes nothing. The matching cancel closes the prompt once, with a non-zero
// thread id. The grant given afterwards is dropped, and the same viewer session can still submit
// again and be granted.
TEST_F(ConsentTest, ARevokedViewerSessionClosesItsPromptAndGetsNoDecision) {
    prompts_.close_wakes = false;
    ASSERT_TRUE(coordinator_.submit(request("v", "s1", "revoked")));
    prompts_.wait_for_prompts(1);
    coordinator_.cancel("v", "other-session");
    EXPECT_TRUE(prompts_.close_thread_ids().empty()) << "another session's cancel closes nothing";
    coordinator_.cancel("v", "s1");
    const auto closes = prompts_.close_thread_ids();
    ASSERT_EQ(closes.size(), 1U);
    EXPECT_NE(closes[0], 0);
    // The user clicks Yes before the box goes: the answer is dropped.
    prompts_.answer({InputConsentAction::grant});
    ASSERT_TRUE(coordinator_.submit(request("v", "s1", "again")));
    prompts_.wait_for_prompts(2);
    prompts_.answer({InputConsentAction::grant});
    prompts_.wait_for_decisions(1);
    EXPECT_EQ(prompts_.decisions(), (std::vector<std::string>{"again=grant"}));
}

// The withdrawn request never reached a prompt, so cancelling it closes nothing, and the worker
// goes straight to the next one.
TEST_F(ConsentTest, AWithdrawnQueuedRequestIsSkippedWithoutAPrompt) {
    occupy_worker();
    ASSERT_TRUE(coordinator_.submit(request("v", "s9", "withdrawn")));
    ASSERT_TRUE(coordinator_.submit(request("w", "s1", "kept")));
    coordinator_.cancel("v", "s9");
    EXPECT_TRUE(prompts_.close_thread_ids().empty()) << "its prompt was never open";
    prompts_.answer({});
    prompts_.wait_for_prompts(2);
    prompts_.answer({});
    prompts_.wait_for_decisions(2);
    EXPECT_EQ(prompts_.asked(), (std::vector<std::string>{"blocker/s0/r0", "w/s1/kept"}));
}

// Each deadline is fixed at submission, so time spent in the queue counts. The blocker is granted
// at 31001 ms, after its 31000 ms deadline, and that grant is dropped. By then "waited-too-long",
// also due at 31000 ms, has expired and is skipped without being shown. "answered-late" misses its
// deadline by 1 ms. The deny given at exactly 33000 ms is sent, so an answer right at the deadline
// still counts.
TEST_F(ConsentTest, TheDeadlineCoversTheQueueAndTheAnswer) {
    occupy_worker();  // submitted at 1000 ms, due at 31000 ms
    ASSERT_TRUE(coordinator_.submit(request("a", "s", "waited-too-long")));  // due at 31000 ms
    prompts_.now = 2000 * ms;
    ASSERT_TRUE(coordinator_.submit(request("b", "s", "answered-late")));  // due at 32000 ms
    prompts_.now = 3000 * ms;
    ASSERT_TRUE(coordinator_.submit(request("c", "s", "answered-at-deadline")));  // 33000 ms

    prompts_.answer({InputConsentAction::grant, 31001});
    prompts_.wait_for_prompts(2);
    EXPECT_EQ(prompts_.asked().back(), "b/s/answered-late");
    prompts_.answer({InputConsentAction::grant, 32001});
    prompts_.wait_for_prompts(3);
    EXPECT_EQ(prompts_.asked().back(), "c/s/answered-at-deadline");
    prompts_.answer({InputConsentAction::deny, 33000});
    prompts_.wait_for_decisions(1);
    EXPECT_EQ(prompts_.decisions(), (std::vector<std::string>{"answered-at-deadline=deny"}));
    EXPECT_EQ(prompts_.asked().size(), 3U) << "the request that waited too long was never shown";
}

// A prompt that throws and a decision callback that throws each lose only their own request; the
// worker goes on and serves "fine".
TEST_F(ConsentTest, FailingPromptsAndDecisionsLeaveTheNextRequestServed) {
    ASSERT_TRUE(coordinator_.submit(request("a", "s", "prompt-throws")));
    prompts_.wait_for_prompts(1);
    prompts_.answer({InputConsentAction::grant, 0, true});
    ASSERT_TRUE(coordinator_.submit(request("b", "s", "decision-throws")));
    prompts_.wait_for_prompts(2);
    prompts_.throw_on_next_decision();
    prompts_.answer({});
    ASSERT_TRUE(coordinator_.submit(request("c", "s", "fine")));
    prompts_.wait_for_prompts(3);
    prompts_.answer({});
    prompts_.wait_for_decisions(1);
    EXPECT_EQ(prompts_.decisions(), (std::vector<std::string>{"fine=grant"}));
}

// Stop closes the open prompt once, and a second stop closes nothing more. New submissions are
// refused, the queued request is never shown, and no decision goes out even though the closed
// prompt was woken.
TEST_F(ConsentTest, StopClosesAnOpenPromptDropsItsAnswerAndRefusesMore) {
    ASSERT_TRUE(coordinator_.submit(request("v", "s", "open")));
    prompts_.wait_for_prompts(1);
    ASSERT_TRUE(coordinator_.submit(request("w", "s", "queued")));
    coordinator_.stop();
    EXPECT_EQ(prompts_.close_thread_ids().size(), 1U);
    coordinator_.stop();
    EXPECT_EQ(prompts_.close_thread_ids().size(), 1U) << "a second stop does nothing";
    EXPECT_FALSE(coordinator_.submit(request("v", "s", "after-stop")));
    coordinator_.join();
    EXPECT_TRUE(prompts_.decisions().empty());
    EXPECT_EQ(prompts_.asked(), (std::vector<std::string>{"v/s/open"}));
}

// Stop must end an idle worker promptly, and a second join after the first must be harmless.
TEST(InputConsentLifecycle, StopWhileIdleEndsTheWorkerAtOnce) {
    std::atomic<int> closes{0};
    InputConsentCoordinator coordinator(
        1, 30000,
        [](const InputConsentRequest&, std::int64_t) { return InputConsentAction::grant; },
        [](const InputConsentRequest&, InputConsentAction) {}, [] { return std::int64_t{0}; },
        [&](std::int64_t) { ++closes; });
    const auto started = std::chrono::steady_clock::now();
    coordinator.stop();
    coordinator.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    coordinator.join();
}

// Each value appears in single quotes, in both the Chinese and the English sentence.
TEST(InputConsentPromptText, QuotesEachValueAndNeutralisesWhatCouldForgeLines) {
    EXPECT_EQ(format_input_consent_prompt("host-1", "viewer-001", "req-9", "vs-3"),
              "控制端设备 'viewer-001' 正在请求控制本机键盘和鼠标。\n\n"
              "共享端 / Host: 'host-1'\n"
              "请求 / Request: 'req-9'\n"
              "控制会话 / Viewer session: 'vs-3'\n\n"
              "仅当您确认该控制端可信时，才允许它控制键盘和鼠标。\n\n"
              "选择“是”允许当前会话，选择“否”拒绝。\n\n"
              "Viewer device 'viewer-001' is requesting keyboard and mouse control of this "
              "host.\n\n"
              "Allow remote keyboard and mouse control only if you recognize this viewer and are "
              "ready for it to control this desktop.\n\n"
              "Choose Yes to grant this current session. Choose No to deny.");

    struct Case {
        std::string viewer;
        std::string shown;
    };
    // Per the notes on each case: bytes that are not valid UTF-8 become one '?' each, and one bad
    // byte turns the whole value into bytes. Controls, direction overrides, isolates, Unicode line
    // breaks and NUL each become '?'. Quotes inside a value are kept, but since line breaks are
    // replaced, an embedded "Host:" stays on the viewer's line.
    const Case cases[] = {
        {"\xE5\xBC\xA0\xE4\xB8\x89", "'张三'"},
        {"ab\xFF"
         "c\xC3",
         "'ab?c?'"},  // not UTF-8: byte by byte
        {"\xC3\xA9\x80",
         "'?"
         "?"
         "?'"},  // a stray byte makes the whole value bytes
        {"\xC0\xAF",
         "'?"
         "?'"},  // overlong
        {"\xED\xA0\x80",
         "'?"
         "?"
         "?'"},                                           // surrogate
        {"a\nHost: 'evil'\r\tb", "'a?Host: 'evil'??b'"},  // C0 controls
        {"x\xE2\x80\xAEtxt.exe", "'x?txt.exe'"},          // right-to-left override
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA9",
         "'?a?'"},  // isolates
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c\xC2\x85",
         "'a?b?c?'"},  // line breaks of Unicode
        {std::string("n\0ul", 4), "'n?ul'"},
    };
    // Compares the opening text up to the space before 正在 and looks for the English sentence, so
    // both places must show the same quoted form.
    for (const auto& c : cases) {
        const auto text = format_input_consent_prompt("h", c.viewer, "r", "s");
        EXPECT_EQ(text.substr(0, text.find(" 正在")), "控制端设备 " + c.shown) << c.shown;
        EXPECT_NE(text.find("Viewer device " + c.shown + " is requesting"), std::string::npos);
    }
}

}  // namespace
}  // namespace brenmarlow::client
