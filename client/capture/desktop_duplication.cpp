/*
 * Holds the pieces that join Desktop Duplication capture to the rest of capture. uncovered_areas
 * splits a rectangle into the bands that no given rectangle covers. compose_bgra_frames pastes
 * per-monitor frames into one frame spanning their union. capture_bgra_with_recovery runs a
 * capture through caller-supplied hooks and falls back to GDI when needed. On that fallback it
 * writes GDI into the caller's active backend, so later calls skip Desktop Duplication.
 */
#include "client/capture/desktop_duplication.h"

#include <algorithm>
#include <cstring>

namespace brenmarlow::client {

std::vector<CaptureBounds> uncovered_areas(const CaptureBounds& area,
                                           const std::vector<CaptureBounds>& covered) {
    const std::int64_t left = area.x;
    const std::int64_t right = std::int64_t{area.x} + area.width;
    const std::int64_t top = area.y;
    const std::int64_t bottom = std::int64_t{area.y} + area.height;
    // Horizontal bands between every top and bottom edge; within a band the covered columns are
    // the same on every row.
    std::vector<std::int64_t> edges{top, bottom};
    for (const auto& rect : covered) {
        // Edges are clamped to the area, so bands never leave it.
        edges.push_back(std::clamp<std::int64_t>(rect.y, top, bottom));
        edges.push_back(std::clamp<std::int64_t>(std::int64_t{rect.y} + rect.height, top, bottom));
    }
    std::sort(edges.begin(), edges.end());
    // Removing duplicate edges removes zero-height bands. An area with no height leaves one edge,
    // no bands and no gaps.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<CaptureBounds> gaps;
    for (std::size_t band = 0; band + 1 < edges.size(); ++band) {
        const std::int64_t y0 = edges[band];
        const std::int64_t y1 = edges[band + 1];
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        for (const auto& rect : covered) {
            // Empty rectangles cover nothing, although their clamped edges may still split bands.
            if (rect.width < 1 || rect.height < 1) continue;
            // Band edges include every rectangle's top and bottom, so any rectangle touching the
            // band spans it completely. This test keeps exactly those rectangles.
            if (rect.y > y0 || std::int64_t{rect.y} + rect.height < y1) continue;
            const std::int64_t x0 = std::max<std::int64_t>(rect.x, left);
            const std::int64_t x1 =
                std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, right);
            if (x0 < x1) spans.emplace_back(x0, x1);
        }
        // Sorting by start allows one sweep, and the max handles overlaps. On 0..100 with spans
        // (10,30) and (20,50), the gaps are 0..10 and 50..100.
        std::sort(spans.begin(), spans.end());
        std::int64_t cursor = left;
        auto add_gap = [&](std::int64_t x0, std::int64_t x1) {
            if (x0 < x1) {
                gaps.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                                static_cast<std::int32_t>(x1 - x0),
                                static_cast<std::int32_t>(y1 - y0), false});
            }
        };
        for (const auto& [x0, x1] : spans) {
            add_gap(cursor, x0);
            cursor = std::max(cursor, x1);
        }
        // Adds whatever lies right of the last covered column. Gaps in neighbouring bands are not
        // merged.
        add_gap(cursor, right);
    }
    return gaps;
}

