/*
 * key_event and pointer_event fill only the fields each kind of event uses: type, virtual key,
 * scan code and extended flag for keys; type, button, position (10, 20 by default) and wheel delta
 * for the pointer. All other fields keep ViewerInputEvent's defaults.
 */
#pragma once
// Events as a viewer sends them, for the injection tests.

#include "input/viewer_input_event.h"

namespace brenmarlow::client {

inline ViewerInputEvent key_event(ViewerInputEventType type, std::uint32_t vk, std::uint32_t scan,
                                  bool extended = false) {
    ViewerInputEvent event;
    event.type = type;
    event.vk = vk;
    event.scan = scan;
    event.extended = extended;
    return event;
}

inline ViewerInputEvent pointer_event(ViewerInputEventType type, RemoteMouseButton button,
                                      std::int32_t x = 10, std::int32_t y = 20,
                                      std::int32_t wheel_delta = 0) {
    ViewerInputEvent event;
    event.type = type;
    event.button = button;
    event.x = x;
    event.y = y;
    event.wheel_delta = wheel_delta;
    return event;
}

}  // namespace brenmarlow::client
