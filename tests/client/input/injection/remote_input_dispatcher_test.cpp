/*
 * Tests RemoteInputDispatcher over RecordingBackend, which logs every move, keyboard and mouse
 * call in a Shared block and lets a hook fail a call with an errno or throw. The fixture and the
 * backend share that block, so the test can read the log after the backend has been moved into the
 * dispatcher. Free-standing tests check plan_mouse_injection, plan_keyboard_injection and
 * WheelClickAccumulator. The fixture tests check which injections follow from each viewer's booked
 * keys and buttons: shared holds, refusals, failed presses, release order and retry, exceptions,
 * stopping and concurrent use.
 */
#include "client/input/injection/remote_input_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/client/input/injection/input_events.h"
#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

// Stands for a move_cursor call; the defaulted equality lets whole call logs be compared.
struct Moved {
    std::int32_t x, y;
    bool operator==(const Moved&) const = default;
};
using Call = std::variant<Moved, KeyboardInjection, MouseInjection>;

// Records every call; a hook may fail or throw for chosen calls. The recording lock only matters
// for the concurrency test, where the test thread reads while nothing injects.
class RecordingBackend final : public InputInjectionBackend {
  public:
    // take_calls and set_hook on the test thread reach this block through shared_, alongside the
    // backend.
    struct Shared {
        std::mutex mutex;
        std::vector<Call> calls;
        // Returns the errno to fail the call with, 0 to let it pass; may throw.
        std::function<std::uint32_t(const Call&)> hook;
    };
    explicit RecordingBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    bool move_cursor(std::int32_t x, std::int32_t y, std::uint32_t& error) override {
        return record(Moved{x, y}, error);
    }
    bool inject_keyboard(const KeyboardInjection& key, std::uint32_t& error) override {
        return record(key, error);
    }
    bool inject_mouse(const MouseInjection& mouse, std::uint32_t& error) override {
        return record(mouse, error);
    }

  private:
    // The hook is copied under the lock but run after it, so the log and set_hook never wait on a
    // hook that throws or calls back into the dispatcher; a non-zero errno fails the call.
    bool record(const Call& call, std::uint32_t& error) {
        std::function<std::uint32_t(const Call&)> hook;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->calls.push_back(call);
            hook = shared_->hook;
        }
        error = hook ? hook(call) : 0;
        return error == 0;
    }
    std::shared_ptr<Shared> shared_;
};

class DispatcherTest : public ::testing::Test {
  protected:
    // The backend is moved into the dispatcher, and shared_ keeps the test's view of its log.
    DispatcherTest()
        : shared_(std::make_shared<RecordingBackend::Shared>()),
          dispatcher_(RemoteInputDispatcher::start(std::make_unique<RecordingBackend>(shared_))) {}

    // Empties the log as it returns it, so each check sees only calls since the last take.
    std::vector<Call> take_calls() {
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->calls, {});
    }
    void set_hook(std::function<std::uint32_t(const Call&)> hook) {
        std::lock_guard lock(shared_->mutex);
        shared_->hook = std::move(hook);
    }

    std::shared_ptr<RecordingBackend::Shared> shared_;
    std::unique_ptr<RemoteInputDispatcher> dispatcher_;
};

ViewerInputEvent button(ViewerInputEventType type, RemoteMouseButton which, std::int32_t x = 10,
                        std::int32_t y = 20) {
    return pointer_event(type, which, x, y);
}

ViewerInputEvent key(ViewerInputEventType type, std::uint32_t vk, std::uint32_t scan,
                     bool extended = false) {
    return key_event(type, vk, scan, extended);
}

constexpr auto down = ViewerInputEventType::button_down;
constexpr auto up = ViewerInputEventType::button_up;
constexpr auto key_down = ViewerInputEventType::key_down;
constexpr auto key_up = ViewerInputEventType::key_up;
constexpr std::uint32_t scan_flag = keyeventf_scancode;

