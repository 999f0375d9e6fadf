/*
 * Geometry and frame bookkeeping for the viewer window: fitting a frame into the client area with
 * its aspect ratio kept, mapping mouse points back to frame pixels, placing the scaled remote
 * cursor and the statistics card, and timing repaint retries. ViewerFrameSlot holds the latest
 * decoded frame behind a mutex. Each submit takes a number from an atomic counter before it does
 * its work, and publish keeps the frame only if that number is still the newest one taken. Each
 * published frame adds the rectangles that changed since the previous frame to a pending set,
 * which the painter collects with take_changes.
 */
#include "client/viewer/viewer_window_logic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "media/jpeg_decode.h"

namespace brenmarlow::client {

// Letterboxes the frame: the smaller of the two axis scales keeps the whole picture visible, and
// the leftover space is split evenly. For a 1920x1080 frame in a 1000x1000 target the scale is
// about 0.521, giving a 1000x563 picture drawn at a top offset of (1000-563)/2 = 218.
std::optional<ViewerRect> fit_frame_rect(std::uint32_t frame_width, std::uint32_t frame_height,
                                         const ViewerRect& target) {
    const std::int32_t tw = target.width();
    const std::int32_t th = target.height();
    if (frame_width == 0 || frame_height == 0 || tw <= 0 || th <= 0) {
        return std::nullopt;
    }
    const double scale =
        std::min(static_cast<double>(th) / frame_height, static_cast<double>(tw) / frame_width);
    // Each side is rounded to nearest and kept at least one pixel, so an extreme aspect ratio
    // never gives a zero drawn side that later divisions would hit.
    const auto drawn_width =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(scale * frame_width + 0.5));
    const auto drawn_height =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(scale * frame_height + 0.5));
    ViewerRect drawn;
    drawn.left = target.left + static_cast<std::int32_t>((tw - drawn_width) / 2);
    drawn.top = target.top + static_cast<std::int32_t>((th - drawn_height) / 2);
    drawn.right = drawn.left + static_cast<std::int32_t>(drawn_width);
    drawn.bottom = drawn.top + static_cast<std::int32_t>(drawn_height);
    return drawn;
}

// A point in the letterbox bars gives nullopt. Inside the picture, the offset is scaled by frame
// size over drawn size in 64-bit arithmetic; with a 1920-wide frame drawn 1000 wide from left 0,
// client x 500 maps to 500*1920/1000 = 960.
std::optional<ViewerPoint> map_client_point_to_frame(std::uint32_t frame_width,
                                                     std::uint32_t frame_height,
                                                     const ViewerRect& client, ViewerPoint point) {
    const std::optional<ViewerRect> drawn = fit_frame_rect(frame_width, frame_height, client);
    if (!drawn || !drawn->contains(point.x, point.y)) {
        return std::nullopt;
    }
    const std::int64_t x =
        static_cast<std::int64_t>(point.x - drawn->left) * frame_width / drawn->width();
    const std::int64_t y =
        static_cast<std::int64_t>(point.y - drawn->top) * frame_height / drawn->height();
    return ViewerPoint{static_cast<std::int32_t>(std::clamp<std::int64_t>(x, 0, frame_width - 1)),
                       static_cast<std::int32_t>(std::clamp<std::int64_t>(y, 0, frame_height - 1))};
}

// A point outside the picture is first pulled to the nearest drawn pixel, so a drag that leaves
// the picture maps to an edge coordinate instead of nullopt. An empty frame or target still gives
// nullopt.
std::optional<ViewerPoint> map_clamped_client_point(std::uint32_t frame_width,
                                                    std::uint32_t frame_height,
                                                    const ViewerRect& client, ViewerPoint point) {
    const std::optional<ViewerRect> drawn = fit_frame_rect(frame_width, frame_height, client);
    if (!drawn) {
        return std::nullopt;
    }
    const ViewerPoint clamped{std::clamp(point.x, drawn->left, drawn->right - 1),
                              std::clamp(point.y, drawn->top, drawn->bottom - 1)};
    return map_client_point_to_frame(frame_width, frame_height, client, clamped);
}

