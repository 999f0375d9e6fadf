#pragma once
// The byte vector that holds a decoded picture. Its allocator leaves new bytes uninitialised: a
// picture is written in full right after it is sized, and zero-filling 8 MB first for every 1080p
// picture costs a third of the decode.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace brenmarlow::client {

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

template <typename T, typename U>
bool operator==(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) {
    return true;
}

using PixelBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace brenmarlow::client