TEST(InputInjectionPlans, FollowTheFlagTables) {
    struct MouseCase {
        ViewerInputEventType type;
        RemoteMouseButton button;
        std::int32_t delta;
        MouseInjectionPlan expected;
    };
    using B = RemoteMouseButton;
    // Pointer rows all move to 10, 20, and each button's press and release has its own flag; x1
    // and x2 share 0x0080/0x0100 and differ by data 1 or 2. Wheel data −240 appears as 0xFFFFFF10,
    // its 32-bit two's complement. A move keeps flags 0 whatever its button, and a key event plans
    // no move at all.
    const MouseCase mouse_cases[] = {
        {down, B::left, 0, {true, 10, 20, 0x0002, 0}},
        {down, B::right, 0, {true, 10, 20, 0x0008, 0}},
        {down, B::middle, 0, {true, 10, 20, 0x0020, 0}},
        {down, B::x1, 0, {true, 10, 20, 0x0080, 1}},
        {down, B::x2, 0, {true, 10, 20, 0x0080, 2}},
        {up, B::left, 0, {true, 10, 20, 0x0004, 0}},
        {up, B::right, 0, {true, 10, 20, 0x0010, 0}},
        {up, B::middle, 0, {true, 10, 20, 0x0040, 0}},
        {up, B::x1, 0, {true, 10, 20, 0x0100, 1}},
        {up, B::x2, 0, {true, 10, 20, 0x0100, 2}},
        {up, B::none, 0, {true, 10, 20, 0, 0}},
        {ViewerInputEventType::wheel, B::left, -240, {true, 10, 20, 0x0800, 0xFFFFFF10}},
        {ViewerInputEventType::horizontal_wheel, B::none, 120, {true, 10, 20, 0x1000, 120}},
        {ViewerInputEventType::move, B::right, 0, {true, 10, 20, 0, 0}},
        {key_down, B::none, 0, {false, 0, 0, 0, 0}},
    };
    for (const auto& c : mouse_cases) {
        auto event = button(c.type, c.button);
        event.wheel_delta = c.delta;
        const auto plan = plan_mouse_injection(event);
        EXPECT_EQ(std::tie(plan.move, plan.x, plan.y, plan.flags, plan.data),
                  std::tie(c.expected.move, c.expected.x, c.expected.y, c.expected.flags,
                           c.expected.data))
            << static_cast<int>(c.type) << "/" << static_cast<int>(c.button);
    }

    struct KeyCase {
        ViewerInputEvent event;
        KeyboardInjection expected;
    };
    // Scan 30 goes by scan code with vk 0, and scan 0 or 256 falls back to the vk. The vk rows
    // 0x13, 0xE5 and 0xE7 go by vk despite a scan. The extended rows' flags 0x9 and 0xB, against
    // 0x3 for a vk-only extended release, show bit 0x1 for extended and 0x2 for key up.
    const KeyCase key_cases[] = {
        {key(key_down, 65, 30), {0, 30, scan_flag}},
        {key(key_down, 65, 0), {65, 0, 0}},
        {key(key_down, 65, 256), {65, 0, 0}},
        {key(key_down, 0x13, 0x45), {0x13, 0, 0}},
        {key(key_down, 0xE5, 30), {0xE5, 0, 0}},
        {key(key_down, 0xE7, 30), {0xE7, 0, 0}},
        {key(key_down, 0x26, 0x48, true), {0, 0x48, 0x9}},
        {key(key_up, 0x26, 0x48, true), {0, 0x48, 0xB}},
        {key(key_up, 0x90, 0, true), {0x90, 0, 0x3}},
    };
    for (const auto& c : key_cases) {
        EXPECT_EQ(plan_keyboard_injection(c.event), c.expected)
            << c.event.vk << "/" << c.event.scan;
    }
}

TEST(WheelClicks, AddUpSmallDeltasDropTheRestOnADirectionChangeAndCapEachEvent) {
    // Traced: 60 leaves 60 and gives 0; another 60 makes 120, one notch; −240 gives −2; 100 is
    // kept; −30 turns direction, drops the 100 and keeps −30; −90 completes −120. 18000 is 150
    // notches, capped at 100, and both int extremes also cap at 100 without overflow.
    WheelClickAccumulator wheel;
    EXPECT_EQ(wheel.add(60), 0);
    EXPECT_EQ(wheel.add(60), 1);
    EXPECT_EQ(wheel.add(-240), -2);
    EXPECT_EQ(wheel.add(100), 0);
    EXPECT_EQ(wheel.add(-30), 0) << "the 100 left over in the other direction is dropped";
    EXPECT_EQ(wheel.add(-90), -1);
    EXPECT_EQ(wheel.add(120 * 150), 100);
    EXPECT_EQ(wheel.add(-2147483647 - 1), -100);
    EXPECT_EQ(wheel.add(2147483647), 100);
}

