/*
 * Tests the NVENC HEVC encoder against a fake driver: fake_functions builds a function table whose
 * entries ignore the session handle and act on FakeNvenc::current, which NvencFixture points at
 * its own fake for the test's lifetime. The fake records each encode's flags and a copy of the
 * input memory, and returns results through bitstream locks that can be made busy. This lets the
 * tests check rate-control numbers, the driver-version gate, capability refusals, how many frames
 * may wait inside the encoder, keyframe flags, parameter-set caching and the facade's NV12 writing
 * into the driver's pitched input buffer.
 */
#include "client/encode/nvenc_hevc_encoder.h"

#include <gtest/gtest.h>

#include <map>

#include "client/encode/video_encoder.h"

namespace brenmarlow::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A driver on a fake function list: every call goes to the one FakeNvenc of the running test.
struct FakeNvenc {
    // Both codecs are listed by default; cases narrow the lists to provoke refusals.
    std::vector<GUID> codecs{NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID};
    std::vector<NV_ENC_BUFFER_FORMAT> formats{NV_ENC_BUFFER_FORMAT_NV12};
    bool output_ready = true;  // false: bitstream locks answer "busy"
    bool idr_as_plain_i = false;
    // Set when an input buffer is created, the width rounded up to 64; the lock hands it back as
    // the pitch.
    std::uint32_t pitch = 0;
    std::map<void*, Bytes> inputs;  // input buffer -> its memory
    // Flags of every encode call, in call order.
    std::vector<std::uint32_t> picture_flags;
    std::deque<std::pair<std::uint32_t, Bytes>> encoded;  // flags and the input's NV12 at encode
    // Copied at initialization before the async check, so it is recorded even when initialization
    // is refused.
    NV_ENC_CONFIG initialized_config{};
    int destroyed_sessions = 0;
    // Input and bitstream buffers are counted together.
    int destroyed_buffers = 0;
    // Forced-IDR pictures already locked; only the first of them carries parameter sets.
    int idr_count = 0;

    // The table's lambdas capture nothing and reach the fake only through this pointer.
    static FakeNvenc* current;
};
FakeNvenc* FakeNvenc::current = nullptr;

Bytes hevc_nal(int type, std::uint8_t payload) {
    // Start code 00 00 00 01, a two-byte HEVC NAL header with the type in bits 1 to 6 of the first
    // byte, then one payload byte. Example: type 19 gives header byte 38.
    return {0, 0, 0, 1, static_cast<std::uint8_t>(type << 1), 0x01, payload};
}

