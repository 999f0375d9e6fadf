#include "server/connection/payload_recycler.h"

#include <algorithm>
#include <utility>

namespace brenmarlow::server {
namespace {

// Owns the frame and sends its payload home when the shared frame dies.
struct RecycledFrame {
    protocol::Frame frame;
    std::shared_ptr<PayloadRecycler> home;

    RecycledFrame(protocol::Frame moved, std::shared_ptr<PayloadRecycler> owner)
        : frame(std::move(moved)), home(std::move(owner)) {}
    RecycledFrame(const RecycledFrame&) = delete;
    RecycledFrame& operator=(const RecycledFrame&) = delete;
    ~RecycledFrame() {
        if (home) home->give_back(std::move(frame.payload));
    }
};

}  // namespace

PayloadRecycler::PayloadRecycler() {
    // give_back never allocates: one slot over the bound for the buffer being sorted out.
    spare_.reserve(max_buffers + 1);
}

protocol::Bytes PayloadRecycler::take(std::size_t length) {
    // A fit holds the frame and wastes at most as much again: a key frame's buffer spent on a
    // small delta would leave the next key frame to fresh memory.
    const std::size_t most_room = std::max(2 * length, small_frame_room);
    std::lock_guard lock(mutex_);
    auto fit = spare_.end();
    auto grower = spare_.end();
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        const std::size_t room = it->capacity();
        if (room >= length) {
            if (room <= most_room && (fit == spare_.end() || room < fit->capacity())) fit = it;
        } else if (grower == spare_.end() || room > grower->capacity()) {
            grower = it;
        }
    }
    auto chosen = fit != spare_.end() ? fit : grower;
    if (chosen == spare_.end()) return {};
    protocol::Bytes buffer = std::move(*chosen);
    held_bytes_ -= buffer.capacity();
    *chosen = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void PayloadRecycler::give_back(protocol::Bytes buffer) noexcept {
    buffer.clear();
    const std::size_t room = buffer.capacity();
    if (room == 0 || room > max_held_bytes) return;
    protocol::Bytes dropped;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(buffer));
    held_bytes_ += room;
    if (spare_.size() > max_buffers || held_bytes_ > max_held_bytes) {
        // One drop is enough: the newcomer alone fits the bound and the rest did before it.
        auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                         [](const protocol::Bytes& a, const protocol::Bytes& b) {
                                             return a.capacity() < b.capacity();
                                         });
        if (held_bytes_ - smallest->capacity() > max_held_bytes) {
            // Only the newcomer over the bound's room: it goes, the kept ones stay.
            smallest = spare_.end() - 1;
        }
        held_bytes_ -= smallest->capacity();
        dropped = std::move(*smallest);
        *smallest = std::move(spare_.back());
        spare_.pop_back();
    }
}

std::size_t PayloadRecycler::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_bytes_;
}

std::size_t PayloadRecycler::held_buffers() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
}

std::shared_ptr<const protocol::Frame> share_recycled_frame(protocol::Frame frame,
                                                            std::shared_ptr<PayloadRecycler> home) {
    auto holder = std::make_shared<RecycledFrame>(std::move(frame), std::move(home));
    return {holder, &holder->frame};
}

}  // namespace brenmarlow::server