// The frame's cursor is chosen when there is no side-channel cursor, or when both carry a capture
// timestamp and the side one is strictly older. A zero timestamp counts as unknown, so in that
// case the side cursor is kept; cursors built by cursor_from_protocol carry 0, so they lose to any
// side cursor.
std::optional<RemoteCursorState> choose_remote_cursor(
    const std::optional<RemoteCursorState>& frame_cursor,
    const std::optional<RemoteCursorState>& side_cursor) {
    if (frame_cursor &&
        (!side_cursor ||
         (side_cursor->capture_timestamp_ms != 0 && frame_cursor->capture_timestamp_ms != 0 &&
          side_cursor->capture_timestamp_ms < frame_cursor->capture_timestamp_ms))) {
        return frame_cursor;
    }
    return side_cursor;
}

// Scales position and size by the same factors as the picture, relative to the drawn rectangle's
// corner. For example, a frame 1920 wide drawn 960 wide gives sx 0.5, so a cursor at x 100 and 32
// wide lands 50 pixels in and 16 wide. A hidden or empty cursor, or an empty frame or drawn area,
// gives nothing to paint.
std::optional<ViewerRect> scale_cursor_rect(const RemoteCursorState& cursor,
                                            std::uint32_t frame_width, std::uint32_t frame_height,
                                            const ViewerRect& drawn) {
    if (!cursor.visible || cursor.width <= 0 || cursor.height <= 0 || frame_width == 0 ||
        frame_height == 0 || drawn.width() <= 0 || drawn.height() <= 0) {
        return std::nullopt;
    }
    const double sx = static_cast<double>(drawn.width()) / frame_width;
    const double sy = static_cast<double>(drawn.height()) / frame_height;
    const auto x = static_cast<std::int32_t>(std::round(cursor.x * sx));
    const auto y = static_cast<std::int32_t>(std::round(cursor.y * sy));
    // Width and height are kept at least 1, so a small cursor stays visible in a heavily shrunk
    // picture.
    const auto w =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(cursor.width * sx)));
    const auto h =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(cursor.height * sy)));
    return ViewerRect{drawn.left + x, drawn.top + y, drawn.left + x + w, drawn.top + y + h};
}

// The card sits 14 pixels in from the top-left corner, with 28 pixels taken off the available
// size. When expanded it is at most 960 wide: below 716 it uses two columns in two rows, otherwise
// four columns in one row, with a height of rows*68+67 (203 or 135) and a 38-pixel header. When
// the expanded card does not fit, the collapsed 36-pixel strip is used, and when not even a 164x36
// strip fits there is no card.
std::optional<StatsCardLayout> layout_stats_card(const ViewerRect& client, bool expanded) {
    const std::int32_t aw = client.width() - 28;
    const std::int32_t ah = client.height() - 28;
    const std::int32_t left = client.left + 14;
    const std::int32_t top = client.top + 14;
    const ViewerRect fallback{left, top, left + 224, top + 36};
    if (expanded && aw >= 360 && ah >= 100) {
        const std::int32_t cw = std::min(aw, 960);
        const bool narrow = cw - 36 < 680;
        StatsCardLayout layout;
        layout.columns = narrow ? 2 : 4;
        layout.rows = narrow ? 2 : 1;
        const std::int32_t card_height = layout.rows * 68 + 67;
        if (card_height > ah) {
            // The expanded card is too tall, so the collapsed strip is returned at its full 224
            // width; this fits because aw is at least 360 in this branch.
            return StatsCardLayout{fallback, fallback, false, 0, 0};
        }
        layout.expanded = true;
        layout.card = ViewerRect{left, top, left + cw, top + card_height};
        layout.header = ViewerRect{left, top, left + cw, top + 38};
        return layout;
    }
    if (aw >= 164 && ah >= 36) {
        const ViewerRect card{left, top, left + std::min(aw, 224), top + 36};
        return StatsCardLayout{card, card, false, 0, 0};
    }
    return std::nullopt;
}

