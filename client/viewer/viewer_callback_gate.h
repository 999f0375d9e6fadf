#pragma once
// The door through which the viewer session's worker threads reach the window and shared session
// state. Shutdown closes it and waits, with a time-out, until no callback is still inside; a
// thread that is itself inside a callback is refused that wait instead of deadlocking.
//
// Threading: every member is safe from any thread; mutex_ guards every field and quiescent_ is
// broadcast outside it. Entries nest per thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace brenmarlow::client {

class ViewerSessionCallbackGate {
  public:
    // One entry into the gate; leaving happens once, at release or destruction.
    class Lease {
      public:
        Lease() = default;
        Lease(ViewerSessionCallbackGate* gate, std::thread::id id) : gate_(gate), id_(id) {}
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        explicit operator bool() const { return gate_ != nullptr; }
        void release();

      private:
        ViewerSessionCallbackGate* gate_ = nullptr;
        std::thread::id id_;
    };

    ViewerSessionCallbackGate() = default;
    ViewerSessionCallbackGate(const ViewerSessionCallbackGate&) = delete;
    ViewerSessionCallbackGate& operator=(const ViewerSessionCallbackGate&) = delete;

    // An empty lease once the gate is closed: the caller skips its work.
    Lease enter();
    void leave(std::thread::id id);
    void close();
    // True when no callback is in flight, within the time-out (0 or less: no waiting). False at
    // once from a thread that is inside the gate.
    bool wait_until_quiescent(std::int64_t timeout_ms);

  private:
    std::mutex mutex_;
    std::condition_variable quiescent_;
    bool closed_ = false;
    std::uint64_t active_ = 0;
    std::map<std::thread::id, std::uint64_t> entries_by_thread_;
};

}  // namespace brenmarlow::client
