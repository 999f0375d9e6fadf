/*
 * Turns a viewer's input event into backend records that carry SendInput flag values, and turns
 * wheel deltas into whole clicks. plan_mouse_injection gives a pointer move plus an optional
 * button or wheel action. plan_keyboard_injection picks a scan code or a virtual key.
 * WheelClickAccumulator keeps a remainder between calls, so a backend that can only send discrete
 * clicks loses no partial motion.
 */
#include "client/input/injection/input_injection.h"

#include <algorithm>

namespace brenmarlow::client {
namespace {

constexpr std::uint32_t vk_pause = 0x13;
constexpr std::uint32_t vk_processkey = 0xE5;
constexpr std::uint32_t vk_packet = 0xE7;

struct ButtonFlags {
    std::uint32_t down;
    std::uint32_t up;
    std::uint32_t data;
};

// Both extra buttons share one flag pair and are told apart by data 1 or 2. none gives all zeros,
// so the plan carries only the move.
ButtonFlags flags_of(RemoteMouseButton button) {
    switch (button) {
        case RemoteMouseButton::left:
            return {mouseeventf_leftdown, mouseeventf_leftup, 0};
        case RemoteMouseButton::right:
            return {mouseeventf_rightdown, mouseeventf_rightup, 0};
        case RemoteMouseButton::middle:
            return {mouseeventf_middledown, mouseeventf_middleup, 0};
        case RemoteMouseButton::x1:
            return {mouseeventf_xdown, mouseeventf_xup, 1};
        case RemoteMouseButton::x2:
            return {mouseeventf_xdown, mouseeventf_xup, 2};
        case RemoteMouseButton::none:
            break;
    }
    return {0, 0, 0};
}

}  // namespace

// Every pointer event type first moves to the event's coordinates. Any other type returns the
// default plan, with move false and flags 0. A plain move also keeps flags 0.
MouseInjectionPlan plan_mouse_injection(const ViewerInputEvent& event) {
    MouseInjectionPlan plan;
    switch (event.type) {
        case ViewerInputEventType::move:
        case ViewerInputEventType::button_down:
        case ViewerInputEventType::button_up:
        case ViewerInputEventType::wheel:
        case ViewerInputEventType::horizontal_wheel:
            plan.move = true;
            plan.x = event.x;
            plan.y = event.y;
            break;
        default:
            return plan;
    }
    const auto button = flags_of(event.button);
    switch (event.type) {
        case ViewerInputEventType::button_down:
            plan.flags = button.down;
            plan.data = button.data;
            break;
        case ViewerInputEventType::button_up:
            plan.flags = button.up;
            plan.data = button.data;
            break;
        case ViewerInputEventType::wheel:
            plan.flags = mouseeventf_wheel;
            // The signed delta is stored bit for bit in the unsigned field, so -120 becomes
            // 0xFFFFFF88 and a backend gets -120 back by casting.
            plan.data = static_cast<std::uint32_t>(event.wheel_delta);
            break;
        case ViewerInputEventType::horizontal_wheel:
            plan.flags = mouseeventf_hwheel;
            plan.data = static_cast<std::uint32_t>(event.wheel_delta);
            break;
        default:
            break;
    }
    return plan;
}

KeyboardInjection plan_keyboard_injection(const ViewerInputEvent& event) {
    KeyboardInjection key;
    // A scan code from 1 to 255 is used unless the virtual key is one of the three excluded ones.
    // Scan 0, a larger scan code or an excluded key falls back to the virtual key. The extended
    // and key-up flags apply either way.
    const bool by_scan = event.scan >= 1 && event.scan <= 255 && event.vk != vk_pause &&
                         event.vk != vk_processkey && event.vk != vk_packet;
    if (by_scan) {
        key.scan = event.scan;
        key.flags |= keyeventf_scancode;
    } else {
        key.vk = event.vk;
    }
    if (event.extended) key.flags |= keyeventf_extendedkey;
    if (event.type == ViewerInputEventType::key_up) key.flags |= keyeventf_keyup;
    return key;
}

std::int32_t WheelClickAccumulator::add(std::int32_t delta) {
    constexpr std::int64_t notch = 120;
    // A change of direction drops what was left. For example, remainder 60 then delta -200 resets
    // to 0, gives -1 click and leaves -80.
    if ((delta > 0 && remainder_ < 0) || (delta < 0 && remainder_ > 0)) remainder_ = 0;
    remainder_ += delta;
    // Division truncates toward zero, so the remainder keeps the sign of the motion: delta 300
    // gives 2 clicks and leaves 60.
    const auto clicks = remainder_ / notch;
    remainder_ -= clicks * notch;
    // The remainder is 64-bit, so adding deltas cannot overflow it. Whole notches are already
    // taken out before the clamp, so a delta of 60000 gives 100 clicks and the other 400 are lost.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(clicks, -max_clicks_per_event, max_clicks_per_event));
}

}  // namespace brenmarlow::client
