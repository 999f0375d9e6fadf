/*
 * Exercises the encoder facade end to end and through injected parts: real H.264 round trips
 * through a decoder, key frames on request and on the GOP, refused input and options, the order in
 * which backends are opened, the fallback from a failing video processor to scalar conversion, and
 * the partial BGRA to NV12 conversion into a picture that a backend keeps between frames. Fake
 * backends record the samples and open attempts they get so that each test can check them.
 * full_nv12 serves as the reference that every partial conversion must equal byte for byte. HEVC
 * is checked with an injected libx265 candidate and a decoder built around libavcodec's software
 * transform.
 */
#include "client/encode/video_encoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "media/decoder_facade.h"
#include "media/decoder_libav_backend.h"
#include "client/encode/hevc_access_unit.h"
#include "tests/support/libx265_encoder_backend.h"
#include "tests/support/video_test_stream.h"

// libx265 keeps allocations past its encoder's close.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;

// Builds a whole-picture frame with a tight stride of width * 4 whose pixels are moved in and
// owned by the frame, unlike shared_frame below; the conversion tests rely on that difference,
// because an owned frame is not kept for comparison.
BgraFrame frame_of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
    BgraFrame frame;
    frame.bounds = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                    true};
    frame.stride = width * 4;
    frame.pixels = std::move(pixels);
    return frame;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void; callers must check the result for null themselves.
std::unique_ptr<MediaFoundationH264Decoder> h264_decoder(std::uint32_t width,
                                                         std::uint32_t height) {
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    EXPECT_NE(decoder, nullptr) << error;
    return decoder;
}

// libavcodec's software HEVC decoder passed off as the hardware one the system requires.
class SoftwareHevcTransform final : public DecoderTransform {
  public:
    // Opens libavcodec's HEVC software transform once; every call below is forwarded to it
    // unchanged.
    SoftwareHevcTransform() : inner_(OpenLibavSoftwareTransform(VideoCodec::hevc, nullptr)) {}
    // Reporting true is the only change from the inner transform, and it is what lets the decoder
    // facade accept it.
    bool hardware() const override { return true; }
    int send_packet(std::span<const std::uint8_t> data, std::int64_t pts, bool keyframe) override {
        return inner_->send_packet(data, pts, keyframe);
    }
    int receive_picture(DecoderPicture& picture) override {
        return inner_->receive_picture(picture);
    }
    void flush() override { inner_->flush(); }

  private:
    std::unique_ptr<DecoderTransform> inner_;
};

// The factory gives the decoder a backend for each picture size, and that backend's transform
// opener ignores the attempt, codec and size it is given and always returns the software
// transform.
std::unique_ptr<MediaFoundationH264Decoder> hevc_decoder(std::uint32_t width,
                                                         std::uint32_t height) {
    H264DecoderBackendFactory factory = [](std::uint32_t w, std::uint32_t h) {
        return std::make_unique<MediaFoundationH264DecoderBackend>(
            VideoCodec::hevc, w, h,
            [](H264DecoderBackendAttempt, VideoCodec, std::uint32_t, std::uint32_t, std::string*) {
                return std::make_unique<SoftwareHevcTransform>();
            });
    };
    std::string error;
    auto decoder =
        MediaFoundationH264Decoder::Create(VideoCodec::hevc, width, height, factory, &error);
    EXPECT_NE(decoder, nullptr) << error;
    return decoder;
}

// Sixty frames with a 60000 ms GOP, so only the requested first frame is a key frame; each encoded
// frame is decoded at once and must come back within a block-mean difference of 8, with its
// timestamp intact.
TEST(VideoEncoder, H264RoundTripGivesEachFrameBackWithItsTimestamp) {
    constexpr std::uint32_t width = 160;
    constexpr std::uint32_t height = 96;
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(VideoCodec::h264,
                                                      {width, height, 30, 2000, 60000}, &error);
    ASSERT_NE(encoder, nullptr) << error;
    // With the default order here the software backend is chosen and converts through the video
    // processor, not from D3D11 textures.
    EXPECT_EQ(encoder->BackendName(), "software");
    EXPECT_EQ(encoder->ConversionPathName(), "video-processor");
    EXPECT_FALSE(encoder->AcceptsD3D11Input());
    auto decoder = h264_decoder(width, height);
    ASSERT_NE(decoder, nullptr);
    for (std::uint32_t index = 0; index < 60; ++index) {
        const auto pixels = test_support::make_moving_square_bgra(width, height, index, 3);
        // Timestamps step by 33 ms from 1000, so frame 59 carries 1000 + 59 * 33 = 2947.
        const std::uint64_t timestamp = 1000 + index * 33;
        const auto result = encoder->EncodeBgraFrame(frame_of(width, height, pixels), timestamp,
                                                     index == 0, &error);
        ASSERT_EQ(result.status, H264EncodeStatus::encoded) << index << ": " << error;
        EXPECT_TRUE(result.input_accepted);
        // The result reports whether the key frame request was honoured, which here is exactly
        // when one was made.
        EXPECT_EQ(result.keyframe_request_applied, index == 0);
        EXPECT_EQ(result.frame.codec, VideoCodec::h264);
        // One encoded unit per input: the encoder neither delays nor merges frames.
        EXPECT_EQ(result.frame.unit_count, 1U);
        EXPECT_EQ(result.frame.timestamp_ms, timestamp);
        EXPECT_EQ(result.frame.keyframe, index == 0) << index;
        const auto decoded =
            decoder->Decode(result.frame.bytes, result.frame.keyframe, timestamp, true, &error);
        ASSERT_EQ(decoded.status, H264DecodeStatus::decoded) << index << ": " << error;
        EXPECT_EQ(decoded.timestamp, timestamp);
        EXPECT_LE(test_support::max_block_mean_difference(pixels, decoded.pixels, width, height), 8)
            << index;
    }
    // After the last frame nothing is left queued, which confirms that every input produced its
    // output in the same call.
    EXPECT_EQ(encoder->PollOutput(&error).status, H264EncodeStatus::need_more_input);
}

