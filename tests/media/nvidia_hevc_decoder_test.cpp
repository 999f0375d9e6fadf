// NVDEC on fake driver entry points (no GPU here), the chroma rule, the caps text and the loader's
// failure texts against a missing library and a stub that lacks one entry point.

#include "media/nvidia_hevc_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brenmarlow::client {
namespace {

// One callback that the fake parser issues. A sequence event carries the coded size given to the
// sequence callback. A display event carries a timestamp, where -2 means the timestamp of the
// packet being parsed. A decode event uses neither.
struct ParseEvent {
    enum Kind { sequence, decode, display } kind;
    unsigned int coded_width = 0;
    unsigned int coded_height = 0;
    long long timestamp = 0;
};

// Everything the fake driver does is read from and recorded into this one record.
struct FakeDriver {
    int device_count = 1;
    CUresult count_status = CUDA_SUCCESS;
    // A failing push leaves the context depth unchanged. A failing decode status is returned
    // straight from cuvidDecodePicture.
    CUresult push_status = CUDA_SUCCESS;
    CUresult decode_status = CUDA_SUCCESS;
    CUVIDDECODECAPS caps{};
    std::vector<std::vector<ParseEvent>> parses;  // one script per cuvidParseVideoData call
    // Index of the next script. Parse calls made after the last script has been used run no
    // callbacks and still succeed.
    std::size_t parse_index = 0;
    // Captured at parser creation, so the fake parse can call the decoder's own callbacks with its
    // user data.
    CUVIDPARSERPARAMS parser{};
    // Captured at decoder creation, so tests can check sizes, surface counts and output format.
    CUVIDDECODECREATEINFO created{};
    // Host bytes handed out as the mapped device pointer, so the fake 2D copy reads them directly.
    std::vector<std::uint8_t> surface;
    unsigned int surface_pitch = 0;
    // Context creation and successful pushes raise this depth, and every pop lowers it. It must be
    // back at 0 after each Decode and after teardown.
    int context_depth = 0;
    std::vector<std::string> calls;

