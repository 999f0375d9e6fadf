#pragma once
// Condition polling for relay tests, free of the relay itself.

#include <chrono>
#include <functional>
#include <thread>

namespace brenmarlow::server::testing {

// Polls until the condition holds or the time runs out. The default limit only guards against a
// hang, so it leaves room for a loaded machine; a wait whose length is the behaviour passes its
// own.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace brenmarlow::server::testing