// The GOP of 10000 ms at 30 fps puts no scheduled key frame among these 12, so only frames 0 and 7
// are key frames, and only because they were requested.
TEST(VideoEncoder, RequestedKeyFrameIsAnIdrThatAFreshDecoderDecodesAlone) {
    constexpr std::uint32_t width = 128;
    constexpr std::uint32_t height = 64;
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(VideoCodec::h264,
                                                      {width, height, 30, 1500, 10000}, &error);
    ASSERT_NE(encoder, nullptr) << error;
    for (std::uint32_t index = 0; index < 12; ++index) {
        const auto pixels = test_support::make_moving_square_bgra(width, height, index);
        const bool request = index == 7;
        // Timestamps here are just the frame index, so frame 7 is encoded at 7 ms.
        const auto result = encoder->EncodeBgraFrame(frame_of(width, height, pixels), index,
                                                     index == 0 || request, &error);
        ASSERT_EQ(result.status, H264EncodeStatus::encoded) << error;
        EXPECT_EQ(result.frame.keyframe, index == 0 || request) << index;
        if (request) {
            // The requested key frame must be an IDR, and a decoder that has seen no earlier frame
            // must decode it alone.
            EXPECT_TRUE(H264ContainsIdr(result.frame.bytes));
            auto fresh = h264_decoder(width, height);
            ASSERT_NE(fresh, nullptr);
            const auto decoded = fresh->Decode(result.frame.bytes, true, index, true, &error);
            ASSERT_EQ(decoded.status, H264DecodeStatus::decoded) << error;
            EXPECT_LE(
                test_support::max_block_mean_difference(pixels, decoded.pixels, width, height), 8);
        }
    }
}

// The key frame interval is given in milliseconds and turned into a frame count at the frame rate,
// with no request made for any frame.
TEST(VideoEncoder, KeyFramesFollowTheGop) {
    std::string error;
    // 100 ms at 10 fps: every frame; 500 ms at 10 fps: every fifth.
    for (const auto& [interval, period] : {std::pair{100U, 1U}, std::pair{500U, 5U}}) {
        auto encoder = MediaFoundationH264Encoder::Create(VideoCodec::h264,
                                                          {64, 64, 10, 500, interval}, &error);
        ASSERT_NE(encoder, nullptr) << error;
        // Eleven frames give key frames at 0, 5 and 10 for the 500 ms interval, and at every frame
        // for the 100 ms interval.
        for (std::uint32_t index = 0; index < 11; ++index) {
            const auto result = encoder->EncodeBgraFrame(
                frame_of(64, 64, test_support::make_moving_square_bgra(64, 64, index)), index * 100,
                false, &error);
            ASSERT_EQ(result.status, H264EncodeStatus::encoded) << error;
            EXPECT_EQ(result.frame.keyframe, index % period == 0)
                << interval << " ms, frame " << index;
        }
    }
}

// A stride of 255 bytes, one short of 64 * 4, is refused as invalid input and not accepted; the
// next frame with the right stride must still encode and keep its own timestamp of 2, so the
// refusal left no state behind.
TEST(VideoEncoder, ShortStrideIsRefusedAndTheEncoderStaysUsable) {
    std::string error;
    auto encoder =
        MediaFoundationH264Encoder::Create(VideoCodec::h264, {64, 32, 30, 500, 1000}, &error);
    ASSERT_NE(encoder, nullptr) << error;
    BgraFrame frame = frame_of(64, 32, test_support::make_bars_bgra(64, 32));
    frame.stride = 64 * 4 - 1;
    auto result = encoder->EncodeBgraFrame(frame, 1, false, &error);
    EXPECT_EQ(result.status, H264EncodeStatus::invalid_input);
    EXPECT_FALSE(result.input_accepted);
    EXPECT_EQ(error, "BGRA frame does not match H.264 encoder input shape");
    frame.stride = 64 * 4;
    result = encoder->EncodeBgraFrame(frame, 2, false, &error);
    EXPECT_EQ(result.status, H264EncodeStatus::encoded) << error;
    EXPECT_EQ(result.frame.timestamp_ms, 2U);
}