BgraFrame compose_bgra_frames(const std::vector<BgraFrame>& frames) {
    if (frames.empty()) throw std::invalid_argument("BGRA composition requires at least one frame");
    std::vector<CaptureBounds> rectangles;
    for (const auto& frame : frames) {
        // Validation guarantees each frame's pixels cover every row copied below.
        validate_bgra_frame(frame);
        rectangles.push_back(frame.bounds);
    }
    // The union also enforces the 32-bit coordinate limits.
    const CaptureBounds whole = select_capture_bounds(rectangles, {CaptureMonitorMode::all, 0});
    // A width below 2^30 keeps width * 4 within the 32-bit stride. The total byte count must stay
    // below 0xFFFFFFFF.
    if (whole.width >= 0x40000000 ||
        static_cast<std::uint64_t>(whole.width) * 4 * static_cast<std::uint64_t>(whole.height) >=
            0xFFFFFFFFULL) {
        throw std::runtime_error("screen bitmap is too large to encode");
    }
    BgraFrame composed;
    composed.bounds = whole;
    composed.stride = static_cast<std::uint32_t>(whole.width) * 4;
    // The buffer is zero-filled, so union areas that no frame covers stay all-zero bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(composed.stride) *
                                     static_cast<std::size_t>(whole.height));
    // Frames are pasted in list order, so a later frame overwrites any earlier frame it overlaps.
    for (const auto& frame : frames) {
        // The union's x and y are the minimums, so these offsets are never negative.
        const auto column = static_cast<std::size_t>(frame.bounds.x - whole.x);
        const auto first_row = static_cast<std::size_t>(frame.bounds.y - whole.y);
        const std::size_t row_bytes = static_cast<std::size_t>(frame.bounds.width) * 4;
        for (std::int32_t row = 0; row < frame.bounds.height; ++row) {
            // Copies width * 4 bytes per row, leaving out any padding past the pixels in the
            // source stride.
            std::memcpy(
                pixels.data() + (first_row + static_cast<std::size_t>(row)) * composed.stride +
                    column * 4,
                frame.pixels.data() + static_cast<std::size_t>(row) * frame.stride, row_bytes);
        }
    }
    composed.pixels = std::move(pixels);
    return composed;
}

namespace {

std::optional<BgraFrame> on_timeout(CaptureBackend requested, bool first_frame,
                                    const DuplicationRecoveryHooks& hooks) {
    // Only automatic mode on its first frame takes one GDI frame here, and active stays unchanged.
    // Every other timeout returns no frame.
    if (requested == CaptureBackend::automatic && first_frame) return hooks.gdi_capture();
    return std::nullopt;
}

}  // namespace

std::optional<BgraFrame> capture_bgra_with_recovery(CaptureBackend requested,
                                                    CaptureBackend& active, bool first_frame,
                                                    const DuplicationRecoveryHooks& hooks) {
    // All four hooks must be set before anything runs, whichever path the call takes.
    if (!hooks.capture || !hooks.reinitialise || !hooks.gdi_capture || !hooks.release) {
        throw std::invalid_argument("Desktop Duplication BGRA recovery hooks must be populated");
    }
    // Once active is anything other than Desktop Duplication, every call goes straight to GDI.
    if (active != CaptureBackend::desktop_duplication) return hooks.gdi_capture();
    auto switch_to_gdi = [&]() -> std::optional<BgraFrame> {
        // Releases Desktop Duplication before marking GDI active, so nothing stays held once later
        // calls stop using it.
        hooks.release();
        active = CaptureBackend::gdi;
        return hooks.gdi_capture();
    };
    try {
        return hooks.capture();
    } catch (const DesktopDuplicationError& error) {
        if (error.kind() == DesktopDuplicationFailure::wait_timeout) {
            return on_timeout(requested, first_frame, hooks);
        }
        if (error.kind() == DesktopDuplicationFailure::access_lost) {
            try {
                // A lost access gets exactly one reinitialise and retry.
                hooks.reinitialise();
                return hooks.capture();
            } catch (const DesktopDuplicationError& retry_error) {
                if (retry_error.kind() == DesktopDuplicationFailure::wait_timeout) {
                    return on_timeout(requested, first_frame, hooks);
                }
                // An explicit backend request rethrows the retry's error rather than falling back.
                if (requested != CaptureBackend::automatic) throw;
            } catch (const std::exception&) {
                if (requested != CaptureBackend::automatic) throw;
            }
            return switch_to_gdi();
        }
        // Other Desktop Duplication failure kinds also fall back only in automatic mode.
        if (requested != CaptureBackend::automatic) throw;
    } catch (const std::exception&) {
        // Errors that are not Desktop Duplication errors follow the same rule.
        if (requested != CaptureBackend::automatic) throw;
    }
    return switch_to_gdi();
}

}  // namespace brenmarlow::client
