// The decoder facade end to end on real streams made at test time, and its worker rules on
// scripted backends.

#include "media/decoder_facade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/decoder_libav_backend.h"
#include "media/nvidia_hevc_decoder.h"
#include "tests/support/video_test_stream.h"

// libx265, which makes the HEVC test stream, keeps allocations past its encoder's close; they
// are the library's own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;
using test_support::EncodedAccessUnit;
using test_support::TestVideoEncoder;

// The picture size used by each parameterized run.
struct KnownPictureCase {
    std::uint32_t width;
    std::uint32_t height;
};

class KnownPictureTest : public ::testing::TestWithParam<KnownPictureCase> {};

// Encodes one keyframe of colour bars and decodes it with rendering on. For 64x64 the stride must
// be 256 bytes and the pixel buffer 16384 bytes, with each block's mean within 6 of the source.
TEST_P(KnownPictureTest, BarsDecodeWithinToleranceWithTheirTimestamp) {
    const auto [width, height] = GetParam();
    const std::vector<std::uint8_t> bars = test_support::make_bars_bgra(width, height);
    TestVideoEncoder encoder("libx264", width, height);
    const EncodedAccessUnit unit = encoder.encode(bars, true);
    ASSERT_TRUE(unit.keyframe);

    // The error starts as "unset" so that the later check for an empty string proves a successful
    // decode clears it.
    std::string error = "unset";
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    ASSERT_NE(decoder, nullptr) << error;
    // Without an injected factory, the facade picks the software backend in the test environment.
    EXPECT_EQ(decoder->BackendName(), "software");

    // The timestamp is passed through unchanged to the result.
    const H264DecodeResult result =
        decoder->Decode(unit.bytes, true, 1700000000123ULL, true, &error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(result.input_consumed);
    EXPECT_EQ(result.width, width);
    EXPECT_EQ(result.height, height);
    EXPECT_EQ(result.stride, width * 4);
    EXPECT_EQ(result.timestamp, 1700000000123ULL);
    ASSERT_EQ(result.pixels.size(), static_cast<std::size_t>(width) * height * 4);
    EXPECT_LE(test_support::max_block_mean_difference(bars, result.pixels, width, height), 6);
    // In BGRA, every fourth byte starting at index 3 is alpha, and every one must be opaque.
    for (std::size_t alpha = 3; alpha < result.pixels.size(); alpha += 4) {
        ASSERT_EQ(result.pixels[alpha], 255);
    }
}

// One small size and one full-HD size.
INSTANTIATE_TEST_SUITE_P(Sizes, KnownPictureTest,
                         ::testing::Values(KnownPictureCase{64, 64}, KnownPictureCase{1920, 1080}));

// Each access unit must come back decoded from its own `Decode` call with its own timestamp, with
// no frame held back for later.
TEST(DecoderFacade, MovingSquareFollowsEveryDeltaFrameWithoutDelay) {
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 192;
    TestVideoEncoder encoder("libx264", width, height);
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    ASSERT_NE(decoder, nullptr) << error;
    for (std::uint32_t frame = 0; frame < 12; ++frame) {
        const auto picture = test_support::make_moving_square_bgra(width, height, frame);
        const EncodedAccessUnit unit = encoder.encode(picture);
        // Frames where `frame % 3 == 1` (1, 4, 7, 10) are decoded without rendering.
        const bool render = frame % 3 != 1;
        const H264DecodeResult result =
            decoder->Decode(unit.bytes, unit.keyframe, 1000 + frame, render, &error);
        ASSERT_EQ(result.status, H264DecodeStatus::decoded) << "frame " << frame << ": " << error;
        EXPECT_EQ(result.timestamp, 1000 + frame);
        // An unrendered frame still reports its size and stride but carries no pixels.
        if (!render) {
            EXPECT_TRUE(result.pixels.empty());
            EXPECT_EQ(result.width, width);
            EXPECT_EQ(result.stride, width * 4);
            continue;
        }
        EXPECT_LE(test_support::max_block_mean_difference(picture, result.pixels, width, height), 6)
            << "frame " << frame;
    }
}

TEST(DecoderFacade, RefusesWhatCannotBeDecoded) {
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, 64, 64, &error);
    ASSERT_NE(decoder, nullptr) << error;

    // Empty input is refused as invalid, leaving the result zeroed and the input not consumed.
    const H264DecodeResult empty = decoder->Decode({}, true, 5, true, &error);
    EXPECT_EQ(empty.status, H264DecodeStatus::invalid_input);
    EXPECT_EQ(error, "invalid H.264 frame bytes");
    EXPECT_EQ(empty.width, 0U);
    EXPECT_EQ(empty.timestamp, 0U);
    EXPECT_FALSE(empty.input_consumed);
    EXPECT_TRUE(empty.pixels.empty());

    // The encoder's first output is a keyframe and is discarded. A new decoder given the following
    // delta frame first must ask for a keyframe.
    TestVideoEncoder encoder("libx264", 64, 64);
    encoder.encode(test_support::make_bars_bgra(64, 64), true);
    const EncodedAccessUnit delta = encoder.encode(test_support::make_bars_bgra(64, 64));
    ASSERT_FALSE(delta.keyframe);
    const H264DecodeResult first_delta = decoder->Decode(delta.bytes, false, 6, true, &error);
    EXPECT_EQ(first_delta.status, H264DecodeStatus::need_keyframe);
    EXPECT_EQ(error, "H.264 decoder needs a keyframe");

    // Each of these sizes has a zero or odd dimension, and each is refused at creation.
    for (const auto& [w, h] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 64}, {63, 64}, {64, 65}}) {
        EXPECT_EQ(MediaFoundationH264Decoder::Create(VideoCodec::h264, w, h, &error), nullptr);
        EXPECT_EQ(error, "invalid video decoder codec or dimensions");
    }
}