NV_ENCODE_API_FUNCTION_LIST fake_functions() {
    NV_ENCODE_API_FUNCTION_LIST f{};
    f.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    // The session handle is the fake itself; only a CUDA device and this build's API version are
    // accepted.
    f.nvEncOpenEncodeSessionEx = [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** session) {
        if (params->deviceType != NV_ENC_DEVICE_TYPE_CUDA ||
            params->apiVersion != NVENCAPI_VERSION) {
            return NV_ENC_ERR_INVALID_PARAM;
        }
        *session = FakeNvenc::current;
        return NV_ENC_SUCCESS;
    };
    f.nvEncGetEncodeGUIDCount = [](void*, std::uint32_t* count) {
        *count = static_cast<std::uint32_t>(FakeNvenc::current->codecs.size());
        return NV_ENC_SUCCESS;
    };
    // Writes at most size entries and reports how many it wrote.
    f.nvEncGetEncodeGUIDs = [](void*, GUID* guids, std::uint32_t size, std::uint32_t* count) {
        *count = 0;
        for (const GUID& guid : FakeNvenc::current->codecs) {
            if (*count < size) guids[(*count)++] = guid;
        }
        return NV_ENC_SUCCESS;
    };
    f.nvEncGetInputFormatCount = [](void*, GUID, std::uint32_t* count) {
        *count = static_cast<std::uint32_t>(FakeNvenc::current->formats.size());
        return NV_ENC_SUCCESS;
    };
    f.nvEncGetInputFormats = [](void*, GUID, NV_ENC_BUFFER_FORMAT* formats, std::uint32_t size,
                                std::uint32_t* count) {
        *count = 0;
        for (auto format : FakeNvenc::current->formats) {
            if (*count < size) formats[(*count)++] = format;
        }
        return NV_ENC_SUCCESS;
    };
    f.nvEncGetEncodePresetConfigEx = [](void*, GUID, GUID, NV_ENC_TUNING_INFO tuning,
                                        NV_ENC_PRESET_CONFIG* preset) {
        // Any tuning other than ultra-low latency is answered with an error.
        if (tuning != NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY) return NV_ENC_ERR_INVALID_PARAM;
        preset->presetCfg.frameIntervalP = 3;  // what the preset chose; the encoder overrides it
        // Lookahead on and frameIntervalP 3 are preset choices the encoder must replace; the
        // four-frame test reads 1 and 0 from initialized_config.
        preset->presetCfg.rcParams.enableLookahead = 1;
        return NV_ENC_SUCCESS;
    };
    f.nvEncInitializeEncoder = [](void*, NV_ENC_INITIALIZE_PARAMS* params) {
        FakeNvenc::current->initialized_config = *params->encodeConfig;
        // Only synchronous mode initializes.
        return params->enableEncodeAsync == 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
    };
    f.nvEncCreateInputBuffer = [](void*, NV_ENC_CREATE_INPUT_BUFFER* params) {
        auto* fake = FakeNvenc::current;
        // Example: a width of 4 or 64 gives a pitch of 64.
        fake->pitch = (params->width + 63) / 64 * 64;
        // A luma plane plus half again for chroma, filled with 0xEE so bytes the encoder never
        // wrote stand out.
        Bytes memory(static_cast<std::size_t>(fake->pitch) * params->height * 3 / 2, 0xEE);
        // The vector's data pointer doubles as the buffer handle; moving the vector into the map
        // keeps that heap block, so the handle stays valid.
        params->inputBuffer = memory.data();
        fake->inputs.emplace(params->inputBuffer, std::move(memory));
        return NV_ENC_SUCCESS;
    };
    f.nvEncLockInputBuffer = [](void*, NV_ENC_LOCK_INPUT_BUFFER* params) {
        params->bufferDataPtr = FakeNvenc::current->inputs.at(params->inputBuffer).data();
        params->pitch = FakeNvenc::current->pitch;
        return NV_ENC_SUCCESS;
    };
    f.nvEncUnlockInputBuffer = [](void*, NV_ENC_INPUT_PTR) { return NV_ENC_SUCCESS; };
    f.nvEncCreateBitstreamBuffer = [](void*, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
        static int next = 0;
        // Handles are distinct integers that are never dereferenced; the static counter keeps them
        // growing across tests.
        params->bitstreamBuffer =
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + ++next));
        return NV_ENC_SUCCESS;
    };
    f.nvEncEncodePicture = [](void*, NV_ENC_PIC_PARAMS* params) {
        auto* fake = FakeNvenc::current;
        fake->picture_flags.push_back(params->encodePicFlags);
        // Copies the input as it is now, so the output reflects the picture at encode time even if
        // the buffer is refilled before the lock.
        fake->encoded.emplace_back(params->encodePicFlags, fake->inputs.at(params->inputBuffer));
        return NV_ENC_SUCCESS;
    };
    f.nvEncLockBitstream = [](void*, NV_ENC_LOCK_BITSTREAM* params) {
        auto* fake = FakeNvenc::current;
        // Busy while output is held back and also when nothing is queued, which the four-frame
        // test's last poll relies on.
        if (!fake->output_ready || fake->encoded.empty()) return NV_ENC_ERR_LOCK_BUSY;
        // Static so the pointer handed out stays valid after this call returns, until the next
        // lock overwrites it.
        static Bytes output;
        const bool idr = (fake->encoded.front().first & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
        output = hevc_nal(35, 0);  // access unit delimiter
        if (idr && fake->idr_count++ == 0) {
            // Parameter sets only with the first IDR: later ones must get them from the cache.
            for (int type : {32, 33, 34}) {
                const Bytes unit = hevc_nal(type, 7);
                output.insert(output.end(), unit.begin(), unit.end());
            }
        }
        // An IDR slice for forced IDRs, otherwise type 1; its payload is the first luma byte at
        // encode time, which fill_with sets, so a test can match output to input.
        const Bytes slice = hevc_nal(idr ? 19 : 1, fake->encoded.front().second[0]);
        output.insert(output.end(), slice.begin(), slice.end());
        fake->encoded.pop_front();
        params->bitstreamBufferPtr = output.data();
        params->bitstreamSizeInBytes = static_cast<std::uint32_t>(output.size());
        // With idr_as_plain_i set, forced IDRs report P here and the next line turns all others
        // into I.
        params->pictureType =
            idr && !fake->idr_as_plain_i ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
        if (!idr && fake->idr_as_plain_i) params->pictureType = NV_ENC_PIC_TYPE_I;
        return NV_ENC_SUCCESS;
    };
    f.nvEncUnlockBitstream = [](void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; };
    f.nvEncDestroyBitstreamBuffer = [](void*, NV_ENC_OUTPUT_PTR) {
        ++FakeNvenc::current->destroyed_buffers;
        return NV_ENC_SUCCESS;
    };
    f.nvEncDestroyInputBuffer = [](void*, NV_ENC_INPUT_PTR) {
        ++FakeNvenc::current->destroyed_buffers;
        return NV_ENC_SUCCESS;
    };
    f.nvEncDestroyEncoder = [](void*) {
        ++FakeNvenc::current->destroyed_sessions;
        return NV_ENC_SUCCESS;
    };
    f.nvEncGetLastErrorString = [](void*) { return ""; };
    return f;
}

