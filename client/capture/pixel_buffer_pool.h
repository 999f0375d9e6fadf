#pragma once
// Pixel buffers handed back by the encoding thread for the capture thread to fill again, so that
// a steady stream of frames of one size allocates (and faults in) no new memory per frame.
//
// Threading: take and give are safe from any thread; mutex_ guards the buffers.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/capture/capture_types.h"

namespace brenmarlow::client {

class PixelBufferPool {
  public:
    explicit PixelBufferPool(std::size_t max_buffers = 2) : max_buffers_(max_buffers) {}

    // A buffer with its old capacity, or an empty one.
    std::vector<std::uint8_t> take() {
        std::lock_guard lock(mutex_);
        if (buffers_.empty()) return {};
        auto buffer = std::move(buffers_.back());
        buffers_.pop_back();
        return buffer;
    }
    // Only owned bytes come back; a shared block returns to its own producer.
    void give(BgraPixels&& pixels) { give(pixels.release_owned()); }
    void give(std::vector<std::uint8_t>&& buffer) {
        if (buffer.capacity() == 0) return;
        std::lock_guard lock(mutex_);
        if (buffers_.size() < max_buffers_) buffers_.push_back(std::move(buffer));
    }

  private:
    std::mutex mutex_;
    std::size_t max_buffers_;
    std::vector<std::vector<std::uint8_t>> buffers_;
};

}  // namespace brenmarlow::client