// Oversized sizes must be refused before the factory is ever called, which the counter proves.
// 8192x4320 is accepted, while 8194x4320 and the near-maximum 32-bit sizes are refused with their
// own numbers in the message.
TEST(DecoderFacade, AnnouncedSizesOutsideTheFrameLimitsAreRefusedBeforeAnyBackend) {
    int backends = 0;
    const H264DecoderBackendFactory counting = [&](std::uint32_t w, std::uint32_t h) {
        ++backends;
        return CreateDefaultDecoderBackend(VideoCodec::h264, w, h);
    };
    for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {16386, 2}, {2, 8194}, {8194, 4320}, {4294967294U, 4294967294U}}) {
        std::string error;
        EXPECT_EQ(MediaFoundationH264Decoder::Create(VideoCodec::h264, w, h, counting, &error),
                  nullptr);
        EXPECT_EQ(error, "video size " + std::to_string(w) + "x" + std::to_string(h) +
                             " is outside the frame size limits");
    }
    // No refused size reached the factory.
    EXPECT_EQ(backends, 0);
    std::string error;
    EXPECT_NE(MediaFoundationH264Decoder::Create(VideoCodec::h264, 8192, 4320, counting, &error),
              nullptr)
        << error;
}

// Without a GPU, creating an HEVC decoder fails with one message naming the NVIDIA attempt, the
// Media Foundation attempt and the missing software path.
TEST(DecoderFacade, HevcWithoutGpuNamesBothMissingBackends) {
    std::string error;
    EXPECT_EQ(MediaFoundationH264Decoder::Create(VideoCodec::hevc, 1280, 720, &error), nullptr);
    // `rfind` with position 0 is a starts-with check.
    EXPECT_EQ(error.rfind("HEVC hardware decoder unavailable (NVIDIA: NVIDIA CUDA DLL unavailable: "
                          "Load NVIDIA driver library failed: ",
                          0),
              0U)
        << error;
    EXPECT_NE(error.find("; Media Foundation: H.265/HEVC decoder initialization failed "
                         "(synchronous hardware: "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("; software: unavailable))"), std::string::npos) << error;
}

// A real software decoder that claims to be hardware, as the GPU path would.
class HardwareLookalike final : public DecoderTransform {
  public:
    // Wraps the libav software transform and forwards every call unchanged; only `hardware()`
    // differs.
    explicit HardwareLookalike(VideoCodec codec)
        : inner_(OpenLibavSoftwareTransform(codec, nullptr)) {}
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

// The NVDEC opener always fails with null, so the backend falls back to its second opener, which
// returns the lookalike. The facade then reports it as "hardware".
TEST(DecoderFacade, HevcDecodesThroughAnInjectedSoftwareBackend) {
    constexpr std::uint32_t width = 128;
    constexpr std::uint32_t height = 96;
    H264DecoderBackendFactory factory = [](std::uint32_t w, std::uint32_t h) {
        return std::make_unique<HevcHardwareDecoderBackend>(
            w, h,
            [](std::uint32_t, std::uint32_t, std::string* error) {
                *error = "no GPU in tests";
                return std::unique_ptr<NvdecHevcDecoder>();
            },
            [](H264DecoderBackendAttempt, VideoCodec codec, std::uint32_t, std::uint32_t,
               std::string*) { return std::make_unique<HardwareLookalike>(codec); });
    };
    std::string error;
    auto decoder =
        MediaFoundationH264Decoder::Create(VideoCodec::hevc, width, height, factory, &error);
    ASSERT_NE(decoder, nullptr) << error;
    EXPECT_EQ(decoder->BackendName(), "hardware");

    // libx265 is the encoder whose leftover allocations the sanitizer suppression at the top of
    // the file covers.
    TestVideoEncoder encoder("libx265", width, height);
    for (std::uint32_t frame = 0; frame < 4; ++frame) {
        const auto picture = test_support::make_moving_square_bgra(width, height, frame);
        const EncodedAccessUnit unit = encoder.encode(picture);
        const H264DecodeResult result =
            decoder->Decode(unit.bytes, unit.keyframe, 50 + frame, true, &error);
        ASSERT_EQ(result.status, H264DecodeStatus::decoded) << "frame " << frame << ": " << error;
        EXPECT_EQ(result.timestamp, 50 + frame);
        EXPECT_LE(test_support::max_block_mean_difference(picture, result.pixels, width, height),
                  6);
    }
}

// A backend whose every call is scripted by the test.
class ScriptedBackend final : public H264DecoderBackend {
  public:
    // Shared by reference between the test and the backend. `destroyed_on` and `decodes` are
    // atomic because the backend runs on the decoder worker thread while the test reads them.
    struct Script {
        bool initialize_ok = true;
        std::string initialize_error;
        bool throw_on_decode = false;
        std::string name = "software";
        // A default thread id means the backend has not been destroyed yet.
        std::atomic<std::thread::id> destroyed_on{};
        std::atomic<int> decodes{0};
    };
    explicit ScriptedBackend(Script& script) : script_(script) {}
    // Records which thread destroys the backend.
    ~ScriptedBackend() override { script_.destroyed_on = std::this_thread::get_id(); }
    bool Initialize(std::string* error) override {
        set_error(error, script_.initialize_error);
        return script_.initialize_ok;
    }
    H264DecodeResult Decode(std::span<const std::uint8_t> unit, bool, std::uint64_t timestamp, bool,
                            std::string* error) override {
        ++script_.decodes;
        if (script_.throw_on_decode) {
            throw std::runtime_error("backend blew up");
        }
        set_error(error, "");
        H264DecodeResult result = make_decode_status(H264DecodeStatus::decoded, true);
        // Echoes the input size as the width, so 3 bytes in gives a width of 3. This shows the
        // bytes reached the backend.
        result.width = static_cast<std::uint32_t>(unit.size());
        result.timestamp = timestamp;
        return result;
    }
    std::string_view BackendName() const override { return script_.name; }

  private:
    Script& script_;
};

// Three ways creation fails: the factory returns no backend, `Initialize` fails with its own
// error, or the factory throws, whose message comes back wrapped in a worker prefix.
TEST(DecoderFacade, InitializationFailuresCarryTheirReasons) {
    ScriptedBackend::Script refusing;
    refusing.initialize_ok = false;
    refusing.initialize_error = "device is gone";
    struct Case {
        H264DecoderBackendFactory factory;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[](std::uint32_t, std::uint32_t) { return std::unique_ptr<H264DecoderBackend>(); },
         "H.264 decoder backend factory returned no backend"},
        {[&](std::uint32_t, std::uint32_t) { return std::make_unique<ScriptedBackend>(refusing); },
         "device is gone"},
        {[](std::uint32_t, std::uint32_t) -> std::unique_ptr<H264DecoderBackend> {
             throw std::runtime_error("factory threw");
         },
         "H.264 decoder worker initialization failed: factory threw"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(MediaFoundationH264Decoder::Create(VideoCodec::h264, 64, 64, c.factory, &error),
                  nullptr);
        EXPECT_EQ(error, c.expected);
    }
}

// The backend must be destroyed on the worker thread, not on the test thread. An exception thrown
// by `Decode` must come back as a failed result with a prefixed message, not as a thrown
// exception.
TEST(DecoderFacade, BackendLivesAndDiesOnTheWorkerAndErrorsComeBackAsResults) {
    ScriptedBackend::Script script;
    script.name = "hardware";
    std::string error;
    {
        auto decoder = MediaFoundationH264Decoder::Create(
            VideoCodec::h264, 64, 64,
            [&](std::uint32_t, std::uint32_t) { return std::make_unique<ScriptedBackend>(script); },
            &error);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->BackendName(), "hardware");
        const std::uint8_t bytes[3] = {1, 2, 3};
        EXPECT_EQ(decoder->Decode(bytes, true, 9, true, &error).width, 3U);

        script.throw_on_decode = true;
        const H264DecodeResult failed = decoder->Decode(bytes, true, 9, true, &error);
        EXPECT_EQ(failed.status, H264DecodeStatus::failed);
        EXPECT_EQ(error, "H.264 decoder worker failed: backend blew up");
    }
    // The default id would mean the destructor never ran.
    EXPECT_NE(script.destroyed_on.load(), std::thread::id());
    EXPECT_NE(script.destroyed_on.load(), std::this_thread::get_id());

    // An `Impl` with an empty factory, never initialized, and a facade built from null both answer
    // `not_initialized` instead of failing.
    MediaFoundationH264Decoder::Impl uninitialized(VideoCodec::h264, {});
    const std::uint8_t byte = 0;
    const H264DecodeResult result = uninitialized.Decode({&byte, 1}, true, 1, true, &error);
    EXPECT_EQ(result.status, H264DecodeStatus::not_initialized);
    EXPECT_EQ(error, "H.264 decoder is not initialized");
    MediaFoundationH264Decoder empty(nullptr);
    EXPECT_EQ(empty.Decode({&byte, 1}, true, 1, true, &error).status,
              H264DecodeStatus::not_initialized);
}

// The second `Initialize`, for 128x128, fails. The first backend stays in place and keeps
// decoding, so only `first` counts a decode.
TEST(DecoderFacade, AFailedReinitializationKeepsTheCurrentBackend) {
    ScriptedBackend::Script first;
    ScriptedBackend::Script second;
    second.initialize_ok = false;
    second.initialize_error = "size refused";
    int made = 0;
    // `made++ == 0` hands out `first` on the first call and `second` on every later call.
    MediaFoundationH264Decoder::Impl impl(VideoCodec::h264, [&](std::uint32_t, std::uint32_t) {
        return std::make_unique<ScriptedBackend>(made++ == 0 ? first : second);
    });
    std::string error;
    ASSERT_TRUE(impl.Initialize(64, 64, &error));
    EXPECT_FALSE(impl.Initialize(128, 128, &error));
    EXPECT_EQ(error, "size refused");
    const std::uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(impl.Decode(bytes, true, 1, true, &error).status, H264DecodeStatus::decoded);
    EXPECT_EQ(first.decodes, 1);
    EXPECT_EQ(second.decodes, 0);
}

// The blocker holds the worker until it is released. The four callers either queue behind it or,
// if they arrive after `Stop`, get the stopping error. The stopper's final task appends 99.
TEST(DecoderFacade, StopLetsQueuedCallersFinishAndRefusesLaterOnes) {
    H264DecoderWorker worker;
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    std::vector<int> order;
    std::atomic<int> stopped_errors{0};
    std::atomic<int> completed{0};

    std::thread blocker([&] {
        try {
            worker.Invoke([&] {
                std::unique_lock lock(mutex);
                // The blocker waits on the condition under the mutex, so it does not finish until
                // `released` is set.
                released_signal.wait(lock, [&] { return released; });
                order.push_back(0);
                return 0;
            });
            ++completed;
        } catch (const std::runtime_error&) {
            ++stopped_errors;
        }
    });
    std::vector<std::thread> callers;
    for (int caller = 1; caller <= 4; ++caller) {
        callers.emplace_back([&, caller] {
            try {
                worker.Invoke([&, caller] {
                    std::lock_guard lock(mutex);
                    order.push_back(caller);
                    return caller;
                });
                ++completed;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "H.264 decoder worker is stopping");
                ++stopped_errors;
            }
        });
    }
    std::thread stopper([&] {
        worker.Stop([&] {
            std::lock_guard lock(mutex);
            order.push_back(99);
        });
    });
    {
        // Setting the flag under the lock before notifying keeps the waiter from missing the
        // wake-up.
        std::lock_guard lock(mutex);
        released = true;
    }
    released_signal.notify_all();
    blocker.join();
    for (std::thread& caller : callers) {
        caller.join();
    }
    stopper.join();
    // Each of the five calls either completed or was refused, whatever the thread timing.
    EXPECT_EQ(completed + stopped_errors, 5);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), 99);  // the final task runs after everything queued before it
    // Each completed call appended exactly once, plus the 99 from the final task.
    EXPECT_EQ(order.size(), static_cast<std::size_t>(completed) + 1);
    // After a stop, every new call throws.
    EXPECT_THROW(worker.Invoke([] { return 1; }), std::runtime_error);
    worker.Stop({});  // a second stop returns at once
}

}  // namespace
}  // namespace brenmarlow::client

