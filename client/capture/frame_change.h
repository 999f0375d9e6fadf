#pragma once
// Whether a captured frame is worth sending: an exact comparison of two frames, a sampled
// fingerprint, and the detector that re-sends an unchanged screen at a fixed interval. Used by
// the encoding thread only; nothing here is shared.

#include <cstdint>
#include <functional>
#include <optional>

#include "client/capture/capture_types.h"

namespace brenmarlow::client {

// False unless both frames have the same bounds with pixels and cover their rows; then whether
// the first width * 4 bytes of every row are equal (row padding is ignored). Frames of one
// capture a grab apart are compared only inside the later one's changes.
bool bgra_frames_equal(const BgraFrame& a, const BgraFrame& b);

struct FrameFingerprint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t columns = 0;  // min(width, 256)
    std::int32_t rows = 0;     // min(height, 144)
    std::uint64_t hash = 0;    // 64-bit FNV-1a over the bounds, the grid and the sampled pixels
    bool operator==(const FrameFingerprint&) const = default;
};

// Throws the frame validity errors of validate_bgra_frame.
FrameFingerprint fingerprint_bgra_frame(const BgraFrame& frame);

struct StaticFrameClassification {
    bool send = false;
    bool changed = false;
    bool refresh_due = false;
};

class StaticFrameDetector {
  public:
    // 0 switches the static refresh off.
    explicit StaticFrameDetector(std::uint64_t refresh_interval_ms)
        : refresh_interval_ms_(refresh_interval_ms) {}

    void remember(const BgraFrame& frame, std::uint64_t now_ms);
    // Never updates what is remembered.
    StaticFrameClassification classify(const BgraFrame& frame, std::uint64_t now_ms) const;
    // A refresh is due for the remembered frame at now_ms.
    bool refresh_due(std::uint64_t now_ms) const;
    bool has_remembered() const { return remembered_; }

  private:
    std::uint64_t refresh_interval_ms_;
    FrameFingerprint fingerprint_;
    bool remembered_ = false;
    std::uint64_t remembered_at_ms_ = 0;
};

struct FrameSendDecision {
    std::optional<BgraFrame> frame;
    bool static_refresh = false;
    bool changed = false;
    bool resampled = false;
};

using RefreshSource = std::function<std::optional<BgraFrame>()>;

// What to send for this pass; a due refresh without a new frame re-sends a copy of previous
// (or a fresh frame from refresh_source when one is given).
FrameSendDecision decide_frame_to_send(const StaticFrameDetector& detector,
                                       std::optional<BgraFrame> current,
                                       const std::optional<BgraFrame>& previous,
                                       std::uint64_t now_ms, const RefreshSource& refresh_source);

}  // namespace brenmarlow::client