// Returns the delay before retrying a failed paint, or nullopt when a retry for the same frame is
// already pending. A new frame number, a new size or a disarmed state restarts at 16 ms and bumps
// generation_, which wraps from UINT32_MAX to 1 and so never returns to 0. Repeated failures of
// one frame then wait 16, 32, 64, 128 and then 250 ms.
std::optional<std::int32_t> RepaintBackoff::on_paint_failed(std::uint64_t frame_number,
                                                            std::int32_t width, std::int32_t height,
                                                            bool timer_active) {
    static constexpr std::int32_t delays_ms[] = {16, 32, 64, 128, 250};
    if (!armed_ || frame_number != frame_number_ || width != width_ || height != height_) {
        generation_ = generation_ == UINT32_MAX ? 1 : generation_ + 1;
        armed_ = true;
        frame_number_ = frame_number;
        width_ = width;
        height_ = height;
        step_ = 0;
    } else if (timer_active) {
        return std::nullopt;
    }
    // step_ stops at 4, so the fifth retry and every later one reuse the 250 ms delay.
    const std::int32_t delay = delays_ms[std::min<std::uint32_t>(step_, 4)];
    if (step_ < 4) {
        ++step_;
    }
    return delay;
}

// Disarms, so the next failure starts over at 16 ms; generation_ changes just as it does when a
// new sequence starts.
void RepaintBackoff::reset() {
    armed_ = false;
    step_ = 0;
    generation_ = generation_ == UINT32_MAX ? 1 : generation_ + 1;
}

// A frame whose buffer came from a pool hands it back with its serial when its last owner releases
// it.
DecodedFrame::~DecodedFrame() {
    if (origin.pool != nullptr) origin.pool->give_back(std::move(pixels), origin.serial);
}

namespace {

constexpr std::uint32_t change_band_rows = PictureBands::band_rows;
constexpr std::uint32_t change_chunk_pixels = PictureBands::chunk_pixels;
// More rectangles than this are not worth a region: the window repaints everything.
constexpr std::size_t change_rect_limit = 256;

// Adds a band's rectangle, joined to the one above when their columns match.
void add_band_rect(std::vector<ViewerRect>& rects, const ViewerRect& rect) {
    // A rectangle is merged only when the new band starts exactly at the previous rectangle's
    // bottom and covers the same columns, so a vertical run of identical bands becomes one
    // rectangle.
    if (!rects.empty() && rects.back().left == rect.left && rects.back().right == rect.right &&
        rects.back().bottom == rect.top) {
        rects.back().bottom = rect.bottom;
    } else {
        rects.push_back(rect);
    }
}

// Copies the rows into `target` (none: the rows stay where they are) and, when `previous` is a
// picture of the same size, records the bands in which they differ from it, each narrowed to its
// first and last differing chunk.
void copy_rows_noting_changes(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                              std::span<const std::uint8_t> pixels, const DecodedFrame* previous,
                              PixelBuffer* target, FrameChanges& changes) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    if (target != nullptr) target->resize(row_bytes * height);
    // Without a previous frame of the same size and buffer length, rows cannot be compared: the
    // whole picture counts as changed and rows are only copied.
    changes.everything = previous == nullptr || previous->width != width ||
                         previous->height != height ||
                         previous->pixels.size() != row_bytes * height;
    // Columns are compared in chunks; the last chunk may be partial, so close_band clamps its
    // right edge to width.
    const std::uint32_t chunks = (width + change_chunk_pixels - 1) / change_chunk_pixels;
    BandSpan band;  // in chunks
    // Turns the band's changed chunk range into a pixel rectangle for its rows, then resets the
    // span for the next band; a band with no difference adds nothing.
    const auto close_band = [&](std::uint32_t band_top, std::uint32_t band_bottom) {
        if (!band.changed()) return;
        add_band_rect(
            changes.rects,
            ViewerRect{static_cast<std::int32_t>(band.left * change_chunk_pixels),
                       static_cast<std::int32_t>(band_top),
                       static_cast<std::int32_t>(std::min(band.right * change_chunk_pixels, width)),
                       static_cast<std::int32_t>(band_bottom)});
        band = {};
    };
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* source = pixels.data() + static_cast<std::size_t>(row) * stride;
        if (!changes.everything) {
            widen_to_changed_chunks(source, previous->pixels.data() + row * row_bytes,
                                    static_cast<std::uint32_t>(row_bytes), change_chunk_pixels * 4,
                                    chunks, band);
            // A band closes after every change_band_rows rows and at the last row, so a short
            // final band still gets its rectangle; its top is the row rounded down to a band
            // boundary.
            if ((row + 1) % change_band_rows == 0 || row + 1 == height) {
                close_band(row / change_band_rows * change_band_rows, row + 1);
            }
        }
        // Only the tight width*4 bytes of each row are copied, which drops any padding from the
        // stride.
        if (target != nullptr) std::memcpy(target->data() + row * row_bytes, source, row_bytes);
    }
    if (changes.rects.size() > change_rect_limit) {
        changes.everything = true;
    }
    // Whenever everything is set, rects is left empty, so consumers need not check both.
    if (changes.everything) changes.rects.clear();
}

