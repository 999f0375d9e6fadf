/*
 * Hands a second-start activation to the window's bring-forward handler under one mutex, or keeps
 * it as a pending flag until the next handler is set.
 */
#include "launcher/instance_activation.h"

#include <utility>

namespace brenmarlow::launcher {

void InstanceActivation::set_handler(std::function<void()> bring_forward) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(bring_forward);
    if (handler_ && pending_) {
        pending_ = false;
        handler_();
    }
}

void InstanceActivation::clear_handler() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
}

void InstanceActivation::activate() {
    std::lock_guard lock(mutex_);
    if (handler_) {
        handler_();
    } else {
        // Repeated activations collapse into one.
        pending_ = true;
    }
}

}  // namespace brenmarlow::launcher
