#pragma once
// The injection backend the remote input dispatcher drives, and the records it takes. The key and
// mouse records carry the Windows SendInput flag values: they are what a viewer's event implies,
// and every backend (XTest, the tests' fake) reads the same values.
//
// Threading: a backend is used only from the dispatcher's worker thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input/viewer_input_event.h"
#include "platform/input_desktop.h"

namespace brenmarlow::client {

inline constexpr std::uint32_t keyeventf_extendedkey = 0x1;
inline constexpr std::uint32_t keyeventf_keyup = 0x2;
inline constexpr std::uint32_t keyeventf_scancode = 0x8;

inline constexpr std::uint32_t mouseeventf_leftdown = 0x0002;
inline constexpr std::uint32_t mouseeventf_leftup = 0x0004;
inline constexpr std::uint32_t mouseeventf_rightdown = 0x0008;
inline constexpr std::uint32_t mouseeventf_rightup = 0x0010;
inline constexpr std::uint32_t mouseeventf_middledown = 0x0020;
inline constexpr std::uint32_t mouseeventf_middleup = 0x0040;
inline constexpr std::uint32_t mouseeventf_xdown = 0x0080;
inline constexpr std::uint32_t mouseeventf_xup = 0x0100;
inline constexpr std::uint32_t mouseeventf_wheel = 0x0800;
inline constexpr std::uint32_t mouseeventf_hwheel = 0x1000;

struct KeyboardInjection {
    std::uint32_t vk = 0;    // low 16 bits used
    std::uint32_t scan = 0;  // low 16 bits used
    std::uint32_t flags = 0;
    bool operator==(const KeyboardInjection&) const = default;
};

struct MouseInjection {
    std::uint32_t flags = 0;
    std::uint32_t data = 0;  // wheel delta as a signed value, or the extra button 1 or 2
    bool operator==(const MouseInjection&) const = default;
};

// Errors are errno values: ENOENT no keycode for the key, ENOTCONN display lost, EPROTO request
// refused, EINVAL a record the backend cannot express.
class InputInjectionBackend {
  public:
    virtual ~InputInjectionBackend() = default;
    virtual bool move_cursor(std::int32_t x, std::int32_t y, std::uint32_t& error) = 0;
    virtual bool inject_keyboard(const KeyboardInjection& key, std::uint32_t& error) = 0;
    // A button or wheel action at the pointer's current position.
    virtual bool inject_mouse(const MouseInjection& mouse, std::uint32_t& error) = 0;
};

// What one mouse-side event needs: a pointer move first, then a button or wheel action (flags 0:
// none).
struct MouseInjectionPlan {
    bool move = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t flags = 0;
    std::uint32_t data = 0;
};

MouseInjectionPlan plan_mouse_injection(const ViewerInputEvent& event);

// The key record for a key event: by scan code when it is usable, else by virtual key.
KeyboardInjection plan_keyboard_injection(const ViewerInputEvent& event);

// The input desktop an injecting thread must follow. On X: the display of the active session;
// `switched` tells the backend to reconnect.
using platform::InputDesktopStatus;
struct InputDesktopTarget {
    InputDesktopStatus status = InputDesktopStatus::unchanged;
    std::uint32_t error = 0;  // errno value, meaningful for `failed`
    std::string display;      // X display name; empty: $DISPLAY
};
// Called with force set before every injected action.
using InputDesktopBinder = std::function<InputDesktopTarget(bool force)>;

// XTest on a connection of the backend's own, opened on first use (on the worker thread) and
// reopened after a switch or a broken connection. An empty binder follows $DISPLAY.
std::unique_ptr<InputInjectionBackend> make_xtest_input_injection_backend(
    InputDesktopBinder binder = {});

// Wheel deltas in Windows units (120 per notch) become whole clicks; smaller deltas add up, a
// change of direction drops what was left, and one event gives at most 100 clicks.
class WheelClickAccumulator {
  public:
    static constexpr std::int32_t max_clicks_per_event = 100;
    // Signed click count for this delta.
    std::int32_t add(std::int32_t delta);

  private:
    std::int64_t remainder_ = 0;
};

}  // namespace brenmarlow::client
