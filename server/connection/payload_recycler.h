#pragma once
// Payload buffers a connection hands back once the last holder of a received frame lets go,
// so that the next frame lands in memory that is already mapped. A large frame in fresh
// memory costs a page fault per page and, when freed, an unmap that flushes every core's TLB;
// at a key frame a second that was most of the frame's cost in the relay.
//
// Threading: safe from any thread; the connection's reader takes, whichever thread drops a
// frame's last reference gives back.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/frame.h"

namespace brenmarlow::server {

class PayloadRecycler {
  public:
    // A few buffers: a key frame still cached and the one being filled, plus small ones.
    static constexpr std::size_t max_buffers = 4;
    // What one connection may keep beyond the frames it is sending.
    static constexpr std::size_t max_held_bytes = 4u << 20;

    PayloadRecycler();
    PayloadRecycler(const PayloadRecycler&) = delete;
    PayloadRecycler& operator=(const PayloadRecycler&) = delete;

    // Room any buffer may have for a small frame.
    static constexpr std::size_t small_frame_room = 64u << 10;

    // An empty buffer: the one with the least room that holds `length` bytes without wasting
    // more than as much again, else the roomiest that is too small (it grows), else a new one.
    protocol::Bytes take(std::size_t length);
    // Kept for a later take unless it alone is over the bound; the smallest go first.
    void give_back(protocol::Bytes buffer) noexcept;

    std::size_t held_bytes() const;
    std::size_t held_buffers() const;

  private:
    mutable std::mutex mutex_;
    std::vector<protocol::Bytes> spare_;
    std::size_t held_bytes_ = 0;
};

// The frame shared with every queue that sends it; its payload goes back to `home` (when
// there is one) after the last queue let go.
std::shared_ptr<const protocol::Frame> share_recycled_frame(protocol::Frame frame,
                                                            std::shared_ptr<PayloadRecycler> home);

}  // namespace brenmarlow::server
