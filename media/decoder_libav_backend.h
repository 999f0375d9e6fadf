#pragma once
// The H.264 (and hardware HEVC) decoder backend on libavcodec. It keeps the latency rules of the
// system's decoders: a queue of inputs waiting for their pictures so that each picture comes back
// with its caller's timestamp, a budget of 3 pending inputs or 250 ms after which the caller is
// asked for a key frame, and a one-way switch from a failing hardware decoder to software (H.264
// only).
//
// Threading: none of its own. Its decoder's worker thread creates, uses and destroys it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "media/decoder_av_support.h"
#include "media/decoder_backend.h"
#include "media/decoder_picture_convert.h"
#include "media/decoder_transform.h"
#include "media/picture_workers.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

using DecoderClock = std::function<std::chrono::steady_clock::time_point()>;

// Sample time of a caller's timestamp in 100 ns units, saturating at the largest int64.
std::int64_t DecoderSampleTime(std::uint64_t timestamp_ms);

class MediaFoundationH264DecoderBackend final : public H264DecoderBackend,
                                                private PictureRowsListener {
  public:
    // An empty opener means OpenLibavDecoderTransform; an empty clock is refused
    // (std::invalid_argument "H.264 decoder pending queue clock is invalid").
    MediaFoundationH264DecoderBackend(protocol::VideoCodec codec, std::uint32_t width,
                                      std::uint32_t height, DecoderTransformOpener opener = {},
                                      DecoderClock clock = std::chrono::steady_clock::now);
    ~MediaFoundationH264DecoderBackend() override;

    bool Initialize(std::string* error) override;
    H264DecodeResult Decode(std::span<const std::uint8_t> access_unit, bool keyframe,
                            std::uint64_t timestamp, bool render, std::string* error) override;
    std::string_view BackendName() const override { return hardware_ ? "hardware" : "software"; }
    bool SetOutputBox(std::uint32_t box_width, std::uint32_t box_height) override;
    void SetSkipLoopFilter(bool skip) override;

    H264DecoderBackendAttempt attempt() const { return attempt_; }
    std::size_t pending_inputs() const { return pending_.size(); }

  private:
    struct PendingDecodeInput {
        std::uint64_t timestamp = 0;
        std::chrono::steady_clock::time_point arrival;
        bool render = true;
    };
    struct ResolvedInput {
        std::uint64_t timestamp = 0;
        bool render = true;
    };

    // Averages a thumbnail's rows as the decoder finishes them, for pictures to be shown.
    void rows_final(const DecoderPicture& picture, std::uint32_t rows, bool first) override;
    bool TryAttempt(H264DecoderBackendAttempt attempt, std::string& error);
    H264DecodeResult DecodeAccessUnit(std::span<const std::uint8_t> access_unit, bool keyframe,
                                      std::uint64_t timestamp, bool render, std::string& error);
    H264DecodeResult DrainDecoderOutput(std::string& error);
    ResolvedInput ResolvePendingDecodeInput(std::uint64_t output_time, bool available);
    void ResetDecoderTransform();
    void FlushDecoderForRecovery();
    void FailDecoderAndRequireKeyframe();
    bool full_size() const { return box_width_ == 0 && box_height_ == 0; }
    // Notes the changes of the picture just numbered serial_.
    void note_changes(const PictureBands& changes);
    // What changed after picture `serial` up to the newest; everything when that is not known.
    PictureBands changes_since(std::uint64_t serial) const;
    // A full-size picture: starts comparing it with the one before (everything changed when
    // there is none), then compares its bands up to `end_band`.
    void start_ahead(const DecoderPicture& picture, std::uint32_t height);
    void advance_ahead(const DecoderPicture& picture, std::uint32_t width, std::uint32_t height,
                       std::uint32_t end_band);
    std::string_view codec_label() const;

    MediaFoundationStartup startup_;
    protocol::VideoCodec codec_;
    std::uint32_t width_;
    std::uint32_t height_;
    DecoderTransformOpener opener_;
    std::unique_ptr<DecoderTransform> transform_;
    H264DecoderBackendAttempt attempt_ = H264DecoderBackendAttempt::software;
    DecoderClock clock_;
    std::deque<PendingDecodeInput> pending_;
    bool needs_keyframe_ = true;
    bool hardware_ = false;
    Yuv420ToBgraConverter converter_;
    std::uint32_t box_width_ = 0;  // 0: full size
    std::uint32_t box_height_ = 0;
    bool skip_loop_filter_ = false;  // also given to every transform opened later
    bool rows_render_ = false;       // the access unit being sent is to be shown
    // Full-size pictures: the buffers handed out come back through the pool, each brought up to
    // date by converting only the bands that changed since the picture it holds.
    std::shared_ptr<DecodedPicturePool> pool_ = std::make_shared<DecodedPicturePool>();
    std::uint64_t serial_ = 0;  // pictures that came out
    struct NotedChanges {
        std::uint64_t serial = 0;
        PictureBands changes;
    };
    std::deque<NotedChanges> history_;  // of the newest pictures, oldest first
    // The full-size picture being decoded, its bands compared with the picture before as the
    // decoder finishes them, while both are still in cache.
    struct BandsAhead {
        const std::uint8_t* picture = nullptr;  // its luma plane; null: none under way
        std::uint32_t bands = 0;                // compared from the top
        PictureBands changes;                   // against the picture before, for those bands
    };
    BandsAhead ahead_;
    std::uint32_t compare_rest_ = 0;           // pictures left that are taken as changed everywhere
    std::unique_ptr<PictureWorkers> workers_;  // for full-size pictures of many bands
};

}  // namespace brenmarlow::client
