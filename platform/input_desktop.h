#pragma once
// What a thread that follows the input desktop (the X display of the active session) learns
// when it checks it. Screen capture and input injection follow it on connections of their own
// and answer with the same three states.

#include <cstdint>

namespace brenmarlow::platform {

// `switched`: the desktop is a new one, and what the thread built on the old one is rebuilt.
enum class InputDesktopStatus : std::int32_t { unchanged = 0, switched = 1, failed = 2 };

}  // namespace brenmarlow::platform