class NvencFixture : public ::testing::Test {
  protected:
    // Points the fake table at this test's fake, and clears the pointer again when the test ends.
    NvencFixture() { FakeNvenc::current = &fake_; }
    ~NvencFixture() override { FakeNvenc::current = nullptr; }

    std::unique_ptr<NvencHevcEncoder> create(std::string* error, H264EncoderOptions options = {
                                                                     64, 32, 30, 1500, 1000}) {
        // device_ only supplies a non-null device pointer; the fake never reads it.
        return NvencHevcEncoder::CreateWithFunctions(fake_functions(), &device_, options, error);
    }

    FakeNvenc fake_;
    int device_ = 0;
};

// Fills the NV12 picture with one value, as the facade's conversion would.
Nv12SampleMaker fill_with(std::uint8_t value, int* calls = nullptr) {
    // Writes only the first luma byte, which the fake copies into the slice payload, and returns 0
    // for success.
    return [value, calls](const Nv12Planes& planes, std::string*) {
        if (calls != nullptr) ++*calls;
        planes.luma[0] = value;
        return 0;
    };
}

TEST(NvencConfiguration, VbrNumbersAndGop) {
    struct Case {
        std::uint32_t kbps;
        std::uint32_t average, maximum, vbv, initial_delay;
    };
    // The maximum is twice the average, the VBV buffer half of it and the initial delay a quarter;
    // the averages and maximums clamp at 4294967295, and the VBV size and delay at 1073741823.
    // Worked for 3000000 kbps: average 3000000000, maximum 6000000000 clamps, VBV 1500000000
    // clamps, and the delay of 750000000 stays.
    const Case cases[] = {{1500, 1500000, 3000000, 750000, 375000},
                          {3000000, 3000000000U, 4294967295U, 1073741823U, 750000000U},
                          {5000000, 4294967295U, 4294967295U, 1073741823U, 1073741823U}};
    for (const auto& c : cases) {
        NV_ENC_CONFIG config{};
        // A starting value of 4 that the configuration must replace with 1.
        config.frameIntervalP = 4;
        ApplyNvencHevcConfiguration(config, {1920, 1080, 30, c.kbps, 1000});
        EXPECT_EQ(config.rcParams.averageBitRate, c.average) << c.kbps;
        EXPECT_EQ(config.rcParams.maxBitRate, c.maximum) << c.kbps;
        EXPECT_EQ(config.rcParams.vbvBufferSize, c.vbv) << c.kbps;
        EXPECT_EQ(config.rcParams.vbvInitialDelay, c.initial_delay) << c.kbps;
        EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
        EXPECT_EQ(config.frameIntervalP, 1U);
        // GOP length and IDR period follow the third option, 30 here.
        EXPECT_EQ(config.gopLength, 30U);
        EXPECT_EQ(config.encodeCodecConfig.hevcConfig.idrPeriod, 30U);
    }
    NV_ENC_CONFIG config{};
    // With the third option at 1, every frame starts a GOP.
    ApplyNvencHevcConfiguration(config, {64, 64, 1, 500, 100});
    EXPECT_EQ(config.gopLength, 1U);
    EXPECT_EQ(config.rcParams.maxQP.qpIntra, 30U);
    EXPECT_EQ(config.encodeCodecConfig.hevcConfig.repeatSPSPPS, 1U);
}