// A default-constructed encoder refuses to encode or poll but still answers its name queries;
// Create refuses a width of 1921 for H.264 and a frame rate of 0 for HEVC, with an error that
// names the codec.
TEST(VideoEncoder, EmptyFacadeAndRefusedOptions) {
    MediaFoundationH264Encoder empty;
    std::string error;
    EXPECT_EQ(empty.EncodeBgraFrame(frame_of(2, 2, std::vector<std::uint8_t>(16)), 0, false, &error)
                  .status,
              H264EncodeStatus::not_initialized);
    EXPECT_EQ(error, "H.264 encoder is not initialized");
    EXPECT_EQ(empty.PollOutput(&error).status, H264EncodeStatus::not_initialized);
    EXPECT_EQ(empty.BackendName(), "software");
    EXPECT_EQ(empty.ConversionPathName(), "scalar");
    EXPECT_EQ(
        MediaFoundationH264Encoder::Create(VideoCodec::h264, {1921, 1080, 30, 500, 1000}, &error),
        nullptr);
    EXPECT_EQ(error, "invalid H.264 encoder options");
    EXPECT_EQ(
        MediaFoundationH264Encoder::Create(VideoCodec::hevc, {1920, 1080, 0, 500, 1000}, &error),
        nullptr);
    EXPECT_EQ(error, "invalid H.265/HEVC encoder options");
}

// A backend that records what it was given and answers as scripted.
struct FakeBackendLog {
    // Names of the candidates whose open was called, in call order, including those that refused.
    std::vector<std::string> opened;
    // Every NV12 sample handed to a FakeBackend, in encode order, across all backends sharing the
    // log.
    std::vector<std::vector<std::uint8_t>> samples;
};

class FakeBackend final : public VideoEncoderBackend {
  public:
    // hardware is fixed at construction; options_ is copied so that the sample size follows the
    // width and height the encoder opened the backend with.
    FakeBackend(FakeBackendLog& log, bool hardware, const H264EncoderOptions& options)
        : log_(log), hardware_(hardware), options_(options) {}
    // Lays out one NV12 buffer of width * height * 3 / 2 bytes, with the luma plane first and the
    // interleaved chroma plane after it, both with a pitch of width; for a 4x2 picture that is 8
    // luma and 4 chroma bytes. A failing sample maker turns into a failed status without logging;
    // otherwise the sample is logged and a one-byte frame comes back.
    H264EncodeResult Encode(const Nv12SampleMaker& make_sample, std::uint64_t timestamp_ms,
                            bool keyframe, std::string* error) override {
        std::vector<std::uint8_t> nv12(options_.width * options_.height * 3 / 2);
        const auto pitch = static_cast<std::int32_t>(options_.width);
        const int status = make_sample(
            {nv12.data(), pitch, nv12.data() + options_.width * options_.height, pitch}, error);
        if (status != 0) return make_encode_status(H264EncodeStatus::failed);
        log_.samples.push_back(nv12);
        H264EncodeResult result = make_encode_status(H264EncodeStatus::encoded, true);
        result.frame.unit_count = 1;
        result.frame.timestamp_ms = timestamp_ms;
        result.frame.keyframe = keyframe;
        result.frame.bytes = {1};
        return result;
    }
    // Never holds output back, so polling always asks for more input.
    H264EncodeResult PollOutput(std::string*) override {
        return make_encode_status(H264EncodeStatus::need_more_input);
    }
    bool hardware() const override { return hardware_; }

  private:
    FakeBackendLog& log_;
    bool hardware_;
    H264EncoderOptions options_;
};

// Builds a candidate for the scripted order; available simply reports the flag, and open logs the
// name before deciding, so a refused open still shows in log.opened.
EncoderBackendCandidate fake_candidate(FakeBackendLog& log, std::string name, VideoCodec codec,
                                       H264EncoderBackendAttempt attempt, bool opens,
                                       bool available = true) {
    EncoderBackendCandidate candidate;
    candidate.name = name;
    candidate.codec = codec;
    candidate.attempt = attempt;
    candidate.available = [available] { return available; };
    // Captures log by reference, so the log must outlive the encoder that owns the candidate.
    candidate.open = [&log, name, opens, attempt](const H264EncoderOptions& options,
                                                  std::string* error) {
        log.opened.push_back(name);
        std::unique_ptr<VideoEncoderBackend> backend;
        if (opens) {
            // A backend opened for the hardware attempt reports itself as hardware, which is what
            // BackendName reflects for candidates.
            backend = std::make_unique<FakeBackend>(
                log, attempt == H264EncoderBackendAttempt::hardware, options);
        } else {
            *error = name + " refused the configuration";
        }
        return backend;
    };
    return candidate;
}

