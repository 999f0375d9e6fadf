#pragma once
// What one injected event and one release of held input came to. Apart from the dispatcher so
// that code which only passes results along (the host session's hooks) needs no backend types.

#include <cstdint>
#include <string>

namespace brenmarlow::client {

struct InputInjectionResult {
    bool applied = false;
    std::string operation;  // "cursor", "mouse", "keyboard", "keyboard-shared", or a refusal
    std::uint32_t error = 0;
    bool operator==(const InputInjectionResult&) const = default;
};

struct InputReleaseResult {
    std::uint64_t held = 0;
    std::uint64_t released = 0;
    std::uint64_t failed = 0;
    bool operator==(const InputReleaseResult&) const = default;
};

}  // namespace brenmarlow::client
