#pragma once
// Where a host's picture and its cursor land in a box: the letterboxed fit and the cursor's box
// scaled from picture pixels. The painters draw with these and a tile compares them to skip
// repaints that would change nothing on screen. Pure functions, any thread.

#include <cstdint>
#include <optional>

#include "launcher/layout_rect.h"

namespace brenmarlow::launcher {

// Nearest integer; halves go away from zero (-1.5 gives -2).
std::int32_t round_half_away(double value);

// The picture letterboxed into the area, relative to the area; empty for any size <= 0.
LayoutRect fit_picture_rect(std::int32_t area_width, std::int32_t area_height,
                            std::int32_t picture_width, std::int32_t picture_height);

struct CursorBox {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};
// The host cursor's box scaled from picture pixels into `destination`; nothing when hidden, empty
// or when either size is not positive. A shown cursor is at least 1 x 1.
std::optional<LayoutRect> host_cursor_box(const LayoutRect& destination, std::int32_t picture_width,
                                          std::int32_t picture_height, const CursorBox& cursor);

}  // namespace brenmarlow::launcher