// Table-driven: each case gives the codec, whether the nvidia_hevc opener succeeds, the candidates
// as name, codec, attempt, opens and available, the names expected to be opened in order, and the
// expected backend name or the exact error.
TEST(VideoEncoderOrder, BackendOrderPerCodec) {
    using A = H264EncoderBackendAttempt;
    struct Case {
        const char* name;
        VideoCodec codec;
        bool nvidia_opens;
        std::vector<std::tuple<std::string, VideoCodec, A, bool, bool>> candidates;
        std::vector<std::string> opened;
        std::string backend;  // empty: creation fails with error
        std::string error;
    };
    // The first case lists the software candidate first, yet only the hardware one is opened. The
    // HEVC cases show that a software candidate is never opened, that the nvidia_hevc opener is
    // tried before any candidate when it succeeds, and that its reason is appended when it fails.
    // The last case has only a candidate of the other codec and an unavailable one, so nothing is
    // opened.
    const Case cases[] = {
        {"hardware before software",
         VideoCodec::h264,
         false,
         {{"soft", VideoCodec::h264, A::software, true, true},
          {"hard", VideoCodec::h264, A::hardware, true, true}},
         {"hard"},
         "hardware",
         ""},
        {"software after a failing hardware encoder",
         VideoCodec::h264,
         false,
         {{"hard", VideoCodec::h264, A::hardware, false, true},
          {"soft", VideoCodec::h264, A::software, true, true}},
         {"hard", "soft"},
         "software",
         ""},
        {"HEVC never takes software",
         VideoCodec::hevc,
         false,
         {{"soft", VideoCodec::hevc, A::software, true, true}},
         {},
         "",
         "H.265/HEVC encoder MFT configuration failed; NVIDIA fallback: no NVIDIA GPU"},
        {"HEVC hardware failure keeps its text and the NVIDIA reason",
         VideoCodec::hevc,
         false,
         {{"vaapi", VideoCodec::hevc, A::hardware, false, true}},
         {"vaapi"},
         "",
         "vaapi refused the configuration; NVIDIA fallback: no NVIDIA GPU"},
        {"NVIDIA first for HEVC",
         VideoCodec::hevc,
         true,
         {{"vaapi", VideoCodec::hevc, A::hardware, true, true}},
         {},
         "hardware",
         ""},
        {"no candidate for the codec",
         VideoCodec::h264,
         false,
         {{"hevc", VideoCodec::hevc, A::hardware, true, true},
          {"missing", VideoCodec::h264, A::software, true, false}},
         {},
         "",
         "H.264 encoder MFT unavailable"},
    };
    for (const auto& c : cases) {
        FakeBackendLog log;
        EncoderBackendOrder order;
        // Stands in for the nvidia_hevc opener; its FakeBackend reports hardware false, yet the
        // case where it opens expects the name "hardware".
        order.nvidia_hevc = [&log, &c](const H264EncoderOptions& options, std::string* error) {
            std::unique_ptr<VideoEncoderBackend> backend;
            if (c.nvidia_opens) {
                backend = std::make_unique<FakeBackend>(log, false, options);
            } else {
                *error = "no NVIDIA GPU";
            }
            return backend;
        };
        // Candidates are pushed in table order, so each case also checks that the order in the
        // list does not decide between hardware and software.
        for (const auto& [name, codec, attempt, opens, available] : c.candidates) {
            order.candidates.push_back(fake_candidate(log, name, codec, attempt, opens, available));
        }
        std::string error;
        auto encoder =
            MediaFoundationH264Encoder::Create(c.codec, {64, 64, 30, 500, 1000}, order, &error);
        // Compares the exact sequence of open calls, so both extra attempts and attempts in the
        // wrong order fail.
        EXPECT_EQ(log.opened, c.opened) << c.name;
        if (c.backend.empty()) {
            EXPECT_EQ(encoder, nullptr) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        } else {
            ASSERT_NE(encoder, nullptr) << c.name << ": " << error;
            EXPECT_EQ(encoder->BackendName(), c.backend) << c.name;
            // None of these orders sets a video_processor opener, and the conversion path is
            // expected to be scalar.
            EXPECT_EQ(encoder->ConversionPathName(), "scalar") << c.name;
        }
    }
}

// A video processor that fails once is dropped: that frame and every later one is converted on
// the scalar path, bit-exact.
TEST(VideoEncoderOrder, FailingVideoProcessorHandsOverToScalarForGood) {
    // Shared by the one candidate; samples records what the scalar path produced.
    FakeBackendLog log;
    // Counts Convert calls, which must stay at one after two frames.
    int conversions = 0;
    // Fails every conversion with a negative libav error code, counting each attempt through a
    // reference to the test's counter.
    class FailingConverter final : public Nv12FrameConverter {
      public:
        explicit FailingConverter(int& count) : count_(count) {}
        int Convert(const BgraFrame&, const Nv12Planes&, std::string*) override {
            ++count_;
            return AVERROR(EIO);
        }

      private:
        int& count_;
    };
    EncoderBackendOrder order;
    order.candidates.push_back(
        fake_candidate(log, "soft", VideoCodec::h264, H264EncoderBackendAttempt::software, true));
    // Supplying a video_processor opener is what makes the encoder start on that path, as the
    // check after Create shows.
    order.video_processor = [&conversions](const H264EncoderOptions&, std::string*) {
        return std::unique_ptr<Nv12FrameConverter>(new FailingConverter(conversions));
    };
    std::string error;
    auto encoder =
        MediaFoundationH264Encoder::Create(VideoCodec::h264, {4, 2, 30, 500, 1000}, order, &error);
    ASSERT_NE(encoder, nullptr) << error;
    EXPECT_EQ(encoder->ConversionPathName(), "video-processor");
    // A 4x2 white picture: 32 BGRA bytes, all 255.
    std::vector<std::uint8_t> white(4 * 2 * 4, 255);
    // The first pass hits the failing converter, yet the frame is still encoded via the scalar
    // path; the second pass goes straight to scalar, so the converter is never asked again.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(encoder->EncodeBgraFrame(frame_of(4, 2, white), 1, false, &error).status,
                  H264EncodeStatus::encoded);
        EXPECT_EQ(encoder->ConversionPathName(), "scalar");
    }
    EXPECT_EQ(conversions, 1);
    ASSERT_EQ(log.samples.size(), 2U);
    // The second sample comes entirely from the scalar path: white maps to limited-range luma 235
    // in all 8 luma bytes and to neutral chroma 128 in the 4 chroma bytes.
    EXPECT_EQ(log.samples[1], (std::vector<std::uint8_t>{235, 235, 235, 235, 235, 235, 235, 235,
                                                         128, 128, 128, 128}));
}

