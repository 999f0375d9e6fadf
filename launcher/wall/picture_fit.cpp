/*
 * Computes where a host's picture sits inside an area and where its cursor lands on that picture.
 * fit_picture_rect scales by the tighter ratio, rounds with +0.5 and centres the result.
 * host_cursor_box scales the cursor by the destination's own x and y ratios using round_half_away.
 * It refuses any box whose edges would leave the 32-bit range.
 */
#include "launcher/wall/picture_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brenmarlow::launcher {

std::int32_t round_half_away(double value) {
    // NaN has no integer value; returning 0 avoids an undefined cast.
    if (std::isnan(value)) {
        return 0;
    }
    // std::round already takes halves away from zero; the clamp keeps the cast defined.
    return static_cast<std::int32_t>(std::clamp(std::round(value), -2147483648.0, 2147483647.0));
}

LayoutRect fit_picture_rect(std::int32_t area_width, std::int32_t area_height,
                            std::int32_t picture_width, std::int32_t picture_height) {
    if (area_width <= 0 || area_height <= 0 || picture_width <= 0 || picture_height <= 0) {
        return {};
    }
    // The smaller ratio makes both sides fit. For an area of 1920 x 1080 and a picture of 1280 x
    // 1024, the scale is 1080/1024. That gives 1350 x 1080 at offset (285, 0).
    const double scale = std::min(static_cast<double>(area_height) / picture_height,
                                  static_cast<double>(area_width) / picture_width);
    // Adding 0.5 and then truncating rounds these positive values to the nearest integer. The
    // clamp keeps each side between 1 pixel and the area.
    const auto width =
        std::clamp(static_cast<std::int32_t>(scale * picture_width + 0.5), 1, area_width);
    const auto height =
        std::clamp(static_cast<std::int32_t>(scale * picture_height + 0.5), 1, area_height);
    return {(area_width - width) / 2, (area_height - height) / 2, width, height};
}

std::optional<LayoutRect> host_cursor_box(const LayoutRect& destination, std::int32_t picture_width,
                                          std::int32_t picture_height, const CursorBox& cursor) {
    if (!cursor.visible || cursor.width == 0 || cursor.height == 0 || picture_width <= 0 ||
        picture_height <= 0 || destination.width <= 0 || destination.height <= 0) {
        return std::nullopt;
    }
    // Separate factors are used because the destination need not keep the picture's aspect ratio.
    const double sx = static_cast<double>(destination.width) / picture_width;
    const double sy = static_cast<double>(destination.height) / picture_height;
    // The position and size come from the host: a box whose edges leave the coordinate range
    // is not drawn rather than wrapped around.
    const std::int64_t x = std::int64_t{destination.x} + round_half_away(sx * cursor.x);
    const std::int64_t y = std::int64_t{destination.y} + round_half_away(sy * cursor.y);
    // A cursor shrunk below one pixel, or one with a negative size, is still drawn as 1 pixel.
    const std::int64_t width = std::max(1, round_half_away(sx * cursor.width));
    const std::int64_t height = std::max(1, round_half_away(sy * cursor.height));
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    if (x < low || y < low || x + width > high || y + height > high) {
        return std::nullopt;
    }
    return LayoutRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                      static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

}  // namespace brenmarlow::launcher