namespace brenmarlow::client {
namespace {

// A backend that hands out full-size BGRA bars and cannot scale, like the NVDEC path.
class FullSizeBarsBackend final : public H264DecoderBackend {
  public:
    bool Initialize(std::string*) override { return true; }
    H264DecodeResult Decode(std::span<const std::uint8_t>, bool, std::uint64_t timestamp, bool,
                            std::string*) override {
        DecoderOutputImage image;
        image.width = 320;
        image.height = 192;
        image.stride = 320 * 4;
        image.timestamp = timestamp;
        const auto bars = test_support::make_bars_bgra(320, 192);
        image.pixels.assign(bars.begin(), bars.end());
        return decoded_result(std::move(image));
    }
    std::string_view BackendName() const override { return "hardware"; }
};

// A 160x120 box on a 320x192 picture scales by min(0.5, 0.625) = 0.5 to 160x96. `width` and
// `height` keep the decoded size, the stride becomes 640 and the buffer 61440 bytes. The tolerance
// is 10 rather than 6 because of the scaling.
TEST(DecoderFacade, OutputBoxScalesPicturesDownKeepingTheirShapeAndTheDecodedSize) {
    const std::vector<std::uint8_t> bars = test_support::make_bars_bgra(320, 192);
    TestVideoEncoder encoder("libx264", 320, 192);
    const EncodedAccessUnit key = encoder.encode(bars, true);
    const EncodedAccessUnit next = encoder.encode(bars, false);
    const std::vector<std::uint8_t> small_bars = test_support::make_bars_bgra(160, 96);
    std::string error;

    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, 320, 192, &error);
    ASSERT_NE(decoder, nullptr) << error;
    decoder->SetOutputBox(160, 120);
    H264DecodeResult result = decoder->Decode(key.bytes, true, 5, true, &error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(result.width, 320U);
    EXPECT_EQ(result.height, 192U);
    EXPECT_EQ(result.output_width, 160U);
    EXPECT_EQ(result.output_height, 96U);
    EXPECT_EQ(result.stride, 160U * 4);
    ASSERT_EQ(result.pixels.size(), 160U * 96 * 4);
    EXPECT_LE(test_support::max_block_mean_difference(small_bars, result.pixels, 160, 96), 10);

    // A box larger than the picture never enlarges it.
    decoder->SetOutputBox(1000, 1000);
    result = decoder->Decode(next.bytes, false, 6, true, &error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(result.output_width, 320U);
    EXPECT_EQ(result.pixels.size(), 320U * 192 * 4);

    // A backend that cannot scale has its output fitted by the facade.
    auto fallback = MediaFoundationH264Decoder::Create(
        VideoCodec::h264, 320, 192,
        [](std::uint32_t, std::uint32_t) { return std::make_unique<FullSizeBarsBackend>(); },
        &error);
    ASSERT_NE(fallback, nullptr);
    // A 160x200 box gives min(0.5, 1.04) = 0.5, so the result is again 160x96.
    fallback->SetOutputBox(160, 200);
    // The single byte is never read by this backend; it only has to be non-empty.
    const std::uint8_t byte = 1;
    result = fallback->Decode({&byte, 1}, true, 7, true, &error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(result.width, 320U);
    EXPECT_EQ(result.output_width, 160U);
    EXPECT_EQ(result.output_height, 96U);
    ASSERT_EQ(result.pixels.size(), 160U * 96 * 4);
    EXPECT_LE(test_support::max_block_mean_difference(small_bars, result.pixels, 160, 96), 10);
}

}  // namespace
}  // namespace brenmarlow::client
