#pragma once
// How a second start of the same product reaches the window of the first: the entry's
// single-instance listener calls `activate`, and the window, while it is shown, has set a
// handler that brings it forward. An activation that arrives while no handler is set (during
// sign-in, between two windows) is kept and delivered when the next handler is set.
//
// Threading: any thread. The handler runs on the caller's thread (the listener's), so it may
// only post to the UI thread. clear_handler waits for a handler call in progress, so nothing
// the handler captured is used after clear_handler returns.

#include <functional>
#include <mutex>

namespace brenmarlow::launcher {

class InstanceActivation {
  public:
    void set_handler(std::function<void()> bring_forward);
    void clear_handler();
    void activate();

  private:
    std::mutex mutex_;  // held while the handler runs
    std::function<void()> handler_;
    bool pending_ = false;
};

}  // namespace brenmarlow::launcher
