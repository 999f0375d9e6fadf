#pragma once
// One coded video stream on the viewer side (a viewer's relay or WebRTC source, one wall tile):
// the continuity check and key-frame gate, the decoder made for the stream's codec and size and
// made again when either changes, and the records of the frames handed to the decoder whose
// pictures have not come out yet, matched to a picture by its capture time. The caller turns
// what happens into texts, key-frame requests and pictures.
//
// Threading: none of its own; a stream belongs to one thread (or is used under its owner's
// mutex).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "media/decoder_facade.h"
#include "protocol/media.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

// Makes a decoder for a codec and picture size, or gives none with the reason in `error`.
using VideoDecoderFactory = std::function<std::unique_ptr<MediaFoundationH264Decoder>(
    protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height, std::string* error)>;

// The decoder facade's own factory.
std::unique_ptr<MediaFoundationH264Decoder> create_video_decoder(protocol::VideoCodec codec,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::string* error);

// What the continuity check made of one frame.
struct StreamAdmission {
    bool gap = false;       // frames between the last one and this one were lost
    bool broken = false;    // a repeated or older sequence that is no key frame
    bool decodable = true;  // false: the stream waits for a key frame
};

enum class DecoderPreparation : std::int32_t { reused, created, unavailable };

inline constexpr std::size_t max_pending_stream_frames = 16;

// FrameInfo is what the caller needs again when the frame's picture comes out; it carries
// `capture_timestamp_ms`.
template <typename FrameInfo>
class StreamDecoder {
  public:
    // Sequence 0 carries no continuity. A gap or a broken order makes the stream wait for a key
    // frame and destroys the decoder; a key frame ends the wait.
    StreamAdmission admit(std::uint64_t sequence, bool keyframe) {
        StreamAdmission admission;
        if (sequence != 0 && last_sequence_ != 0) {
            admission.gap = sequence > last_sequence_ + 1;
            admission.broken = !admission.gap && sequence <= last_sequence_ && !keyframe;
            if (admission.gap || admission.broken) awaiting_keyframe_ = true;
        }
        if (sequence != 0) last_sequence_ = sequence;
        if (awaiting_keyframe_) {
            if (keyframe) {
                awaiting_keyframe_ = false;
            } else {
                admission.decodable = false;
            }
        }
        if (admission.gap || admission.broken) reset_decoder();
        return admission;
    }

    // Keeps the decoder when codec and size are unchanged; else replaces it (and forgets the
    // pending records) with one from `factory`. Unavailable: no decoder, the reason in `error`.
    DecoderPreparation prepare(protocol::VideoCodec codec, std::uint32_t width,
                               std::uint32_t height, const VideoDecoderFactory& factory,
                               std::string& error) {
        if (decoder_ && codec_ == codec && width_ == width && height_ == height) {
            return DecoderPreparation::reused;
        }
        reset_decoder();
        decoder_ = factory(codec, width, height, &error);
        codec_ = codec;
        if (!decoder_) return DecoderPreparation::unavailable;
        width_ = width;
        height_ = height;
        return DecoderPreparation::created;
    }

    // Call after a successful prepare.
    H264DecodeResult decode(const protocol::VideoFrame& frame, bool present, std::string& error) {
        return decoder_->Decode(frame.picture, frame.keyframe, frame.capture_timestamp_ms, present,
                                &error);
    }

    // Records a frame handed to the decoder, keeping only the newest 16.
    void remember(FrameInfo info) {
        pending_.push_back(std::move(info));
        while (pending_.size() > max_pending_stream_frames) pending_.pop_front();
    }

    // The record of a picture with this capture time: the first such record, dropping it and
    // every older one; else `current` when nothing is pending; else the oldest record.
    FrameInfo take_decoded(std::uint64_t timestamp, const FrameInfo& current) {
        if (timestamp != 0) {
            const auto match = std::find_if(
                pending_.begin(), pending_.end(),
                [&](const FrameInfo& info) { return info.capture_timestamp_ms == timestamp; });
            if (match != pending_.end()) {
                FrameInfo result = std::move(*match);
                pending_.erase(pending_.begin(), match + 1);
                return result;
            }
        }
        if (pending_.empty()) return current;
        FrameInfo result = std::move(pending_.front());
        pending_.pop_front();
        return result;
    }

    // Destroys the decoder and forgets its codec, size and pending records.
    void reset_decoder() {
        decoder_.reset();
        codec_ = protocol::VideoCodec::h264;
        width_ = 0;
        height_ = 0;
        pending_.clear();
    }
    // reset_decoder, and the continuity starts again with a key frame.
    void reset() {
        reset_decoder();
        last_sequence_ = 0;
        awaiting_keyframe_ = true;
    }

    MediaFoundationH264Decoder* decoder() const { return decoder_.get(); }
    protocol::VideoCodec codec() const { return codec_; }
    std::uint32_t width() const { return width_; }    // 0 without a decoder
    std::uint32_t height() const { return height_; }  // 0 without a decoder
    std::uint64_t last_sequence() const { return last_sequence_; }
    bool awaiting_keyframe() const { return awaiting_keyframe_; }
    const std::deque<FrameInfo>& pending() const { return pending_; }

  private:
    std::unique_ptr<MediaFoundationH264Decoder> decoder_;
    protocol::VideoCodec codec_ = protocol::VideoCodec::h264;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t last_sequence_ = 0;
    bool awaiting_keyframe_ = true;
    std::deque<FrameInfo> pending_;
};

}  // namespace brenmarlow::client