    // A surface of `pitch` bytes per row holding luma rows then chroma rows after `chroma_row`.
    void fill_surface(unsigned int pitch, unsigned int rows, unsigned int chroma_row,
                      std::uint8_t luma, std::uint8_t u, std::uint8_t v) {
        surface_pitch = pitch;
        // Allocates pitch * (rows + rows/2 + chroma_row) bytes, all filled with luma. From row
        // chroma_row to the end, even bytes are set to u and odd bytes to v. Example: pitch 2048,
        // rows 1088, chroma_row 1080 gives 2048*2712 bytes, with interleaved chroma starting at
        // byte 2048*1080.
        surface.assign(static_cast<std::size_t>(pitch) * (rows + rows / 2 + chroma_row), luma);
        for (std::size_t at = static_cast<std::size_t>(pitch) * chroma_row; at < surface.size();
             at += 2) {
            surface[at] = u;
            surface[at + 1] = v;
        }
    }
};

// The C-linkage fakes take no user pointer, so they reach the running test's record through this
// global, which is set in SetUp and cleared in TearDown.
FakeDriver* fake = nullptr;

// Names only statuses 100 and 999. Any other status gets null, so fake_cuGetErrorName then reports
// CUDA_ERROR_UNKNOWN.
const char* fake_error_name(CUresult status) {
    switch (static_cast<int>(status)) {
        case 100:
            return "CUDA_ERROR_NO_DEVICE";
        case 999:
            return "CUDA_ERROR_UNKNOWN";
        default:
            return nullptr;
    }
}

extern "C" {
CUresult CUDAAPI fake_cuInit(unsigned int) { return CUDA_SUCCESS; }
// Returns the scripted count and status, so creation can be made to fail at device enumeration.
CUresult CUDAAPI fake_cuDeviceGetCount(int* count) {
    *count = fake->device_count;
    return fake->count_status;
}
CUresult CUDAAPI fake_cuDeviceGet(CUdevice* device, int ordinal) {
    *device = ordinal;
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuDeviceGetName(char*, int, CUdevice) { return CUDA_SUCCESS; }
// Creation counts as making the context current, so it raises the depth exactly as a successful
// push does.
CUresult CUDAAPI fake_cuCtxCreate_v2(CUcontext* context, unsigned int, CUdevice) {
    *context = reinterpret_cast<CUcontext>(0x1000);
    ++fake->context_depth;
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuCtxPushCurrent_v2(CUcontext) {
    if (fake->push_status == CUDA_SUCCESS) {
        ++fake->context_depth;
    }
    return fake->push_status;
}
CUresult CUDAAPI fake_cuCtxPopCurrent_v2(CUcontext* context) {
    --fake->context_depth;
    if (context != nullptr) {
        *context = reinterpret_cast<CUcontext>(0x1000);
    }
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuCtxDestroy_v2(CUcontext) {
    fake->calls.push_back("cuCtxDestroy");
    return CUDA_SUCCESS;
}
// Copies row by row from the fake surface, which is plain host memory, honouring both pitches. The
// decoder's copy therefore reads exactly what fill_surface wrote.
CUresult CUDAAPI fake_cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
    const auto* source = reinterpret_cast<const std::uint8_t*>(copy->srcDevice);
    auto* destination = static_cast<std::uint8_t*>(copy->dstHost);
    for (std::size_t row = 0; row < copy->Height; ++row) {
        std::memcpy(destination + row * copy->dstPitch, source + row * copy->srcPitch,
                    copy->WidthInBytes);
    }
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuGetErrorName(CUresult status, const char** text) {
    *text = fake_error_name(status);
    return *text != nullptr ? CUDA_SUCCESS : CUDA_ERROR_UNKNOWN;
}
// Only status 999 has a description; it supplies the "(unknown error)" part of the decode-failure
// text.
CUresult CUDAAPI fake_cuGetErrorString(CUresult status, const char** text) {
    *text = static_cast<int>(status) == 999 ? "unknown error" : nullptr;
    return *text != nullptr ? CUDA_SUCCESS : CUDA_ERROR_UNKNOWN;
}
// Returns the scripted caps but keeps the codec type and chroma format from the caller's query,
// since those are inputs of the query.
CUresult CUDAAPI fake_cuvidGetDecoderCaps(CUVIDDECODECAPS* caps) {
    const CUVIDDECODECAPS input = *caps;
    *caps = fake->caps;
    caps->eCodecType = input.eCodecType;
    caps->eChromaFormat = input.eChromaFormat;
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidCreateDecoder(CUvideodecoder* decoder, CUVIDDECODECREATEINFO* info) {
    fake->created = *info;
    *decoder = reinterpret_cast<CUvideodecoder>(0x2000);
    return CUDA_SUCCESS;
}
// Records whether a context was current when the decoder was destroyed, which the teardown test
// requires.
CUresult CUDAAPI fake_cuvidDestroyDecoder(CUvideodecoder) {
    fake->calls.push_back(fake->context_depth > 0 ? "cuvidDestroyDecoder(current)"
                                                  : "cuvidDestroyDecoder");
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidDecodePicture(CUvideodecoder, CUVIDPICPARAMS*) {
    return fake->decode_status;
}
CUresult CUDAAPI fake_cuvidGetDecodeStatus(CUvideodecoder, int, CUVIDGETDECODESTATUS*) {
    return CUDA_SUCCESS;
}
// The mapped frame is the host surface itself, reported with the scripted pitch.
CUresult CUDAAPI fake_cuvidMapVideoFrame64(CUvideodecoder, int, unsigned long long* pointer,
                                           unsigned int* pitch, CUVIDPROCPARAMS*) {
    *pointer = reinterpret_cast<unsigned long long>(fake->surface.data());
    *pitch = fake->surface_pitch;
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidUnmapVideoFrame64(CUvideodecoder, unsigned long long) {
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidCtxLockCreate(CUvideoctxlock* lock, CUcontext) {
    *lock = reinterpret_cast<CUvideoctxlock>(0x3000);
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidCtxLockDestroy(CUvideoctxlock) {
    fake->calls.push_back("cuvidCtxLockDestroy");
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidCreateVideoParser(CUvideoparser* parser, CUVIDPARSERPARAMS* params) {
    fake->parser = *params;
    *parser = reinterpret_cast<CUvideoparser>(0x4000);
    return CUDA_SUCCESS;
}
// Each call consumes the next script and runs its events through the decoder's callbacks. Once the
// scripts run out, calls do nothing.
CUresult CUDAAPI fake_cuvidParseVideoData(CUvideoparser, CUVIDSOURCEDATAPACKET* packet) {
    if (fake->parse_index >= fake->parses.size()) {
        return CUDA_SUCCESS;
    }
    for (const ParseEvent& event : fake->parses[fake->parse_index++]) {
        int answer = 0;
        if (event.kind == ParseEvent::sequence) {
            CUVIDEOFORMAT format{};
            format.codec = cudaVideoCodec_HEVC;
            format.chroma_format = cudaVideoChromaFormat_420;
            format.coded_width = event.coded_width;
            format.coded_height = event.coded_height;
            // Three decode surfaces; the decoder passes this count on as ulNumDecodeSurfaces.
            format.min_num_decode_surfaces = 3;
            answer = fake->parser.pfnSequenceCallback(fake->parser.pUserData, &format);
        } else if (event.kind == ParseEvent::decode) {
            CUVIDPICPARAMS picture{};
            answer = fake->parser.pfnDecodePicture(fake->parser.pUserData, &picture);
        } else {
            CUVIDPARSERDISPINFO display{};
            display.progressive_frame = 1;
            // With -2, the displayed picture carries whatever timestamp the decoder put on the
            // packet.
            display.timestamp = event.timestamp == -2 ? packet->timestamp : event.timestamp;
            answer = fake->parser.pfnDisplayPicture(fake->parser.pUserData, &display);
        }
        // A callback answering 0 stops the rest of this script. The parse still returns success,
        // so only the decoder's own state can report the failure.
        if (answer == 0) {
            break;
        }
    }
    return CUDA_SUCCESS;
}
CUresult CUDAAPI fake_cuvidDestroyVideoParser(CUvideoparser) {
    fake->calls.push_back("cuvidDestroyVideoParser");
    return CUDA_SUCCESS;
}
}

// The braced lists fill the two tables' members in declaration order, so each fake must sit at the
// position of the entry point it replaces.
NvdecEntryPoints fake_entry_points() {
    NvdecEntryPoints points;
    points.cuda = {fake_cuInit,
                   fake_cuDeviceGetCount,
                   fake_cuDeviceGet,
                   fake_cuDeviceGetName,
                   fake_cuCtxCreate_v2,
                   fake_cuCtxPushCurrent_v2,
                   fake_cuCtxPopCurrent_v2,
                   fake_cuCtxDestroy_v2,
                   fake_cuMemcpy2D_v2,
                   fake_cuGetErrorName,
                   fake_cuGetErrorString};
    points.nvdec = {
        fake_cuvidGetDecoderCaps,    fake_cuvidCreateDecoder,   fake_cuvidDestroyDecoder,
        fake_cuvidDecodePicture,     fake_cuvidGetDecodeStatus, fake_cuvidMapVideoFrame64,
        fake_cuvidUnmapVideoFrame64, fake_cuvidCtxLockCreate,   fake_cuvidCtxLockDestroy,
        fake_cuvidCreateVideoParser, fake_cuvidParseVideoData,  fake_cuvidDestroyVideoParser};
    return points;
}

// Installs this test's driver record as the global fake and sets caps that admit 1920x1080 as well
// as the small test sizes.
class NvdecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &driver;
        driver.caps.bIsSupported = 1;
        // Output mask bit 0; CapsAndDeviceTexts shows that a mask of 2 alone is rejected.
        driver.caps.nOutputFormatMask = 1;
        driver.caps.nMinWidth = 48;
        driver.caps.nMinHeight = 16;
        driver.caps.nMaxWidth = 4096;
        driver.caps.nMaxHeight = 2304;
        // Well above the 8100 macroblocks that 1920x1080 needs (1920*1080/256), as shown in the
        // caps text below.
        driver.caps.nMaxMBCount = 36864;
    }
    void TearDown() override { fake = nullptr; }

    std::unique_ptr<NvdecHevcDecoder> create(std::uint32_t width, std::uint32_t height,
                                             std::string* error = nullptr) {
        return NvdecHevcDecoder::CreateWithEntryPoints(fake_entry_points(), width, height, error);
    }

    // Feeds a four-byte unit whose bytes the fake parser ignores, so the scripts alone decide what
    // happens. Afterwards it checks that no context is left pushed, whether Decode succeeded or
    // failed.
    H264DecodeResult decode(NvdecHevcDecoder& decoder, std::uint64_t timestamp, std::string& error,
                            bool render = true) {
        const std::uint8_t unit[4] = {0, 0, 1, 0x40};
        H264DecodeResult result = decoder.Decode(unit, false, timestamp, render, &error);
        EXPECT_EQ(driver.context_depth, 0) << "every push is popped";
        return result;
    }

    // gtest builds a fresh fixture for each test, so every test starts from a fresh record.
    FakeDriver driver;
};

TEST_F(NvdecTest, PicturesComeOutAtTheTargetSizeOnePerCall) {
    auto decoder = create(1920, 1080);
    ASSERT_NE(decoder, nullptr);
    // The parser is set up with one surface and no display delay. The real decode surface count
    // arrives later through the sequence callback, giving 3 below.
    EXPECT_EQ(driver.parser.ulMaxNumDecodeSurfaces, 1U);
    EXPECT_EQ(driver.parser.ulMaxDisplayDelay, 0U);
    // Coded height 1088 with chroma starting after row 1080. Luma 235 with chroma 128 gives 255 in
    // the checked output bytes.
    driver.fill_surface(2048, 1088, 1080, 235, 128, 128);
    // The first parse displays two pictures. The second picture is handed out by the next Decode
    // call, whose own script is empty.
    driver.parses = {{{ParseEvent::sequence, 1920, 1088},
                      {ParseEvent::decode},
                      {ParseEvent::display, 0, 0, 7},
                      {ParseEvent::display, 0, 0, 8}},
                     {}};
    std::string error;
    H264DecodeResult result = decode(*decoder, 7, error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(driver.created.ulWidth, 1920U);
    EXPECT_EQ(driver.created.ulHeight, 1088U);
    // The decoder decodes the coded 1088 rows but targets the requested 1080.
    EXPECT_EQ(driver.created.ulTargetWidth, 1920U);
    EXPECT_EQ(driver.created.ulTargetHeight, 1080U);
    EXPECT_EQ(driver.created.ulNumDecodeSurfaces, 3U);
    EXPECT_EQ(driver.created.ulNumOutputSurfaces, 2U);
    EXPECT_EQ(driver.created.OutputFormat, cudaVideoSurfaceFormat_NV12);
    EXPECT_EQ(result.width, 1920U);
    EXPECT_EQ(result.height, 1080U);
    // Four bytes per output pixel, with no row padding.
    EXPECT_EQ(result.stride, 1920U * 4);
    EXPECT_EQ(result.timestamp, 7U);
    ASSERT_EQ(result.pixels.size(), 1920U * 1080 * 4);
    EXPECT_EQ(result.pixels[0], 255);
    EXPECT_EQ(result.pixels[result.pixels.size() - 2], 255);

    // A picture decoded without rendering still comes out as decoded and keeps its own timestamp.
    result = decode(*decoder, 8, error, false);
    EXPECT_EQ(result.status, H264DecodeStatus::decoded) << "the second picture of the first parse";
    EXPECT_EQ(result.timestamp, 8U);

    // Nothing is held and the scripts are exhausted, so the input is consumed. The text counts
    // callbacks so far: one sequence, one decode, two displays.
    result = decode(*decoder, 9, error);
    EXPECT_EQ(result.status, H264DecodeStatus::need_more_input);
    EXPECT_TRUE(result.input_consumed);
    EXPECT_EQ(error, "NVDEC is waiting for output (sequence=1, decode=1, display=2)");
}

TEST_F(NvdecTest, EveryFailureDemandsARebuild) {
    struct Case {
        const char* name;
        std::vector<ParseEvent> second_parse;
        CUresult decode_status;
        CUresult push_status;
        H264DecodeStatus status;
        std::string text;
    };
    // Three ways the second Decode can fail: a sequence with a new coded size; decode status 999,
    // which yields the named unknown-error text; and a failing push, which stops the call before
    // any parsing.
    const std::vector<Case> cases = {
        {"coded size changes",
         {{ParseEvent::sequence, 128, 128}},
         CUDA_SUCCESS,
         CUDA_SUCCESS,
         H264DecodeStatus::failed,
         "NVDEC stream dimensions changed and require decoder rebuild"},
        {"decode callback fails",
         {{ParseEvent::decode}, {ParseEvent::display, 0, 0, -2}},
         static_cast<CUresult>(999),
         CUDA_SUCCESS,
         H264DecodeStatus::failed,
         "Decode HEVC picture with NVDEC failed: CUDA_ERROR_UNKNOWN (unknown error)"},
        {"context cannot be made current",
         {},
         CUDA_SUCCESS,
         static_cast<CUresult>(999),
         H264DecodeStatus::failed,
         "Activate CUDA context for NVDEC parser failed"},
    };
    for (const Case& c : cases) {
        // Each case creates a new decoder, but the driver record is shared, so the parse index and
        // statuses are reset first.
        driver.parse_index = 0;
        driver.decode_status = CUDA_SUCCESS;
        driver.push_status = CUDA_SUCCESS;
        driver.fill_surface(64, 64, 64, 100, 120, 130);
        auto decoder = create(64, 64);
        ASSERT_NE(decoder, nullptr);
        // The first parse always yields one picture, so each failure hits a decoder that has
        // already decoded.
        driver.parses = {
            {{ParseEvent::sequence, 64, 64}, {ParseEvent::decode}, {ParseEvent::display, 0, 0, -2}},
            c.second_parse};
        std::string error;
        ASSERT_EQ(decode(*decoder, 1, error).status, H264DecodeStatus::decoded) << c.name;
        driver.decode_status = c.decode_status;
        driver.push_status = c.push_status;
        const H264DecodeResult failed = decode(*decoder, 2, error);
        EXPECT_EQ(failed.status, c.status) << c.name;
        EXPECT_EQ(error, c.text) << c.name;
        EXPECT_FALSE(failed.input_consumed);
        // The push is restored so the third call fails only because of the rebuild demand.
        driver.push_status = CUDA_SUCCESS;
        const H264DecodeResult after = decode(*decoder, 3, error);
        EXPECT_EQ(after.status, H264DecodeStatus::need_keyframe) << c.name;
        EXPECT_EQ(error, "NVIDIA HEVC decoder must be rebuilt before the next keyframe");
        EXPECT_FALSE(after.input_consumed);
    }
}

// Chroma bytes 0 and 3 are near zero, so the picture fails the uninitialized-chroma check. The
// frame is dropped with its input consumed, and the decoder is marked for rebuild.
TEST_F(NvdecTest, ASurfaceWithoutChromaIsDiscarded) {
    auto decoder = create(64, 32);
    ASSERT_NE(decoder, nullptr);
    driver.fill_surface(64, 32, 32, 100, 0, 3);
    driver.parses = {
        {{ParseEvent::sequence, 64, 32}, {ParseEvent::decode}, {ParseEvent::display, 0, 0, -2}}};
    std::string error;
    const H264DecodeResult result = decode(*decoder, 1, error);
    EXPECT_EQ(result.status, H264DecodeStatus::need_keyframe);
    EXPECT_TRUE(result.input_consumed);
    EXPECT_EQ(error, "NVDEC discarded an HEVC frame with an uninitialized chroma plane");
    EXPECT_TRUE(decoder->needs_rebuild());
}

TEST(NvdecChroma, NinetyFivePercentNearZeroFails) {
    // 32x16: 128 chroma pairs, all sampled.
    auto picture_with_zero_pairs = [](int zero_pairs) {
        // 32*16*3/2 = 768 bytes, with chroma from byte 512 onward: 256 bytes forming 128 pairs.
        std::vector<std::uint8_t> nv12(32 * 16 * 3 / 2, 128);
        for (int pair = 0; pair < zero_pairs; ++pair) {
            // A pair of 4 and 0 counts as near zero; the remaining pairs stay at 128.
            nv12[32 * 16 + 2 * static_cast<std::size_t>(pair)] = 4;
            nv12[32 * 16 + 2 * static_cast<std::size_t>(pair) + 1] = 0;
        }
        return nv12;
    };
    EXPECT_TRUE(NvdecChromaLooksUninitialized(picture_with_zero_pairs(128), 32, 16));
    EXPECT_TRUE(NvdecChromaLooksUninitialized(picture_with_zero_pairs(122), 32, 16));   // 95.3 %
    EXPECT_FALSE(NvdecChromaLooksUninitialized(picture_with_zero_pairs(121), 32, 16));  // 94.5 %
    const auto zeros = picture_with_zero_pairs(128);
    EXPECT_FALSE(NvdecChromaLooksUninitialized(zeros, 31, 16)) << "odd width is not checked";
    EXPECT_FALSE(NvdecChromaLooksUninitialized(std::span(zeros).first(zeros.size() - 1), 32, 16))
        << "a short buffer is not checked";
    // Large pictures sample 256 evenly spread pairs: zero chroma only in the bottom half passes.
    std::vector<std::uint8_t> half(1920 * 1080 * 3 / 2, 128);
    // Zeroes chroma from chroma row 270 on, the bottom half of the 540 chroma rows. Spread samples
    // therefore see far below 95 % zeros.
    std::fill(half.begin() + 1920 * 1080 + 1920 * 270, half.end(), 0);
    EXPECT_FALSE(NvdecChromaLooksUninitialized(half, 1920, 1080));
}

TEST_F(NvdecTest, CapsAndDeviceTexts) {
    std::string text;
    EXPECT_TRUE(CheckNvdecHevcCaps(fake_cuvidGetDecoderCaps, 1920, 1080, &text));
    // One below the 8100 needed, so the check fails and the text shows needed/allowed as
    // 8100/8099.
    driver.caps.nMaxMBCount = 8099;
    EXPECT_FALSE(CheckNvdecHevcCaps(fake_cuvidGetDecoderCaps, 1920, 1080, &text));
    EXPECT_EQ(text,
              "NVIDIA GPU does not expose 8-bit 4:2:0 HEVC NVDEC for 1920x1080 "
              "(cuda_status=0, supported=1, range=48x16..4096x2304, macroblocks=8100/8099, "
              "output_mask=1)");
    driver.caps.nMaxMBCount = 36864;
    driver.caps.nOutputFormatMask = 2;
    EXPECT_FALSE(CheckNvdecHevcCaps(fake_cuvidGetDecoderCaps, 1920, 1080, &text));
    driver.caps.nOutputFormatMask = 1;
    // Width 40 is below nMinWidth 48.
    EXPECT_FALSE(CheckNvdecHevcCaps(fake_cuvidGetDecoderCaps, 40, 1080, &text));

    std::string error;
    // 1921 is odd, so creation is refused before the driver is touched.
    EXPECT_EQ(create(1921, 1080, &error), nullptr);
    EXPECT_EQ(error, "NVIDIA HEVC decoder dimensions must be positive and even");
    // Status 100 makes device enumeration fail, and its name comes from fake_error_name.
    driver.count_status = static_cast<CUresult>(100);
    EXPECT_EQ(create(1920, 1080, &error), nullptr);
    EXPECT_EQ(error, "Enumerate CUDA devices failed: CUDA_ERROR_NO_DEVICE");
    driver.count_status = CUDA_SUCCESS;
    // An unsupported caps answer is reached only after the context exists, so creation fails with
    // the caps text and the context is destroyed.
    driver.caps.bIsSupported = 0;
    EXPECT_EQ(create(1920, 1080, &error), nullptr);
    EXPECT_EQ(error.rfind("NVIDIA GPU does not expose 8-bit 4:2:0 HEVC NVDEC for 1920x1080", 0),
              0U);
    // Of the three failed creations, only the caps refusal had made a context, so exactly one
    // destroy is recorded.
    EXPECT_EQ(driver.calls, std::vector<std::string>{"cuCtxDestroy"});
}

// The decoder is destroyed at the inner closing brace: parser first, then decoder with the context
// current, then lock, then context, with every push popped.
TEST_F(NvdecTest, TeardownDestroysInOrderWithTheContextCurrentForTheDecoder) {
    {
        auto decoder = create(64, 64);
        driver.fill_surface(64, 64, 64, 100, 120, 130);
        // A sequence event alone creates the decoder object, so its destruction appears among the
        // calls.
        driver.parses = {{{ParseEvent::sequence, 64, 64}}};
        std::string error;
        decode(*decoder, 1, error);
    }
    EXPECT_EQ(driver.calls,
              (std::vector<std::string>{"cuvidDestroyVideoParser", "cuvidDestroyDecoder(current)",
                                        "cuvidCtxLockDestroy", "cuCtxDestroy"}));
    EXPECT_EQ(driver.context_depth, 0);
}

TEST(NvidiaLoader, TextsNameTheMissingLibraryOrEntryPoint) {
    std::string error;
    CudaDriverApi missing;
    // The text embeds the loader's own message for the missing file.
    EXPECT_FALSE(missing.Load(&error, "/nonexistent/libcuda.so.1"));
    EXPECT_EQ(error,
              "NVIDIA CUDA DLL unavailable: Load NVIDIA driver library failed: "
              "/nonexistent/libcuda.so.1: cannot open shared object file: No such file or "
              "directory");
    CudaDriverApi stub;
    // NVIDIA_STUB_LIBRARY lacks cuMemcpy2D_v2, so the load fails there and names that entry point.
    EXPECT_FALSE(stub.Load(&error, NVIDIA_STUB_LIBRARY));
    EXPECT_EQ(error, "NVIDIA CUDA entry point unavailable: cuMemcpy2D_v2");
    // A failed load leaves the library unloaded.
    EXPECT_FALSE(stub.library.loaded());
    NvdecApi nvdec;
    // The NVDEC table reports its first missing entry point from the same stub.
    EXPECT_FALSE(nvdec.Load(&error, NVIDIA_STUB_LIBRARY));
    EXPECT_EQ(error, "NVIDIA NVDEC entry point unavailable: cuvidGetDecoderCaps");
}

TEST(HevcHardwareBackend, BothMissingBackendsInOneText) {
    HevcHardwareDecoderBackend backend(
        64, 64,
        [](std::uint32_t, std::uint32_t, std::string* error) {
            *error = "no NVIDIA driver";
            return std::unique_ptr<NvdecHevcDecoder>();
        },
        [](H264DecoderBackendAttempt, protocol::VideoCodec, std::uint32_t, std::uint32_t,
           std::string* error) {
            *error = "no VAAPI device";
            return std::unique_ptr<DecoderTransform>();
        });
    std::string error;
    const std::uint8_t unit[1] = {1};
    // Decode before Initialize is refused with not_initialized.
    EXPECT_EQ(backend.Decode(unit, true, 1, true, &error).status,
              H264DecodeStatus::not_initialized);
    EXPECT_EQ(error, "HEVC hardware decoder is not initialized");
    // Initialize tries both factories. The text joins both failures, nesting the second under the
    // Media Foundation name with software marked unavailable.
    EXPECT_FALSE(backend.Initialize(&error));
    EXPECT_EQ(error,
              "HEVC hardware decoder unavailable (NVIDIA: no NVIDIA driver; Media "
              "Foundation: H.265/HEVC decoder initialization failed (synchronous hardware: "
              "no VAAPI device; software: unavailable))");
    EXPECT_EQ(backend.BackendName(), "hardware");
}

}  // namespace
}  // namespace brenmarlow::client
