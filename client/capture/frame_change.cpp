/*
 * Decides whether a captured frame is worth sending. bgra_frames_equal compares pixels exactly;
 * for consecutive grabs of one capture it compares only inside the later frame's changes.
 * fingerprint_bgra_frame hashes the bounds plus a grid of at most 256 by 144 sampled pixels, and
 * StaticFrameDetector keeps one such fingerprint with the time it was taken. decide_frame_to_send
 * ties these together: a new frame that differs from the previous one goes out at once, and an
 * equal one goes out only when the detector's classification allows it. With no new frame, a due
 * refresh sends either a resampled frame or a copy of the previous one. Nothing here calls
 * remember, so the caller must move the detector on itself.
 */
#include "client/capture/frame_change.h"

#include <algorithm>
#include <cstring>

namespace brenmarlow::client {
namespace {

constexpr std::uint64_t fnv_offset_basis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001B3ULL;

// The four zero bytes leave the XOR steps unchanged: their four multiplications are one.
constexpr std::uint64_t fnv_prime_4 = fnv_prime * fnv_prime * fnv_prime * fnv_prime;

// One 32-bit value widened without sign to a 64-bit word, fed as eight little-endian bytes:
// the four bytes of the value and four zero bytes.
void feed_word(std::uint64_t& hash, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        hash ^= static_cast<std::uint8_t>(value >> (8 * i));
        hash *= fnv_prime;
    }
    hash *= fnv_prime_4;
}

// True when the frame has at least one pixel, each row's width * 4 bytes fit in the stride, and
// the pixels hold stride * height bytes; the products are taken in 64 bits so that large sizes
// cannot wrap.
bool covers_rows(const BgraFrame& frame) {
    return frame.bounds.width >= 1 && frame.bounds.height >= 1 &&
           static_cast<std::uint64_t>(frame.stride) >=
               static_cast<std::uint64_t>(frame.bounds.width) * 4 &&
           frame.pixels.size() >= static_cast<std::uint64_t>(frame.stride) *
                                      static_cast<std::uint64_t>(frame.bounds.height);
}

}  // namespace

bool bgra_frames_equal(const BgraFrame& a, const BgraFrame& b) {
    if (a.bounds.x != b.bounds.x || a.bounds.y != b.bounds.y || a.bounds.width != b.bounds.width ||
        a.bounds.height != b.bounds.height) {
        return false;
    }
    // Checked before any memcmp, so that both comparison paths below can read every row up to
    // width * 4 bytes without running past either frame's pixels.
    if (!covers_rows(a) || !covers_rows(b)) return false;
    // Two frames of one capture a grab apart can differ only where the later one changed.
    if (a.grab != 0 && b.grab != 0 && a.capture == b.capture &&
        (a.grab == b.grab + 1 || b.grab == a.grab + 1)) {
        // Equal bounds make both frames share one coordinate space, and each change is clipped to
        // it. For example, a change at x = -10 with width 30 on a 100-wide frame compares columns
        // 0 to 20 only.
        const BgraFrame& later = a.grab > b.grab ? a : b;
        for (const CaptureBounds& change : later.changes) {
            const std::int32_t left = std::max(change.x, 0);
            const std::int32_t right = std::min(change.x + change.width, a.bounds.width);
            const std::int32_t top = std::max(change.y, 0);
            const std::int32_t bottom = std::min(change.y + change.height, a.bounds.height);
            // An empty horizontal span is skipped here; an empty vertical span simply runs no
            // rows.
            if (left >= right) continue;
            const auto column = static_cast<std::size_t>(left) * 4;
            const auto bytes = static_cast<std::size_t>(right - left) * 4;
            for (std::int32_t row = top; row < bottom; ++row) {
                if (std::memcmp(a.pixels.data() + static_cast<std::size_t>(row) * a.stride + column,
                                b.pixels.data() + static_cast<std::size_t>(row) * b.stride + column,
                                bytes) != 0) {
                    return false;
                }
            }
        }
        // No changed area differed, so the frames count as equal; pixels outside the changes are
        // never compared on this path.
        return true;
    }
    // Every row is compared over its first width * 4 bytes, and each frame steps by its own
    // stride, so row padding never counts.
    const std::size_t row_bytes = static_cast<std::size_t>(a.bounds.width) * 4;
    for (std::int32_t row = 0; row < a.bounds.height; ++row) {
        const auto offset_a = static_cast<std::size_t>(row) * a.stride;
        const auto offset_b = static_cast<std::size_t>(row) * b.stride;
        if (std::memcmp(a.pixels.data() + offset_a, b.pixels.data() + offset_b, row_bytes) != 0) {
            return false;
        }
    }
    return true;
}