// A backend that keeps one input picture between frames, as libavcodec's does, and lets the
// test scribble into it or move it.
class PictureKeepingBackend final : public VideoEncoderBackend {
  public:
    // Holds a reference to the test's shared_ptr rather than a copy, so when the test reassigns
    // that pointer the next encode writes into the new vector, which looks to the encoder like a
    // moved picture.
    PictureKeepingBackend(std::shared_ptr<std::vector<std::uint8_t>>& picture,
                          const H264EncoderOptions& options)
        : picture_(picture), options_(options) {}
    H264EncodeResult Encode(const Nv12SampleMaker& make_sample, std::uint64_t timestamp_ms,
                            bool keyframe, std::string* error) override {
        const auto pitch = static_cast<std::int32_t>(options_.width);
        // The address is fetched on each call so that a reassigned vector is picked up; the
        // content stays from the last frame, which is what partial conversion relies on.
        std::uint8_t* luma = picture_->data();
        const int status =
            make_sample({luma, pitch, luma + options_.width * options_.height, pitch}, error);
        if (status != 0) return make_encode_status(H264EncodeStatus::failed);
        H264EncodeResult result = make_encode_status(H264EncodeStatus::encoded, true);
        result.frame.unit_count = 1;
        result.frame.timestamp_ms = timestamp_ms;
        result.frame.keyframe = keyframe;
        result.frame.bytes = {1};
        return result;
    }
    H264EncodeResult PollOutput(std::string*) override {
        return make_encode_status(H264EncodeStatus::need_more_input);
    }
    bool hardware() const override { return false; }
    // Tells the encoder that the previous picture is still in place, which is what allows it to
    // convert only changed rows.
    bool keeps_input_picture() const override { return true; }
    // Hands the encoder the public changes map to fill, which the block map test then reads back.
    MacroblockChanges* changed_blocks() override { return &changes; }

    MacroblockChanges changes;

  private:
    std::shared_ptr<std::vector<std::uint8_t>>& picture_;
    H264EncoderOptions options_;
};

// Copies the pixels into a shared const vector and gives the frame an aliasing pointer that owns
// the vector but points at its data; unlike frame_of, such a frame can be kept by the encoder and
// compared with the next one.
BgraFrame shared_frame(std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& pixels) {
    auto holder = std::make_shared<const std::vector<std::uint8_t>>(pixels);
    BgraFrame frame = frame_of(width, height, {});
    frame.pixels = BgraPixels::shared(std::shared_ptr<const std::uint8_t>(holder, holder->data()),
                                      holder->size());
    return frame;
}

// An encoder over the picture-keeping backend; `made` names the backend it opened.
std::unique_ptr<MediaFoundationH264Encoder> keeping_encoder(
    std::shared_ptr<std::vector<std::uint8_t>>& picture, std::uint32_t width, std::uint32_t height,
    PictureKeepingBackend** made = nullptr) {
    // Only name and open are set on the one candidate; `made` receives a raw pointer that stays
    // valid only while the returned encoder owns the backend.
    EncoderBackendOrder order;
    EncoderBackendCandidate candidate;
    candidate.name = "keeping";
    candidate.open = [&picture, made](const H264EncoderOptions& options, std::string*) {
        auto backend = std::make_unique<PictureKeepingBackend>(picture, options);
        if (made != nullptr) *made = backend.get();
        return std::unique_ptr<VideoEncoderBackend>(std::move(backend));
    };
    order.candidates.push_back(candidate);
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(
        VideoCodec::h264, {width, height, 30, 500, 1000}, order, &error);
    EXPECT_NE(encoder, nullptr) << error;
    return encoder;
}

// Converts the whole frame into a fresh vector, giving the byte-exact reference that every
// kept-picture result is compared with.
std::vector<std::uint8_t> full_nv12(std::uint32_t width, std::uint32_t height,
                                    const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> nv12;
    EXPECT_TRUE(ConvertBgraToNv12(frame_of(width, height, pixels), width, height, nv12));
    return nv12;
}