TEST_F(DispatcherTest, TwoViewersShareTheLeftButtonWithoutPressingItTwice) {
    // The first press injects a move and the button; b's press on the held button only moves, and
    // a's release leaves it down for b.
    EXPECT_EQ(dispatcher_->inject("a", button(down, RemoteMouseButton::left, 1, 2)),
              (InputInjectionResult{true, "mouse", 0}));
    EXPECT_EQ(dispatcher_->inject("b", button(down, RemoteMouseButton::left, 3, 4)),
              (InputInjectionResult{true, "cursor", 0}));
    EXPECT_EQ(dispatcher_->inject("a", button(up, RemoteMouseButton::left, 5, 6)),
              (InputInjectionResult{true, "cursor", 0}));
    // a is no longer a holder, so a second release is refused as mouse_state and sends nothing.
    EXPECT_EQ(dispatcher_->inject("a", button(up, RemoteMouseButton::left, 5, 6)),
              (InputInjectionResult{false, "mouse_state", 0}))
        << "a left the holders";
    EXPECT_EQ(dispatcher_->inject("b", button(up, RemoteMouseButton::left, 7, 8)),
              (InputInjectionResult{true, "mouse", 0}));
    EXPECT_EQ(take_calls(),
              (std::vector<Call>{Moved{1, 2}, MouseInjection{0x0002, 0}, Moved{3, 4}, Moved{5, 6},
                                 Moved{7, 8}, MouseInjection{0x0004, 0}}));
}