TEST(NvencLoader, DriverVersionAndTable) {
    struct Case {
        std::uint32_t version;
        bool loads;
    };
    // Static so the lambdas below can read it without capturing anything.
    static std::uint32_t reported = 0;
    const auto max_version = [](std::uint32_t* version) {
        *version = reported;
        return NV_ENC_SUCCESS;
    };
    const auto create = [](NV_ENCODE_API_FUNCTION_LIST* list) {
        if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
        *list = fake_functions();
        return NV_ENC_SUCCESS;
    };
    // 0xB0 fails while 0xB1 and 0xC0 load; the expected text shows 0xB0 as 11.0 against a required
    // 11.1.
    for (const auto& c : {Case{0xB0, false}, Case{0xB1, true}, Case{0xC0, true}}) {
        reported = c.version;
        NvencApi api;
        std::string error;
        EXPECT_EQ(api.LoadFrom(max_version, create, &error), c.loads) << c.version;
        if (!c.loads) {
            EXPECT_EQ(error,
                      "NVIDIA driver NVENC API is too old (requires 11.1, driver reports 11.0)");
            // A refused driver leaves the function table empty.
            EXPECT_EQ(api.functions.nvEncOpenEncodeSessionEx, nullptr);
        }
    }
    NvencApi missing;
    std::string error;
    // A library name that cannot be found fails with the load-error prefix.
    EXPECT_FALSE(missing.Load(&error, "libbrenmarlow-no-such-encoder.so.1"));
    EXPECT_EQ(error.rfind("NVIDIA NVENC DLL unavailable: Load NVIDIA driver library failed: ", 0),
              0U)
        << error;
    EXPECT_EQ(NvencStatusText(NV_ENC_ERR_NEED_MORE_INPUT), "needs more input");
    // Values without a name fall back to "status" followed by the number.
    EXPECT_EQ(NvencStatusText(static_cast<NVENCSTATUS>(15)), "status 15");
}

TEST_F(NvencFixture, SessionChecksRefuseWhatTheGpuLacks) {
    struct Case {
        std::vector<GUID> codecs;
        std::vector<NV_ENC_BUFFER_FORMAT> formats;
        std::string error;
    };
    // An empty codec or format list fails enumeration even though each fake call returned success,
    // which is why those texts end in "success"; a list without HEVC or without NV12 gets its own
    // message.
    const Case cases[] = {
        {{}, {NV_ENC_BUFFER_FORMAT_NV12}, "Enumerate NVENC codecs failed: success"},
        {{NV_ENC_CODEC_H264_GUID},
         {NV_ENC_BUFFER_FORMAT_NV12},
         "NVIDIA GPU does not expose HEVC NVENC"},
        {{NV_ENC_CODEC_HEVC_GUID}, {}, "Enumerate NVENC input formats failed: success"},
        {{NV_ENC_CODEC_HEVC_GUID},
         {NV_ENC_BUFFER_FORMAT_ARGB},
         "NVIDIA HEVC NVENC does not accept NV12 input"},
    };
    int sessions = 0;
    for (const auto& c : cases) {
        fake_.codecs = c.codecs;
        fake_.formats = c.formats;
        std::string error;
        EXPECT_EQ(create(&error), nullptr);
        EXPECT_EQ(error, c.error);
        // Each refused create closes its session, so the count grows by one per case.
        EXPECT_EQ(fake_.destroyed_sessions, ++sessions) << "the refused session is closed";
    }
}

TEST_F(NvencFixture, FourFramesInsideAndTheFifthStaysWithTheCaller) {
    std::string error;
    auto encoder = create(&error);
    ASSERT_NE(encoder, nullptr) << error;
    EXPECT_EQ(fake_.initialized_config.frameIntervalP, 1U);
    EXPECT_EQ(fake_.initialized_config.rcParams.enableLookahead, 0U);
    // Locks answer busy, so every encoded picture stays inside the encoder.
    fake_.output_ready = false;
    for (std::uint8_t i = 0; i < 4; ++i) {
        // The first frame asks for a keyframe; each of the four is taken and reported as needing
        // more input.
        const auto result = encoder->Encode(fill_with(i), 100 + i, i == 0, &error);
        EXPECT_EQ(result.status, H264EncodeStatus::need_more_input);
        EXPECT_TRUE(result.input_accepted);
    }
    int calls = 0;
    // With four frames waiting, the fifth is turned away before its sample maker runs, so calls
    // stays 0 and the caller keeps the frame.
    auto fifth = encoder->Encode(fill_with(9, &calls), 200, false, &error);
    EXPECT_EQ(fifth.status, H264EncodeStatus::need_more_input);
    EXPECT_FALSE(fifth.input_accepted);
    EXPECT_EQ(calls, 0);
    fake_.output_ready = true;
    // Once output is ready, polls return the four frames in submission order, each with its own
    // timestamp.
    for (std::uint8_t i = 0; i < 4; ++i) {
        const auto result = encoder->PollOutput(&error);
        ASSERT_EQ(result.status, H264EncodeStatus::encoded) << error;
        EXPECT_EQ(result.frame.timestamp_ms, 100U + i);
        EXPECT_EQ(result.frame.bytes.back(), i);  // the slice carries the input's first byte
    }
    // Nothing is left queued, so the fake's lock answers busy.
    EXPECT_EQ(encoder->PollOutput(&error).status, H264EncodeStatus::need_more_input);
    encoder.reset();
    // Releasing the encoder destroys eight buffers, input and bitstream counted together.
    EXPECT_EQ(fake_.destroyed_buffers, 8);
}