// Only the changed row pairs of a frame are converted while the backend keeps its picture; moved
// planes or a frame that owns its pixels are converted in full. Each result equals the full
// conversion of its frame.
TEST(VideoEncoderConversion, ConvertsOnlyChangedRowsIntoAKeptPicture) {
    // A 16x8 picture gives 128 luma and 64 chroma bytes, 192 in all, which is the kept picture's
    // size.
    constexpr std::uint32_t width = 16;
    constexpr std::uint32_t height = 8;
    constexpr std::size_t row_bytes = width * 4;
    auto picture = std::make_shared<std::vector<std::uint8_t>>(width * height * 3 / 2, 0);
    auto encoder = keeping_encoder(picture, width, height);
    ASSERT_NE(encoder, nullptr);
    std::string error;

    const auto full = [&](const std::vector<std::uint8_t>& pixels) {
        return full_nv12(width, height, pixels);
    };
    // Flips bytes of rows first to first + count - 1 with XOR 0x5A, so every byte in those rows
    // differs and no byte outside them does.
    const auto change_rows = [&](std::vector<std::uint8_t> pixels, std::uint32_t first,
                                 std::uint32_t count) {
        for (std::size_t i = first * row_bytes; i < (first + count) * row_bytes; ++i) {
            pixels[i] = static_cast<std::uint8_t>(pixels[i] ^ 0x5A);
        }
        return pixels;
    };
    std::uint64_t time = 1;
    // Each call gets the next timestamp; a failed encode stops only the lambda, not the test.
    const auto encode = [&](const BgraFrame& frame) {
        ASSERT_EQ(encoder->EncodeBgraFrame(frame, time++, false, &error).status,
                  H264EncodeStatus::encoded)
            << error;
    };

    const auto a = test_support::make_moving_square_bgra(width, height, 0);
    // No frame has been kept yet, so the first one is converted in full into the zeroed picture.
    encode(shared_frame(width, height, a));
    EXPECT_EQ(*picture, full(a));

    // Rows 5 and 6 change (row pairs 4-5 and 6-7); the scribble in row 0 shows that row was left
    // alone.
    const auto b = change_rows(a, 5, 2);
    (*picture)[0] = 1;
    // 4:2:0 chroma is shared by each pair of rows, so a change in rows 5 and 6 redoes pairs 4-5
    // and 6-7 and leaves row 0's scribbled luma byte alone.
    encode(shared_frame(width, height, b));
    auto expected = full(b);
    EXPECT_EQ((*picture)[0], 1);
    (*picture)[0] = expected[0];
    EXPECT_EQ(*picture, expected);

    // Six of eight rows change: they are converted, and the result is the whole conversion.
    const auto c = change_rows(b, 0, 6);
    (*picture)[0] = 1;
    // The scribble in row 0 is overwritten this time, since row 0 is among the changed rows.
    encode(shared_frame(width, height, c));
    EXPECT_EQ(*picture, full(c));

    // The backend's picture moved (its content is not the last frame's); the old one stays
    // allocated so that the new one cannot take its address.
    const auto old_picture = picture;
    // Fills the new vector with 0x77 so that any byte the encoder skips would show: although d
    // differs from c only in row 2, the whole picture must equal full(d).
    picture = std::make_shared<std::vector<std::uint8_t>>(old_picture->size(), 0x77);
    const auto d = change_rows(c, 2, 1);
    encode(shared_frame(width, height, d));
    EXPECT_EQ(*picture, full(d));

    // A frame that owns its pixels is not kept: the next one is converted in full.
    const auto e = change_rows(d, 7, 1);
    // Owned pixels are encoded but not kept, so f below has nothing to be compared with and must
    // be converted in full, overwriting the scribble.
    encode(frame_of(width, height, e));
    const auto f = change_rows(e, 1, 1);
    (*picture)[0] = 1;
    encode(shared_frame(width, height, f));
    EXPECT_EQ(*picture, full(f));
}

// Many changed rows are shared out over the picture workers: every changed row pair is converted
// once, in whatever share it fell, and the rows between the changes are left alone.
TEST(VideoEncoderConversion, ManyChangedRowsSharedOutGiveTheWholeConversion) {
    // A 64x600 picture gives 38400 luma and 19200 chroma bytes, 57600 in all.
    constexpr std::uint32_t width = 64;
    constexpr std::uint32_t height = 600;
    constexpr std::size_t row_bytes = width * 4;
    auto picture = std::make_shared<std::vector<std::uint8_t>>(width * height * 3 / 2, 0);
    auto encoder = keeping_encoder(picture, width, height);
    ASSERT_NE(encoder, nullptr);
    std::string error;
    auto pixels = test_support::make_moving_square_bgra(width, height, 0);
    ASSERT_EQ(
        encoder->EncodeBgraFrame(shared_frame(width, height, pixels), 1, false, &error).status,
        H264EncodeStatus::encoded);
    // Half-open row ranges: 9 to 199, row 301 alone, and 400 to 598; odd first rows and even last
    // rows force their pair partners 8, 300 and 599 to be redone too.
    const std::pair<std::uint32_t, std::uint32_t> changed[] = {{9, 200}, {301, 302}, {400, 599}};
    for (const auto& [first, end] : changed) {
        for (std::size_t i = first * row_bytes; i < end * row_bytes; ++i) {
            // 7v + 3 equals v only if 6v + 3 is a multiple of 256, which cannot happen because 6v
            // + 3 is odd, so every byte in the ranges changes.
            pixels[i] = static_cast<std::uint8_t>(pixels[i] * 7 + 3);
        }
    }
    // Row 250 lies between the first two ranges, and its first luma sample sits at 250 * 64 =
    // 16000.
    const std::size_t untouched = 250 * width;  // a luma sample of a row no change reaches
    (*picture)[untouched] = 1;
    ASSERT_EQ(
        encoder->EncodeBgraFrame(shared_frame(width, height, pixels), 2, false, &error).status,
        H264EncodeStatus::encoded);
    auto expected = full_nv12(width, height, pixels);
    EXPECT_EQ((*picture)[untouched], 1);
    (*picture)[untouched] = expected[untouched];
    // Checks all 57600 bytes at once after the untouched byte has been restored.
    EXPECT_TRUE(*picture == expected);
}