// The decoder's bands as rectangles.
FrameChanges changes_of_bands(const PictureBands& bands, std::uint32_t height) {
    // Band i covers rows from i*band_rows down to the next band or the picture's bottom. The span
    // edges are used directly as pixel columns, so no chunk scaling is applied.
    FrameChanges changes;
    for (std::uint32_t band = 0; band < bands.spans.size(); ++band) {
        const BandSpan& span = bands.spans[band];
        if (!span.changed()) continue;
        const ViewerRect rect{
            static_cast<std::int32_t>(span.left),
            static_cast<std::int32_t>(band * PictureBands::band_rows),
            static_cast<std::int32_t>(span.right),
            static_cast<std::int32_t>(std::min((band + 1) * PictureBands::band_rows, height))};
        add_band_rect(changes.rects, rect);
    }
    if (changes.rects.size() > change_rect_limit) {
        changes.everything = true;
        changes.rects.clear();
    }
    return changes;
}

// Gathers the changes of frames published before the painter took them. Once everything is set it
// stays set until take_changes, and a merge that would pass change_rect_limit also becomes a full
// repaint.
void merge_changes(FrameChanges& into, FrameChanges&& from) {
    if (into.everything) return;
    if (from.everything || into.rects.size() + from.rects.size() > change_rect_limit) {
        into.everything = true;
        into.rects.clear();
        return;
    }
    into.rects.insert(into.rects.end(), from.rects.begin(), from.rects.end());
}

}  // namespace

// Stamps the number, then, under the lock, keeps the frame only if no later submission has taken a
// number since. For example, if submissions 5 and 6 overlap, 5 is discarded as soon as 6 has its
// number, even before 6 publishes; a discarded frame returns false and its changes are lost.
bool ViewerFrameSlot::publish(std::uint64_t number, std::shared_ptr<DecodedFrame> frame,
                              FrameChanges changes) {
    frame->number = number;
    std::lock_guard lock(mutex_);
    if (submission_counter_.load() != number) {
        return false;
    }
    current_ = std::move(frame);
    latest_number_ = number;
    merge_changes(pending_changes_, std::move(changes));
    return true;
}

// Hands over everything gathered since the last call and starts an empty set, so each change is
// reported once.
FrameChanges ViewerFrameSlot::take_changes() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_changes_, FrameChanges{});
}

// Rejects zero sizes, widths or heights beyond the caps, a stride shorter than a row, sizes that
// frame_size_within_limits refuses, and a span too short for height rows of stride bytes.
bool ViewerFrameSlot::submit_bgra(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                  std::span<const std::uint8_t> pixels,
                                  const std::optional<RemoteCursorState>& cursor) {
    if (width == 0 || height == 0 || width > 0x3FFFFFFF || height > 0x7FFFFFFF ||
        static_cast<std::uint64_t>(stride) < static_cast<std::uint64_t>(width) * 4 ||
        !frame_size_within_limits(width, height) ||
        static_cast<std::uint64_t>(height) * stride > pixels.size()) {
        return false;
    }
    const auto submitted_at = std::chrono::steady_clock::now();
    // The number is taken before the copy, so the order in which submissions start, not the order
    // in which they finish, decides which frame is kept.
    const std::uint64_t number = submission_counter_.fetch_add(1) + 1;
    // Read after taking the number: an older submission can no longer replace it.
    const std::shared_ptr<const DecodedFrame> previous = current();
    auto frame = std::make_shared<DecodedFrame>();
    frame->submitted_at = submitted_at;
    frame->width = width;
    frame->height = height;
    frame->cursor = cursor;
    FrameChanges changes;
    copy_rows_noting_changes(width, height, stride, pixels, previous.get(), &frame->pixels,
                             changes);
    return publish(number, std::move(frame), std::move(changes));
}

