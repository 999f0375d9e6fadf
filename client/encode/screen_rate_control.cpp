#include "client/encode/screen_rate_control.h"

#include <algorithm>
#include <cmath>

namespace brenmarlow::client {

namespace {

// Key frames are made 3 steps finer than the pictures between them (a factor of 2^(3/6)).
constexpr int key_offset = 3;
// How far a picture's quantiser may move from the last one's, so that one odd picture does not
// swing the picture quality (key frames are set from their own cost).
constexpr int step_limit = 4;
// Until one has been measured, a picture between key frames is taken to cost this share of a key
// frame (or a key frame this many pictures).
constexpr double assumed_picture_share = 1.0 / 40;

double complexity(int qp, std::size_t bytes) {
    return static_cast<double>(bytes) * 8 * std::exp2(static_cast<double>(qp) / 6);
}

}  // namespace

ScreenRateControl::ScreenRateControl(std::uint32_t bitrate_kbps, std::uint32_t fps,
                                     std::uint32_t gop_length)
    : bits_per_second_(static_cast<double>(bitrate_kbps) * 1000),
      interval_seconds_(static_cast<double>(std::max<std::uint32_t>(gop_length, 1)) /
                        std::max<std::uint32_t>(fps, 1)),
      pictures_per_interval_(static_cast<double>(std::max<std::uint32_t>(gop_length, 1))) {}

int ScreenRateControl::next_qp(bool keyframe, std::uint64_t timestamp_ms) {
    if (last_timestamp_ms_ && timestamp_ms > *last_timestamp_ms_) {
        const double seconds =
            std::min<double>(static_cast<double>(timestamp_ms - *last_timestamp_ms_) / 1000, 1.0);
        debt_bits_ = std::max(debt_bits_ - bits_per_second_ * seconds, -bits_per_second_ / 4);
    }
    if (!last_timestamp_ms_ || timestamp_ms > *last_timestamp_ms_)
        last_timestamp_ms_ = timestamp_ms;
    if (!key_complexity_ && !picture_complexity_) return first_qp;

    const double key = key_complexity_.value_or(*picture_complexity_ / assumed_picture_share);
    const double picture = picture_complexity_.value_or(*key_complexity_ * assumed_picture_share);
    // One interval at base quantiser q costs (key x 2^(3/6) + (n - 1) x picture) x 2^(-q/6).
    const double interval_cost = key * std::exp2(static_cast<double>(key_offset) / 6) +
                                 (pictures_per_interval_ - 1) * picture;
    const double budget = std::max(bits_per_second_ * interval_seconds_ - debt_bits_,
                                   bits_per_second_ * interval_seconds_ / 4);
    const double base = 6 * std::log2(interval_cost / budget);
    int qp = static_cast<int>(std::lround(keyframe ? base - key_offset : base));
    if (!keyframe && last_qp_) {
        qp = std::clamp(qp, *last_qp_ - step_limit, *last_qp_ + step_limit);
    }
    qp = std::clamp(qp, min_qp, max_qp);
    if (!keyframe) last_qp_ = qp;
    return qp;
}

void ScreenRateControl::encoded(bool keyframe, int qp, std::size_t bytes) {
    const double bits = static_cast<double>(bytes) * 8;
    if (keyframe) {
        // Spread over its interval, so that the pictures right after it are not starved.
        debt_bits_ += key_unpaid_bits_;
        key_unpaid_bits_ = bits;
        key_share_bits_ = bits / pictures_per_interval_;
        key_complexity_ = complexity(qp, bytes);
    } else {
        debt_bits_ += bits;
        const double measured = complexity(qp, bytes);
        picture_complexity_ =
            picture_complexity_ ? (*picture_complexity_ + measured) / 2 : measured;
    }
    const double share = std::min(key_share_bits_, key_unpaid_bits_);
    key_unpaid_bits_ -= share;
    debt_bits_ = std::min(debt_bits_ + share, bits_per_second_ * interval_seconds_);
}

}  // namespace brenmarlow::client