TEST_F(NvencFixture, KeyFramesAreRecoveryFramesAndOnlyIdrCountsAsKey) {
    std::string error;
    auto encoder = create(&error);
    ASSERT_NE(encoder, nullptr) << error;
    auto first = encoder->Encode(fill_with(1), 10, true, &error);
    ASSERT_EQ(first.status, H264EncodeStatus::encoded) << error;
    // The fake reported an IDR picture, so NV_ENC_PIC_FLAG_FORCEIDR is among these flags.
    EXPECT_EQ(fake_.picture_flags.back(), 6U);
    EXPECT_TRUE(first.frame.keyframe);
    EXPECT_TRUE(first.keyframe_request_applied);
    auto delta = encoder->Encode(fill_with(2), 20, false, &error);
    EXPECT_FALSE(delta.frame.keyframe);
    // A delta frame is encoded with no flags.
    EXPECT_EQ(fake_.picture_flags.back(), 0U);
    // The second IDR comes without parameter sets; the cached ones go in front of its slice.
    auto second = encoder->Encode(fill_with(3), 30, true, &error);
    ASSERT_TRUE(second.frame.keyframe);
    Bytes expected = hevc_nal(35, 0);
    for (int type : {32, 33, 34, 19}) {
        // Expected: the delimiter, the three parameter sets with payload 7 from the first IDR,
        // then the IDR slice carrying fill value 3.
        const Bytes unit = hevc_nal(type, type == 19 ? 3 : 7);
        expected.insert(expected.end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(second.frame.bytes, expected);
    // A picture the driver calls I without a random-access NAL unit is a delta frame.
    fake_.idr_as_plain_i = true;
    auto plain_i = encoder->Encode(fill_with(4), 40, false, &error);
    ASSERT_EQ(plain_i.status, H264EncodeStatus::encoded) << error;
    // The driver calls it I, but its slice is type 1, so it is not a keyframe.
    EXPECT_FALSE(plain_i.frame.keyframe);
}

TEST_F(NvencFixture, FacadeConvertsIntoTheInputBufferAndNamesTheNvidiaShape) {
    EncoderBackendOrder order;
    // The facade reaches the fake through the nvidia_hevc entry of the backend order.
    order.nvidia_hevc = [this](const H264EncoderOptions& options, std::string* error) {
        return std::unique_ptr<VideoEncoderBackend>(
            NvencHevcEncoder::CreateWithFunctions(fake_functions(), &device_, options, error));
    };
    std::string error;
    auto encoder = MediaFoundationH264Encoder::Create(protocol::VideoCodec::hevc,
                                                      {4, 2, 30, 500, 1000}, order, &error);
    ASSERT_NE(encoder, nullptr) << error;
    EXPECT_EQ(encoder->BackendName(), "hardware");
    BgraFrame frame;
    frame.bounds = {0, 0, 4, 2, true};
    frame.stride = 16;
    frame.pixels.assign(32, 255);
    auto result = encoder->EncodeBgraFrame(frame, 5, true, &error);
    ASSERT_EQ(result.status, H264EncodeStatus::encoded) << error;
    // A width of 4 pixels rounds up to a 64-byte pitch.
    ASSERT_EQ(fake_.pitch, 64U);
    const Bytes& input = fake_.inputs.begin()->second;
    // White gives luma 235 in the first row.
    EXPECT_EQ(Bytes(input.begin(), input.begin() + 4), (Bytes{235, 235, 235, 235}));
    // Chroma starts at pitch * height = 64 * 2 = 128, not at width * height; white gives 128 for
    // both U and V.
    EXPECT_EQ(Bytes(input.begin() + 128, input.begin() + 132), (Bytes{128, 128, 128, 128}));
    // One byte under 4 * 4, so the facade refuses the frame as invalid input before encoding.
    frame.stride = 15;
    EXPECT_EQ(encoder->EncodeBgraFrame(frame, 6, false, &error).status,
              H264EncodeStatus::invalid_input);
    EXPECT_EQ(error, "BGRA frame does not match NVIDIA HEVC encoder input shape");
}

}  // namespace
}  // namespace brenmarlow::client