TEST_F(DispatcherTest, AShiftHeldByTwoViewersGoesUpOnlyWithItsLastHolder) {
    // a's press injects; b's press on the held key is only booked as shared.
    EXPECT_EQ(dispatcher_->inject("a", key(key_down, 0x10, 0x2A)),
              (InputInjectionResult{true, "keyboard", 0}));
    EXPECT_EQ(dispatcher_->inject("b", key(key_down, 0x10, 0x2A)),
              (InputInjectionResult{true, "keyboard-shared", 0}));
    // Counts read as records held, records let go and records still held; a's record goes, but b
    // keeps Shift down, so nothing is injected.
    EXPECT_EQ(dispatcher_->release_viewer("a"), (InputReleaseResult{1, 1, 0}));
    EXPECT_EQ(dispatcher_->inject("a", key(key_up, 0x10, 0x2A)),
              (InputInjectionResult{false, "keyboard_state", 0}));
    // As the only holder left, b's repeat is injected like a first press.
    EXPECT_EQ(dispatcher_->inject("b", key(key_down, 0x10, 0x2A)),
              (InputInjectionResult{true, "keyboard", 0}))
        << "the only holder's repeat is injected again";
    EXPECT_EQ(dispatcher_->inject("b", key(key_up, 0x10, 0x2A)),
              (InputInjectionResult{true, "keyboard", 0}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{KeyboardInjection{0, 0x2A, scan_flag},
                                               KeyboardInjection{0, 0x2A, scan_flag},
                                               KeyboardInjection{0, 0x2A, scan_flag | 0x2}}));

    // A shared key's non-last holder lets go without any injection.
    dispatcher_->inject("a", key(key_down, 65, 30));
    dispatcher_->inject("b", key(key_down, 65, 30));
    take_calls();
    // This release only takes a off A's holders; b still holds it, so nothing reaches the backend.
    EXPECT_EQ(dispatcher_->inject("a", key(key_up, 65, 30)),
              (InputInjectionResult{true, "keyboard-shared", 0}));
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(DispatcherTest, RefusesWhatItCannotBookAndKeepsBookingOnlySuccesses) {
    // These refusals come before any backend call: an empty viewer, an unknown type, and releases
    // of things never pressed.
    EXPECT_EQ(dispatcher_->inject("", key(key_down, 65, 30)),
              (InputInjectionResult{false, "viewer_identity", 0}));
    auto odd = key(key_down, 65, 30);
    odd.type = static_cast<ViewerInputEventType>(7);
    EXPECT_EQ(dispatcher_->inject("a", odd), (InputInjectionResult{false, "unknown", 0}));
    EXPECT_EQ(dispatcher_->inject("a", key(key_up, 65, 30)),
              (InputInjectionResult{false, "keyboard_state", 0}));
    EXPECT_EQ(dispatcher_->inject("a", button(up, RemoteMouseButton::right)),
              (InputInjectionResult{false, "mouse_state", 0}));
    EXPECT_TRUE(take_calls().empty());

    // A press that fails is not booked; a move that fails sends nothing else.
    set_hook([](const Call& call) -> std::uint32_t {
        return std::holds_alternative<Moved>(call) ? ENOTCONN : 0;
    });
    // The move fails first, so the button press is never sent and never booked, and the later
    // release at 585 is refused.
    EXPECT_EQ(dispatcher_->inject("a", button(down, RemoteMouseButton::right)),
              (InputInjectionResult{false, "cursor", ENOTCONN}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{Moved{10, 20}}));
    set_hook([](const Call& call) -> std::uint32_t {
        return std::holds_alternative<KeyboardInjection>(call) ? ENOENT : 0;
    });
    // The failed key press is not booked either, so its release at 583 is refused.
    EXPECT_EQ(dispatcher_->inject("a", key(key_down, 65, 30)),
              (InputInjectionResult{false, "keyboard", ENOENT}));
    set_hook({});
    EXPECT_EQ(dispatcher_->inject("a", key(key_up, 65, 30)),
              (InputInjectionResult{false, "keyboard_state", 0}));
    EXPECT_EQ(dispatcher_->inject("a", button(up, RemoteMouseButton::right)),
              (InputInjectionResult{false, "mouse_state", 0}));

    // A wheel moves first and carries its delta; a move sends only the move.
    take_calls();
    auto wheel = button(ViewerInputEventType::wheel, RemoteMouseButton::none);
    wheel.wheel_delta = -240;
    EXPECT_EQ(dispatcher_->inject("a", wheel), (InputInjectionResult{true, "mouse", 0}));
    EXPECT_EQ(dispatcher_->inject("a", button(ViewerInputEventType::move, RemoteMouseButton::none)),
              (InputInjectionResult{true, "cursor", 0}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{Moved{10, 20}, MouseInjection{0x0800, 0xFFFFFF10},
                                               Moved{10, 20}}));
}

TEST_F(DispatcherTest, WorkerExceptionsReachTheirCallerAndTheWorkerGoesOn) {
    set_hook([](const Call&) -> std::uint32_t { throw std::logic_error("backend broke"); });
    // The hook's exception is rethrown to the caller of inject with its message intact.
    EXPECT_EQ(test_support::error_of<std::logic_error>(
                  [&] { dispatcher_->inject("a", key(key_down, 65, 30)); }),
              "backend broke");
    // The throwing press was never booked, so nothing is left to release.
    EXPECT_EQ(dispatcher_->release_all(), (InputReleaseResult{}));
    set_hook({});
    // The same dispatcher serves the next request normally.
    EXPECT_EQ(dispatcher_->inject("a", key(key_down, 65, 30)),
              (InputInjectionResult{true, "keyboard", 0}));
}

TEST_F(DispatcherTest, ReleaseAllLetsGoNewestFirstKeysBeforeButtons) {
    dispatcher_->inject("a", key(key_down, 65, 30));
    dispatcher_->inject("b", key(key_down, 0x26, 0x48, true));
    dispatcher_->inject("a", button(down, RemoteMouseButton::x2));
    take_calls();
    // The key held last, b's extended Up, goes first and then A; the x2 button was pressed after
    // both but comes only after all keys.
    EXPECT_EQ(dispatcher_->release_all(), (InputReleaseResult{3, 3, 0}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{KeyboardInjection{0, 0x48, scan_flag | 0x3},
                                               KeyboardInjection{0, 30, scan_flag | 0x2},
                                               MouseInjection{0x0100, 2}}));
    EXPECT_EQ(dispatcher_->release_all(), (InputReleaseResult{}));
}

TEST_F(DispatcherTest, AFailedReleaseStaysHeldAndIsRetried) {
    dispatcher_->inject("a", key(key_down, 0x10, 0x2A));
    dispatcher_->inject("a", button(down, RemoteMouseButton::middle));
    dispatcher_->inject("b", button(down, RemoteMouseButton::middle));
    std::atomic<int> failures{1};
    set_hook([&](const Call& call) -> std::uint32_t {
        return std::holds_alternative<KeyboardInjection>(call) && failures-- > 0 ? EPROTO : 0;
    });
    take_calls();
    // The first keyboard call fails, so Shift stays booked; the middle button is taken off a's
    // holders without an injection because b still holds it.
    EXPECT_EQ(dispatcher_->release_viewer("a"), (InputReleaseResult{2, 1, 1}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{KeyboardInjection{0, 0x2A, scan_flag | 0x2}}))
        << "the shared middle button stays down for b";
    // Releasing again retries the failed Shift; b, the middle button's last holder, then lets it
    // go with 0x0040.
    EXPECT_EQ(dispatcher_->release_viewer("a"), (InputReleaseResult{1, 1, 0}));
    EXPECT_EQ(dispatcher_->release_viewer("b"), (InputReleaseResult{1, 1, 0}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{KeyboardInjection{0, 0x2A, scan_flag | 0x2},
                                               MouseInjection{0x0040, 0}}));
    EXPECT_EQ(dispatcher_->release_viewer(""), (InputReleaseResult{}));

    // A button record without up flags can never be let go.
    EXPECT_EQ(dispatcher_->inject("c", button(down, RemoteMouseButton::none)),
              (InputInjectionResult{true, "cursor", 0}));
    // A press of no button books a record with no up flags, so every release counts it as still
    // held.
    EXPECT_EQ(dispatcher_->release_viewer("c"), (InputReleaseResult{1, 0, 1}));
}

TEST_F(DispatcherTest, StoppingReleasesTwiceMoreAndRefusesNewRequests) {
    dispatcher_->inject("a", key(key_down, 0x11, 0x1D));
    std::vector<std::string> during_stop;
    // A raw pointer is kept because reset stores null in dispatcher_ before deleting the object,
    // so dispatcher_ cannot reach it from inside the hook.
    RemoteInputDispatcher* dispatcher = dispatcher_.get();
    std::atomic<int> releases{0};
    set_hook([&](const Call&) -> std::uint32_t {
        // The first release comes through the queue; the two after it run once the stop began.
        if (++releases == 2) {
            during_stop.push_back(test_support::error_of<std::runtime_error>(
                [&] { dispatcher->inject("a", key(key_down, 65, 30)); }));
            const auto released = dispatcher->release_viewer("a");
            during_stop.push_back(released == InputReleaseResult{} ? "zero" : "counted");
        }
        return EPROTO;
    });
    take_calls();
    // Destroying the dispatcher stops it; the hook fails each release, so Ctrl stays booked for
    // each try, three in all.
    dispatcher_.reset();
    EXPECT_EQ(releases.load(), 3);
    // Once stopping has begun, inject throws with this message, and release_viewer returns zero
    // counts instead of releasing.
    EXPECT_EQ(during_stop,
              (std::vector<std::string>{"The remote input dispatcher is stopping.", "zero"}));
    for (const auto& call : take_calls()) {
        EXPECT_EQ(call, Call{(KeyboardInjection{0, 0x1D, scan_flag | 0x2})});
    }
}

TEST_F(DispatcherTest, ConcurrentInjectsAndReleasesKeepOrderAndLoseNothing) {
    // Each viewer thread owns scan 0x10 plus its index, so order can be checked per key; even
    // rounds release with a key up, odd rounds with release_viewer.
    constexpr int viewers = 4;
    constexpr int rounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int v = 0; v < viewers; ++v) {
        threads.emplace_back([&, v] {
            const std::string identity = "viewer-" + std::to_string(v);
            const auto scan = static_cast<std::uint32_t>(0x10 + v);  // a key of its own
            for (int i = 0; i < rounds; ++i) {
                if (!dispatcher_->inject(identity, key(key_down, 0, scan)).applied) ++refused;
                if (i % 2 == 0) {
                    if (!dispatcher_->inject(identity, key(key_up, 0, scan)).applied) ++refused;
                } else if (dispatcher_->release_viewer(identity) != InputReleaseResult{1, 1, 0}) {
                    ++refused;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
    const auto calls = take_calls();
    // Every round gives one press and one release: 4 × 200 × 2 = 1600 calls.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(viewers * rounds * 2));
    // Per key, presses and releases alternate: no request overtook another of its thread.
    std::map<std::uint32_t, std::uint32_t> last_flags;
    for (const auto& call : calls) {
        const auto& injected = std::get<KeyboardInjection>(call);
        const auto previous = last_flags.find(injected.scan);
        if (previous != last_flags.end()) {
            // For one scan, the key-up bit must flip between consecutive calls, starting with a
            // press, or a request overtook an earlier one from the same thread.
            EXPECT_NE(previous->second & keyeventf_keyup, injected.flags & keyeventf_keyup);
        } else {
            EXPECT_EQ(injected.flags & keyeventf_keyup, 0U);
        }
        last_flags[injected.scan] = injected.flags;
    }
    // Every press was matched, so nothing is left booked.
    EXPECT_EQ(dispatcher_->release_all(), (InputReleaseResult{}));
}

}  // namespace
}  // namespace brenmarlow::client
