#pragma once
// One keyboard or mouse action of a viewer and its key=value text. The writer never fails; the
// reader is strict and throws std::invalid_argument with one English sentence. No shared state:
// every function may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmarlow::client {

enum class ViewerInputEventType : std::uint8_t {
    move = 0,
    button_down = 1,
    button_up = 2,
    key_down = 3,
    key_up = 4,
    wheel = 5,
    horizontal_wheel = 6,
};

enum class RemoteMouseButton : std::uint8_t {
    none = 0,
    left = 1,
    right = 2,
    middle = 3,
    x1 = 4,
    x2 = 5
};

// Bits of ViewerInputEvent::modifiers.
inline constexpr std::uint32_t input_modifier_shift = 0x01;
inline constexpr std::uint32_t input_modifier_ctrl = 0x02;
inline constexpr std::uint32_t input_modifier_alt = 0x04;
inline constexpr std::uint32_t input_modifier_left_button = 0x08;
inline constexpr std::uint32_t input_modifier_right_button = 0x10;
inline constexpr std::uint32_t input_modifier_middle_button = 0x20;
inline constexpr std::uint32_t input_modifier_x1_button = 0x40;
inline constexpr std::uint32_t input_modifier_x2_button = 0x80;

// Longest text the reader accepts; longer texts are refused before any field is looked at.
inline constexpr std::size_t max_viewer_input_event_bytes = 2048;

struct ViewerInputEvent {
    ViewerInputEventType type = ViewerInputEventType::move;
    RemoteMouseButton button = RemoteMouseButton::none;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t vk = 0;
    std::uint32_t scan = 0;
    std::uint32_t modifiers = 0;
    std::int32_t wheel_delta = 0;
    std::uint64_t timestamp = 0;
    bool extended = false;
    bool repeated = false;

    bool operator==(const ViewerInputEvent&) const = default;
};

// Key and wheel events carry no pointer position; every other type does.
bool is_pointer_input_event(ViewerInputEventType type);

std::string format_viewer_input_event(const ViewerInputEvent& event);
ViewerInputEvent parse_viewer_input_event(std::string_view text);

// value + offset, or std::invalid_argument "Translated input coordinate is out of range: <field>".
std::int32_t add_coordinate_checked(std::int32_t value, std::int32_t offset,
                                    std::string_view field);

// The rectangle of the virtual desktop that the host captures.
struct InputCaptureBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Turns the frame coordinates of a pointer event into desktop coordinates, checked against the
// bounds (a copy the caller took under the bounds' lock); key events pass unchanged.
ViewerInputEvent translate_input_to_desktop(const ViewerInputEvent& event,
                                            const InputCaptureBounds& bounds);

}  // namespace brenmarlow::client