// Takes over a tight buffer, which must be exactly width*4*height bytes.
bool ViewerFrameSlot::submit_bgra_buffer(std::uint32_t width, std::uint32_t height,
                                         PixelBuffer&& pixels, PictureOrigin&& origin,
                                         const std::optional<RemoteCursorState>& cursor) {
    if (width == 0 || height == 0 || width > 0x3FFFFFFF || height > 0x7FFFFFFF ||
        !frame_size_within_limits(width, height) ||
        static_cast<std::uint64_t>(width) * 4 * height != pixels.size()) {
        return false;
    }
    const auto submitted_at = std::chrono::steady_clock::now();
    const std::uint64_t number = submission_counter_.fetch_add(1) + 1;
    const std::shared_ptr<const DecodedFrame> previous = current();
    FrameChanges changes;
    // The decoder's bands can replace the row comparison only when this picture is the next serial
    // from the same pool as the current frame, has the same size and has one span per band.
    const bool follows_previous =
        origin.pool != nullptr && !origin.changes.everything && previous != nullptr &&
        previous->origin.pool == origin.pool && previous->origin.serial + 1 == origin.serial &&
        previous->width == width && previous->height == height &&
        origin.changes.spans.size() ==
            (height + PictureBands::band_rows - 1) / PictureBands::band_rows;
    if (follows_previous) {
        changes = changes_of_bands(origin.changes, height);
    } else {
        // No target is given, so the buffer is kept as it is and only compared.
        copy_rows_noting_changes(width, height, width * 4, pixels, previous.get(), nullptr,
                                 changes);
    }
    auto frame = std::make_shared<DecodedFrame>();
    frame->submitted_at = submitted_at;
    frame->width = width;
    frame->height = height;
    frame->cursor = cursor;
    frame->pixels = std::move(pixels);
    frame->origin = std::move(origin);
    return publish(number, std::move(frame), std::move(changes));
}

// The number is taken before decoding, so a slow decode loses to any submission started meanwhile,
// and a failed decode returns false with its number already spent. A JPEG is always a full
// repaint, since it is not compared with the previous picture.
bool ViewerFrameSlot::submit_jpeg(std::span<const std::uint8_t> jpeg,
                                  const std::optional<RemoteCursorState>& cursor) {
    const auto submitted_at = std::chrono::steady_clock::now();
    const std::uint64_t number = submission_counter_.fetch_add(1) + 1;
    std::optional<JpegPicture> picture = decode_jpeg_frame(jpeg);
    if (!picture) {
        return false;
    }
    auto frame = std::make_shared<DecodedFrame>();
    frame->submitted_at = submitted_at;
    frame->width = picture->width;
    frame->height = picture->height;
    frame->cursor = cursor;
    frame->pixels = std::move(picture->pixels);
    return publish(number, std::move(frame), FrameChanges{true, {}});
}

// Returns a shared owner, so the caller can keep reading this frame after a newer one is
// published.
std::shared_ptr<const DecodedFrame> ViewerFrameSlot::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::uint64_t ViewerFrameSlot::latest_number() const {
    std::lock_guard lock(mutex_);
    return latest_number_;
}

// Width and height are capped at INT32_MAX; sequence and capture timestamp stay 0, which
// choose_remote_cursor treats as unknown.
std::optional<RemoteCursorState> cursor_from_protocol(
    const std::optional<protocol::CursorState>& cursor) {
    if (!cursor) {
        return std::nullopt;
    }
    return RemoteCursorState{
        cursor->visible,
        cursor->x,
        cursor->y,
        static_cast<std::int32_t>(std::min<std::uint32_t>(cursor->width, INT32_MAX)),
        static_cast<std::int32_t>(std::min<std::uint32_t>(cursor->height, INT32_MAX)),
        0,
        0};
}

}  // namespace brenmarlow::client