FrameFingerprint fingerprint_bgra_frame(const BgraFrame& frame) {
    validate_bgra_frame(frame);
    FrameFingerprint print;
    print.x = frame.bounds.x;
    print.y = frame.bounds.y;
    print.width = frame.bounds.width;
    print.height = frame.bounds.height;
    // The grid is capped, so hashing costs the same for any frame larger than 256 by 144; the grid
    // size is itself fed into the hash.
    print.columns = std::min(frame.bounds.width, 256);
    print.rows = std::min(frame.bounds.height, 144);
    std::uint64_t hash = fnv_offset_basis;
    for (const std::int32_t value :
         {print.x, print.y, print.width, print.height, print.columns, print.rows}) {
        feed_word(hash, static_cast<std::uint32_t>(value));
    }
    const auto width = static_cast<std::uint64_t>(print.width);
    const auto height = static_cast<std::uint64_t>(print.height);
    const auto columns = static_cast<std::uint64_t>(print.columns);
    const auto rows = static_cast<std::uint64_t>(print.rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Each sample sits at the centre of its band: floor((2r+1) * height / (2 * rows)). For
        // height 1080 and 144 rows, r = 0 gives row 3 and r = 143 gives 309960 / 288 = 1076, which
        // is always below height.
        const std::uint64_t row = (2 * r + 1) * height / (2 * rows);
        const std::uint8_t* row_start = frame.pixels.data() + row * frame.stride;
        for (std::uint64_t c = 0; c < columns; ++c) {
            const std::uint64_t column = (2 * c + 1) * width / (2 * columns);
            const std::uint8_t* pixel = row_start + column * 4;
            // The bytes are packed little-endian whatever the host order, so the same pixels give
            // the same hash on any machine.
            const std::uint32_t value = std::uint32_t{pixel[0]} | (std::uint32_t{pixel[1]} << 8) |
                                        (std::uint32_t{pixel[2]} << 16) |
                                        (std::uint32_t{pixel[3]} << 24);
            feed_word(hash, value);
        }
    }
    print.hash = hash;
    return print;
}

// Replaces the remembered fingerprint and restarts the refresh interval from now_ms.
void StaticFrameDetector::remember(const BgraFrame& frame, std::uint64_t now_ms) {
    fingerprint_ = fingerprint_bgra_frame(frame);
    remembered_ = true;
    remembered_at_ms_ = now_ms;
}

bool StaticFrameDetector::refresh_due(std::uint64_t now_ms) const {
    // A clock that reads earlier than the remembered time never makes a refresh due, and the
    // subtraction cannot wrap. For example, with interval 1000 and remembered at 5000, a refresh
    // is due from 6000 on.
    return remembered_ && refresh_interval_ms_ != 0 && now_ms >= remembered_at_ms_ &&
           now_ms - remembered_at_ms_ >= refresh_interval_ms_;
}

StaticFrameClassification StaticFrameDetector::classify(const BgraFrame& frame,
                                                        std::uint64_t now_ms) const {
    const FrameFingerprint print = fingerprint_bgra_frame(frame);
    // A different fingerprint, or none remembered, is a change to send; a matching one is sent
    // only as a due refresh, and otherwise every flag stays false.
    if (!remembered_ || print != fingerprint_) return {true, true, false};
    if (refresh_due(now_ms)) return {true, false, true};
    return {};
}

FrameSendDecision decide_frame_to_send(const StaticFrameDetector& detector,
                                       std::optional<BgraFrame> current,
                                       const std::optional<BgraFrame>& previous,
                                       std::uint64_t now_ms, const RefreshSource& refresh_source) {
    FrameSendDecision decision;
    // An unchanged frame goes out only when the detector says so, flagged as a refresh.
    auto classify_into = [&](BgraFrame&& frame, bool resampled) {
        const auto verdict = detector.classify(frame, now_ms);
        if (!verdict.send) return false;
        decision.static_refresh = verdict.refresh_due;
        decision.changed = verdict.changed && !verdict.refresh_due;
        decision.resampled = resampled;
        decision.frame = std::move(frame);
        return true;
    };
    if (current) {
        // classify compares against the remembered fingerprint, not against previous; when it
        // declines, decision.frame stays empty and nothing is sent.
        if (previous && bgra_frames_equal(*current, *previous)) {
            classify_into(std::move(*current), false);
        } else {
            // With no previous frame the new one still goes out, but it is not flagged as changed.
            decision.changed = previous.has_value();
            decision.frame = std::move(current);
        }
        return decision;
    }
    // No new frame: there is nothing to send unless a previous frame exists and a refresh is due.
    if (!previous || !detector.refresh_due(now_ms)) return decision;
    if (refresh_source) {
        if (auto fresh = refresh_source()) {
            // A resample that differs from the previous frame goes out as a real change.
            if (!bgra_frames_equal(*fresh, *previous)) {
                decision.changed = true;
                decision.resampled = true;
                decision.frame = std::move(fresh);
                return decision;
            }
            // An equal resample goes through the detector; when the detector declines it, the copy
            // of previous below is sent instead.
            if (classify_into(std::move(*fresh), true)) return decision;
        }
    }
    // A copy, so that the caller keeps its own previous frame.
    decision.frame = *previous;
    decision.static_refresh = true;
    return decision;
}

}  // namespace brenmarlow::client
