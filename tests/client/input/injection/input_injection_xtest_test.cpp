/*
 * Runs RemoteInputDispatcher against a real Xvfb server and reads back, through XEventRecorder,
 * the X events that each injected viewer event causes. The cases are scan codes landing on evdev
 * keycodes, virtual keys found by keysym, a keymap change picked up, buttons, wheels and motion as
 * X reports them, and a display that vanishes. The dispatcher learns its display only from
 * DisplayTarget's binder, so a test moves it to another server by calling set. Events are read in
 * order, so each test takes every event it causes before checking the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "client/input/injection/remote_input_dispatcher.h"
#include "platform/key_codes.h"
#include "tests/client/input/injection/input_events.h"
#include "tests/client/input/injection/x_event_recorder.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::client {
namespace {

// The display the injector follows, as the session's input desktop binding would report it.
struct DisplayTarget {
    // The binder runs on the dispatcher's side while the test thread calls set, so both go through
    // this lock.
    std::mutex mutex;
    std::string display;
    InputDesktopBinder binder() {
        // The bool argument is ignored; the lambda reports status unchanged, 0 and whatever name
        // was set last.
        return [this](bool) {
            std::lock_guard lock(mutex);
            return InputDesktopTarget{InputDesktopStatus::unchanged, 0, display};
        };
    }
    void set(std::string name) {
        std::lock_guard lock(mutex);
        display = std::move(name);
    }
};

class XtestInjectionTest : public ::testing::Test {
  protected:
    // recorder_ is built from xvfb_'s name in the initialiser list, which works only because xvfb_
    // is declared, and so constructed, before it.
    XtestInjectionTest() : recorder_(std::make_unique<XEventRecorder>(xvfb_->name())) {
        target_.set(xvfb_->name());
        dispatcher_ = RemoteInputDispatcher::start(target_.binder());
    }

    // Takes one recorded event per expected one, in order; a missing event stops the test, and a
    // mismatch prints the type and detail that did arrive.
    void expect_events(const std::vector<RecordedXEvent>& expected, const std::string& what) {
        for (const auto& event : expected) {
            const auto got = recorder_->next();
            ASSERT_TRUE(got) << what << ": nothing arrived";
            EXPECT_EQ(*got, event)
                << what << ": type " << int(got->type) << " detail " << int(got->detail);
        }
    }

    // Held by pointer so a test can kill the server and put a new one in its place.
    std::unique_ptr<test_support::XvfbDisplay> xvfb_ =
        std::make_unique<test_support::XvfbDisplay>();
    std::unique_ptr<XEventRecorder> recorder_;
    DisplayTarget target_;
    // Declared last so it is destroyed first, while the recorder and the server still exist.
    std::unique_ptr<RemoteInputDispatcher> dispatcher_;
};

TEST_F(XtestInjectionTest, EveryScanRowArrivesAsItsEvdevKeycode) {
    for (const auto& row : platform::scan_code_rows()) {
        // A scan row's X keycode is its evdev number plus the offset; for example, A's scan 0x1E
        // is expected as keycode 38 in later tests.
        const auto keycode = static_cast<std::uint8_t>(row.evdev + platform::evdev_keycode_offset);
        const auto what =
            "scan " + std::to_string(row.scan.scan) + (row.scan.extended ? " E0" : "");
        // The press and the release must both be applied before the pair of X events is read back,
        // and the row's scan code labels any failure.
        ASSERT_TRUE(dispatcher_
                        ->inject("v", key_event(ViewerInputEventType::key_down, 0, row.scan.scan,
                                                row.scan.extended))
                        .applied)
            << what;
        ASSERT_TRUE(dispatcher_
                        ->inject("v", key_event(ViewerInputEventType::key_up, 0, row.scan.scan,
                                                row.scan.extended))
                        .applied)
            << what;
        expect_events({{XCB_KEY_PRESS, keycode}, {XCB_KEY_RELEASE, keycode}}, what);
    }
}

TEST_F(XtestInjectionTest, VirtualKeysGoByKeysymAndAMissingKeysymIsNoKey) {
    int injected = 0;
    for (const auto& row : platform::virtual_key_rows()) {
        const auto what = "vk " + std::to_string(row.virtual_key);
        const auto result = dispatcher_->inject(
            "v", key_event(ViewerInputEventType::key_down, row.virtual_key, 0, false));
        // A keysym that is not on the server's map must be refused as keyboard/ENOENT; no event
        // comes, so nothing is read for that row.
        if (!recorder_->has_keysym(row.keysym)) {
            EXPECT_EQ(result, (InputInjectionResult{false, "keyboard", ENOENT})) << what;
            continue;
        }
        ASSERT_TRUE(result.applied) << what << " error " << result.error;
        ASSERT_TRUE(
            dispatcher_
                ->inject("v", key_event(ViewerInputEventType::key_up, row.virtual_key, 0, false))
                .applied);
        // The press and release must share one keycode, and that keycode's keysyms must include
        // the row's, which shows the key was found by keysym.
        const auto pressed = recorder_->next();
        const auto released = recorder_->next();
        ASSERT_TRUE(pressed && released) << what;
        EXPECT_EQ(pressed->type, XCB_KEY_PRESS) << what;
        EXPECT_EQ(*released, (RecordedXEvent{XCB_KEY_RELEASE, pressed->detail})) << what;
        const auto keysyms = recorder_->keysyms_of(pressed->detail);
        EXPECT_NE(std::find(keysyms.begin(), keysyms.end(), row.keysym), keysyms.end()) << what;
        ++injected;
    }
    // Guards against a map so sparse that the loop checked almost nothing.
    EXPECT_GT(injected, 100) << "the server's map should hold most keys";
}

TEST_F(XtestInjectionTest, ALayoutChangeIsFollowed) {
    // The F24 keysym and virtual key; the test needs a server that lacks F24 at first.
    constexpr xcb_keysym_t f24 = 0xffd5;
    const std::uint32_t vk_f24 = 0x87;
    if (recorder_->has_keysym(f24)) GTEST_SKIP() << "this server already maps F24";
    EXPECT_EQ(dispatcher_->inject("v", key_event(ViewerInputEventType::key_down, vk_f24, 0, false)),
              (InputInjectionResult{false, "keyboard", ENOENT}));
    // The recorder puts F24 on a free keycode; the same dispatcher then finds it without being
    // restarted, so it notices the keymap change.
    const auto keycode = recorder_->map_unused_keycode(f24);
    EXPECT_TRUE(
        dispatcher_->inject("v", key_event(ViewerInputEventType::key_down, vk_f24, 0, false))
            .applied);
    expect_events({{XCB_KEY_PRESS, keycode}}, "F24 after the change");
}

TEST_F(XtestInjectionTest, WithoutEvdevKeycodesScanCodesGoByKeysym) {
    // With keycode 111 emptied, the server's map no longer matches evdev numbering; the expected
    // results show scan codes then resolved by keysym.
    recorder_->set_keysym(111, 0);  // Up is no longer where the evdev numbering has it
    EXPECT_EQ(dispatcher_->inject("v", key_event(ViewerInputEventType::key_down, 0x26, 0x48, true)),
              (InputInjectionResult{false, "keyboard", ENOENT}))
        << "the server has no key with the Up keysym left";
    // A (vk 0x41, scan 0x1E) still arrives at keycode 38, where its keysym remains.
    EXPECT_TRUE(
        dispatcher_->inject("v", key_event(ViewerInputEventType::key_down, 0x41, 0x1E)).applied);
    expect_events({{XCB_KEY_PRESS, 38}}, "A by its keysym");
}

TEST_F(XtestInjectionTest, ButtonsWheelsAndThePointerArriveAsXSees) {
    using B = RemoteMouseButton;
    // Pairs each remote button with its X button number; x1 and x2 become 8 and 9.
    struct Case {
        B button;
        std::uint8_t x_button;
    };
    for (const auto& c : {Case{B::left, 1}, Case{B::middle, 2}, Case{B::right, 3}, Case{B::x1, 8},
                          Case{B::x2, 9}}) {
        ASSERT_TRUE(
            dispatcher_
                ->inject("v", pointer_event(ViewerInputEventType::button_down, c.button, 40, 50))
                .applied);
        ASSERT_TRUE(
            dispatcher_
                ->inject("v", pointer_event(ViewerInputEventType::button_up, c.button, 41, 51))
                .applied);
        expect_events({{XCB_BUTTON_PRESS, c.x_button}, {XCB_BUTTON_RELEASE, c.x_button}},
                      "button " + std::to_string(c.x_button));
    }

    const auto wheel = [&](ViewerInputEventType type, std::int32_t delta) {
        return dispatcher_->inject("v", pointer_event(type, B::none, 10, 10, delta)).applied;
    };
    // Two 60-unit steps add up to one 120-unit notch, so the recorder sees a single press and
    // release of button 4 and none for the first half.
    ASSERT_TRUE(wheel(ViewerInputEventType::wheel, 60));
    ASSERT_TRUE(wheel(ViewerInputEventType::wheel, 60));
    expect_events({{XCB_BUTTON_PRESS, 4}, {XCB_BUTTON_RELEASE, 4}}, "two half notches");
    // A horizontal +120 gives button 7 and −120 gives button 6.
    ASSERT_TRUE(wheel(ViewerInputEventType::horizontal_wheel, 120));
    ASSERT_TRUE(wheel(ViewerInputEventType::horizontal_wheel, -120));
    expect_events({{XCB_BUTTON_PRESS, 7},
                   {XCB_BUTTON_RELEASE, 7},
                   {XCB_BUTTON_PRESS, 6},
                   {XCB_BUTTON_RELEASE, 6}},
                  "horizontal");
    // −120 × 150 asks for 150 downward notches, but only 100 clicks of button 5 may come, and the
    // 100 ms wait below finds nothing further.
    ASSERT_TRUE(wheel(ViewerInputEventType::wheel, -120 * 150));
    for (int i = 0; i < 100; ++i) {
        expect_events({{XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5}}, "capped wheel");
    }
    EXPECT_FALSE(recorder_->next(std::chrono::milliseconds(100))) << "more than 100 clicks";

    ASSERT_TRUE(
        dispatcher_->inject("v", pointer_event(ViewerInputEventType::move, B::none, 321, 234))
            .applied);
    // getmouselocation --shell prints the X and Y lines first, so the first 12 characters hold
    // both coordinates.
    EXPECT_EQ(xvfb_->run("/usr/bin/xdotool", {"getmouselocation", "--shell"}).substr(0, 12),
              "X=321\nY=234\n");
}

TEST_F(XtestInjectionTest, ALostDisplayIsNotConnectedAndTheNextDisplayIsUsed) {
    // A display that other tests' servers, which take the first free numbers, never get once
    // this one is gone: the injector reconnects by name and must find nobody there.
    recorder_.reset();
    // The recorder is reset above before its server is replaced, so its connection never outlives
    // the display.
    xvfb_ = std::make_unique<test_support::XvfbDisplay>("1280x800x24", 1000 + ::getpid() % 30000);
    recorder_ = std::make_unique<XEventRecorder>(xvfb_->name());
    target_.set(xvfb_->name());
    const auto move = pointer_event(ViewerInputEventType::move, RemoteMouseButton::none, 5, 5);
    ASSERT_TRUE(dispatcher_->inject("v", move).applied);
    // The recorder goes before the kill so that only the dispatcher meets the lost server.
    recorder_.reset();
    xvfb_->kill();
    // The move is refused as cursor/ENOTCONN, and the second try checks that the reconnect by name
    // keeps failing and does not reach some other server.
    EXPECT_EQ(dispatcher_->inject("v", move), (InputInjectionResult{false, "cursor", ENOTCONN}));
    EXPECT_EQ(dispatcher_->inject("v", move), (InputInjectionResult{false, "cursor", ENOTCONN}));

    xvfb_ = std::make_unique<test_support::XvfbDisplay>();
    recorder_ = std::make_unique<XEventRecorder>(xvfb_->name());
    target_.set(xvfb_->name());
    // Scan 30 is A and must land on the new server, found only through the name now set on
    // target_.
    EXPECT_TRUE(
        dispatcher_->inject("v", key_event(ViewerInputEventType::key_down, 0, 30, false)).applied);
    expect_events({{XCB_KEY_PRESS, 38}}, "A on the new display");
}

}  // namespace
}  // namespace brenmarlow::client