// The block map names exactly the 16x16 blocks whose pixels changed since the kept picture,
// the partial last row and column included; a whole-picture conversion cannot tell.
TEST(VideoEncoderConversion, MarksExactlyTheChangedBlocks) {
    // With 16x16 blocks, 40 pixels give two full blocks and one 8 wide in each direction, so the
    // map has 3 x 3 entries.
    constexpr std::uint32_t width = 40;  // blocks: 3 columns (the last 8 wide), 3 rows
    constexpr std::uint32_t height = 40;
    auto picture = std::make_shared<std::vector<std::uint8_t>>(width * height * 3 / 2, 0);
    PictureKeepingBackend* backend = nullptr;
    auto encoder = keeping_encoder(picture, width, height, &backend);
    ASSERT_NE(encoder, nullptr);
    std::string error;
    std::uint64_t time = 1;
    const auto encode = [&](const std::vector<std::uint8_t>& pixels) {
        EXPECT_EQ(
            encoder->EncodeBgraFrame(shared_frame(width, height, pixels), time++, false, &error)
                .status,
            H264EncodeStatus::encoded)
            << error;
    };
    // Flips the green byte of each given pixel, which changes exactly those pixels.
    const auto touch = [&](std::vector<std::uint8_t> pixels,
                           std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> points) {
        for (const auto& [x, y] : points) pixels[(std::size_t{y} * width + x) * 4 + 1] ^= 0xFF;
        return pixels;
    };

    const auto a = test_support::make_moving_square_bgra(width, height, 0);
    encode(a);
    // The first frame has no kept picture to compare with, so no map is given.
    EXPECT_FALSE(backend->changes.known);

    struct Case {
        std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> points;
        std::vector<std::uint8_t> expected;  // 3 x 3, row-major
    };
    // Block index = (y / 16) * 3 + x / 16: (16,0) gives 1, (15,15) gives 0, (39,39) gives 8, and
    // (0,32) with (33,17) give 6 and 5.
    const Case cases[] = {
        {{{16, 0}}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},            // first pixel of the middle block
        {{{15, 15}}, {1, 0, 0, 0, 0, 0, 0, 0, 0}},           // last pixel of the first block
        {{{39, 39}}, {0, 0, 0, 0, 0, 0, 0, 0, 1}},           // last pixel of the partial corner
        {{{0, 32}, {33, 17}}, {0, 0, 0, 0, 0, 1, 1, 0, 0}},  // two blocks in two rows
    };
    // Each case builds on the frame before it, so only the new points differ from the kept
    // picture.
    auto previous = a;
    for (const Case& test : cases) {
        const auto next = touch(previous, test.points);
        encode(next);
        ASSERT_TRUE(backend->changes.known);
        EXPECT_EQ(backend->changes.columns, 3U);
        EXPECT_EQ(backend->changes.rows, 3U);
        EXPECT_EQ(backend->changes.changed, test.expected);
        previous = next;
    }
    // Most rows changed: the encoder would analyse nearly every block anyway, so no map.
    std::vector<std::uint8_t> moved = previous;
    // Flipping the blue byte of every pixel changes every row.
    for (std::size_t i = 0; i < moved.size(); i += 4) moved[i] ^= 0x10;
    encode(moved);
    EXPECT_FALSE(backend->changes.known);
}

// With libx264 taking the block map, small changes scattered over a still picture (across block
// edges and in the partial last block row) all reach the decoded pictures: no changed block is
// left skipped, no unchanged one drifts.
TEST(VideoEncoder, SmallChangesOnAStillPictureAllReachTheDecoder) {
    // 104 = 6 * 16 + 8, so the last macroblock row is half high.
    constexpr std::uint32_t width = 160;
    constexpr std::uint32_t height = 104;  // the last block row is 8 rows high
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(VideoCodec::h264,
                                                      {width, height, 30, 2000, 60000}, &error);
    ASSERT_NE(encoder, nullptr) << error;
    auto decoder = h264_decoder(width, height);
    ASSERT_NE(decoder, nullptr);
    auto pixels = test_support::make_moving_square_bgra(width, height, 0);
    for (std::uint32_t index = 0; index < 40; ++index) {
        if (index > 0) {
            // An 8x8 white mark per frame, left in place like a typed character.
            const std::uint32_t left = (index * 37) % (width - 8);
            const std::uint32_t top = index % 4 == 0 ? height - 8 : (index * 23) % (height - 8);
            for (std::uint32_t y = top; y < top + 8; ++y) {
                for (std::uint32_t x = left; x < left + 8; ++x) {
                    // All four bytes are set to 255, alpha included, so the mark is white.
                    std::memset(&pixels[(std::size_t{y} * width + x) * 4], 255, 4);
                }
            }
        }
        // Shared frames let the encoder keep them and pass a block map; only frame 0 requests a
        // key frame, and the 60000 ms GOP adds none.
        const auto result = encoder->EncodeBgraFrame(shared_frame(width, height, pixels),
                                                     1000 + index * 33, index == 0, &error);
        ASSERT_EQ(result.status, H264EncodeStatus::encoded) << index << ": " << error;
        const auto decoded = decoder->Decode(result.frame.bytes, result.frame.keyframe,
                                             1000 + index * 33, true, &error);
        ASSERT_EQ(decoded.status, H264DecodeStatus::decoded) << index << ": " << error;
        EXPECT_LE(test_support::max_block_mean_difference(pixels, decoded.pixels, width, height), 8)
            << index;
    }
}

