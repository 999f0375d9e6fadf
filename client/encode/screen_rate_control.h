#pragma once
// Rate control for the software encoder: a quantiser per picture so that each key-frame
// interval spends the configured bitrate. libx264's own average-bitrate mode first analyses
// every picture at half size to estimate its cost; at 1080p that is about half the encode time
// of a screen where little changes. Here the cost of a picture is predicted from the pictures
// just encoded instead (bits x 2^(qp/6), apart for key frames and the others), a key frame is
// charged in equal shares over its interval, and overspending is paid back within one interval.
//
// Threading: none; its encoder's thread owns it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brenmarlow::client {

class ScreenRateControl {
  public:
    static constexpr int min_qp = 10;
    static constexpr int max_qp = 51;
    static constexpr int first_qp = 32;  // before anything was learnt

    ScreenRateControl(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint32_t gop_length);

    // The quantiser for the next picture, shown at timestamp_ms.
    int next_qp(bool keyframe, std::uint64_t timestamp_ms);
    // What that picture cost.
    void encoded(bool keyframe, int qp, std::size_t bytes);

    // Bits spent beyond the bitrate so far: at least minus a quarter second's worth (a still
    // screen banks no more), at most one interval's worth (content too rich even for the
    // coarsest quantiser is not paid back for longer).
    double debt_bits() const { return debt_bits_; }

  private:
    double bits_per_second_;
    double interval_seconds_;  // of one key-frame interval
    double pictures_per_interval_;
    std::optional<double> key_complexity_;
    std::optional<double> picture_complexity_;
    double debt_bits_ = 0;
    double key_unpaid_bits_ = 0;
    double key_share_bits_ = 0;
    std::optional<std::uint64_t> last_timestamp_ms_;
    std::optional<int> last_qp_;
};

}  // namespace brenmarlow::client
