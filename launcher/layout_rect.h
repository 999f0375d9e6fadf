#pragma once
// A rectangle of the launcher window in client pixels. Painters, hit tests and control placement
// all compute these on demand; nothing caches them.

#include <cstdint>

namespace brenmarlow::launcher {

struct LayoutRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    std::int32_t right() const { return x + width; }
    std::int32_t bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    // Right and bottom edges are exclusive, so neighbouring cells never share a point.
    bool contains(std::int32_t px, std::int32_t py) const {
        return !empty() && px >= x && px < right() && py >= y && py < bottom();
    }
    // False for an empty rectangle whatever the other one is.
    bool intersects(const LayoutRect& other) const {
        if (empty() || other.empty()) {
            return false;
        }
        return x < other.right() && other.x < right() && y < other.bottom() && other.y < bottom();
    }
    friend bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

inline LayoutRect inflate_rect(const LayoutRect& rect, std::int32_t margin) {
    return {rect.x - margin, rect.y - margin, rect.width + 2 * margin, rect.height + 2 * margin};
}

}  // namespace brenmarlow::launcher