// A frame that follows the frame before it directly (same capture, next grab) is converted where
// its capture says it changed, without comparing; any other frame is compared row by row.
TEST(VideoEncoderConversion, TrustsTheCapturesChangesOnlyForTheNextGrab) {
    // Same 16x8 layout as the first conversion test, with capture and grab numbers and change
    // rectangles added to each frame.
    constexpr std::uint32_t width = 16;
    constexpr std::uint32_t height = 8;
    constexpr std::size_t row_bytes = width * 4;
    auto picture = std::make_shared<std::vector<std::uint8_t>>(width * height * 3 / 2, 0);
    auto encoder = keeping_encoder(picture, width, height);
    ASSERT_NE(encoder, nullptr);
    std::string error;
    const auto full = [&](const std::vector<std::uint8_t>& pixels) {
        return full_nv12(width, height, pixels);
    };
    const auto change_row = [&](std::vector<std::uint8_t> pixels, std::uint32_t row) {
        for (std::size_t i = row * row_bytes; i < (row + 1) * row_bytes; ++i) pixels[i] ^= 0x5A;
        return pixels;
    };
    std::uint64_t time = 1;
    // Sets the capture identity, grab number and changed rectangles that decide whether the
    // encoder trusts the changes or compares rows.
    const auto encode = [&](const std::vector<std::uint8_t>& pixels, std::uint64_t capture,
                            std::uint64_t grab, std::vector<CaptureBounds> changes) {
        BgraFrame frame = shared_frame(width, height, pixels);
        frame.capture = capture;
        frame.grab = grab;
        frame.changes = std::move(changes);
        ASSERT_EQ(encoder->EncodeBgraFrame(frame, time++, false, &error).status,
                  H264EncodeStatus::encoded)
            << error;
    };

    const auto a = test_support::make_moving_square_bgra(width, height, 0);
    // The first grab names the whole 16x8 picture as changed.
    encode(a, 7, 1, {{0, 0, 16, 8}});
    const auto b = change_row(a, 5);
    // Grab 2 directly follows grab 1 of capture 7, so only the rectangle at row 5 is converted,
    // and that is enough here.
    encode(b, 7, 2, {{3, 5, 2, 1}});
    EXPECT_EQ(*picture, full(b));
    // Row 2 changed, but the capture names row 0 only: the row is taken as unchanged.
    const auto c = change_row(b, 2);
    // Grab 3 follows too, so its rectangle is trusted; naming only row 0 leaves row 2 unconverted,
    // and the picture differs from the reference.
    encode(c, 7, 3, {{0, 0, 1, 1}});
    EXPECT_NE(*picture, full(c));
    struct Case {
        const char* name;
        std::uint64_t capture, grab;
    };
    // A gap in grab numbers, a different capture and a zero capture and grab each fall back to
    // comparing rows; each frame changes row 3 and names no changes.
    const Case compared[] = {
        {"a grab was skipped", 7, 5}, {"another capture", 8, 6}, {"no grab number", 0, 0}};
    auto pixels = c;
    for (const Case& test : compared) {
        pixels = change_row(pixels, 3);
        encode(pixels, test.capture, test.grab, {});
        // The full match also covers row 2, which the trusted frame left stale.
        EXPECT_EQ(*picture, full(pixels)) << test.name;
    }
}

// The default order yields no HEVC encoder here, and the error must carry the fallback reason
// after the separator.
TEST(VideoEncoderHevc, DefaultOrderFailsHereWithTheNvidiaReason) {
    std::string error;
    EXPECT_EQ(
        MediaFoundationH264Encoder::Create(VideoCodec::hevc, {1920, 1080, 30, 3500, 2000}, &error),
        nullptr);
    EXPECT_NE(error.find("; NVIDIA fallback: "), std::string::npos) << error;
}

// Requests a key frame at frames 0, 4 and 8, while the 60000 ms GOP schedules none of its own, so
// exactly 3 key frames come out of 10.
TEST(VideoEncoderHevc, EveryKeyFrameOfTheInjectedEncoderDecodesAlone) {
    constexpr std::uint32_t width = 128;
    constexpr std::uint32_t height = 64;
    EncoderBackendOrder order;
    order.candidates.push_back(test_support::libx265_encoder_candidate());
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(
        VideoCodec::hevc, {width, height, 30, 800, 60000}, order, &error);
    ASSERT_NE(encoder, nullptr) << error;
    int keyframes = 0;
    for (std::uint32_t index = 0; index < 10; ++index) {
        const auto pixels = test_support::make_moving_square_bgra(width, height, index);
        const bool request = index % 4 == 0;
        const auto result =
            encoder->EncodeBgraFrame(frame_of(width, height, pixels), 10 + index, request, &error);
        ASSERT_EQ(result.status, H264EncodeStatus::encoded) << index << ": " << error;
        EXPECT_EQ(result.frame.codec, VideoCodec::hevc);
        EXPECT_EQ(result.frame.timestamp_ms, 10 + index);
        EXPECT_EQ(result.frame.keyframe, request) << index;
        // Every frame, key or not, must split into Annex B NAL units.
        ASSERT_TRUE(SplitAnnexBNalUnits(result.frame.bytes)) << index;
        if (!result.frame.keyframe) continue;
        ++keyframes;
        // A new decoder for each key frame shows that it decodes with no earlier frame.
        auto fresh = hevc_decoder(width, height);
        ASSERT_NE(fresh, nullptr);
        const auto decoded = fresh->Decode(result.frame.bytes, true, index, true, &error);
        ASSERT_EQ(decoded.status, H264DecodeStatus::decoded) << index << ": " << error;
        EXPECT_LE(test_support::max_block_mean_difference(pixels, decoded.pixels, width, height),
                  8);
    }
    EXPECT_EQ(keyframes, 3);
}

}  // namespace
}  // namespace brenmarlow::client
