#pragma once
// HEVC decoding in hardware: NVDEC through the NVIDIA driver libraries, else the libavcodec
// backend's hardware attempt. NVDEC never recovers by itself: after any failure it asks to be
// rebuilt, and the caller destroys it and creates a new one.
//
// Threading: everything here, the parser's callbacks included (they run inside
// cuvidParseVideoData), runs on the owning decoder's worker thread. The CUDA context is current
// only around the work that needs it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "media/decoder_backend.h"
#include "media/decoder_libav_backend.h"
#include "media/decoder_transform.h"
#include "media/nvidia_driver_library.h"

namespace brenmarlow::client {

struct NvdecEntryPoints {
    CudaDriverFunctions cuda;
    NvdecFunctions nvdec;
};

// True when the GPU decodes 8-bit 4:2:0 HEVC at this size into NV12; otherwise *text says why.
bool CheckNvdecHevcCaps(tcuvidGetDecoderCaps* get_caps, std::uint32_t width, std::uint32_t height,
                        std::string* text);

struct CudaDecodeContext {
    CUdevice device = 0;
    CUcontext context = nullptr;  // not current on return
};

// The first CUDA device that can decode HEVC at this size, with a new context on it.
std::optional<CudaDecodeContext> CreateCudaDecodeContext(const CudaDriverFunctions& cuda,
                                                         const NvdecFunctions& nvdec,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::string* error);

// True when the sampled chroma of an NV12 picture is (nearly) all zero, which is what a surface
// whose chroma plane was never written looks like.
bool NvdecChromaLooksUninitialized(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                   std::uint32_t height);

class NvdecHevcDecoder {
  public:
    // Loads libcuda.so.1 and libnvcuvid.so.1; null with the reason in *error.
    static std::unique_ptr<NvdecHevcDecoder> Create(std::uint32_t width, std::uint32_t height,
                                                    std::string* error);
    // Uses the given entry points instead of loading the libraries.
    static std::unique_ptr<NvdecHevcDecoder> CreateWithEntryPoints(
        const NvdecEntryPoints& entry_points, std::uint32_t width, std::uint32_t height,
        std::string* error);

    NvdecHevcDecoder(const NvdecHevcDecoder&) = delete;
    NvdecHevcDecoder& operator=(const NvdecHevcDecoder&) = delete;
    ~NvdecHevcDecoder();

    // The key-frame flag is not used: the parser finds key frames itself.
    H264DecodeResult Decode(std::span<const std::uint8_t> access_unit, bool keyframe,
                            std::uint64_t timestamp, bool render, std::string* error);
    bool needs_rebuild() const { return needs_rebuild_; }

  private:
    struct PendingInput {
        std::uint64_t timestamp = 0;
        bool render = true;
    };

    NvdecHevcDecoder() = default;
    bool Initialize(std::uint32_t width, std::uint32_t height, const NvdecEntryPoints* injected,
                    std::string* error);
    static int CUDAAPI HandleSequence(void* user, CUVIDEOFORMAT* format);
    static int CUDAAPI HandleDecodePicture(void* user, CUVIDPICPARAMS* picture);
    static int CUDAAPI HandleDisplayPicture(void* user, CUVIDPARSERDISPINFO* display);
    int OnSequence(const CUVIDEOFORMAT* format);
    int OnDecodePicture(CUVIDPICPARAMS* picture);
    int OnDisplayPicture(const CUVIDPARSERDISPINFO* display);
    int FailCallback(std::string text);
    bool PushContext();
    void PopContext();
    void MarkNeedsRebuild();
    void Teardown();

    CudaDriverApi cuda_;
    NvdecApi nvdec_;
    CUdevice device_ = 0;
    CUcontext context_ = nullptr;
    CUvideoctxlock context_lock_ = nullptr;
    CUvideoparser parser_ = nullptr;
    CUvideodecoder decoder_ = nullptr;
    std::uint32_t target_width_ = 0;
    std::uint32_t target_height_ = 0;
    std::uint32_t coded_width_ = 0;
    std::uint32_t coded_height_ = 0;
    std::uint32_t chroma_row_offset_ = 0;
    std::deque<PendingInput> pending_;
    std::deque<DecoderOutputImage> decoded_;
    bool needs_rebuild_ = false;
    bool chroma_discarded_ = false;
    bool callback_failed_ = false;
    std::string callback_error_;
    std::uint64_t sequence_count_ = 0;
    std::uint64_t decode_count_ = 0;
    std::uint64_t display_count_ = 0;
};

using NvdecDecoderFactory = std::function<std::unique_ptr<NvdecHevcDecoder>(
    std::uint32_t width, std::uint32_t height, std::string* error)>;

// The backend the default factory builds for HEVC.
class HevcHardwareDecoderBackend final : public H264DecoderBackend {
  public:
    // Empty arguments mean NvdecHevcDecoder::Create and the libavcodec hardware attempt.
    HevcHardwareDecoderBackend(std::uint32_t width, std::uint32_t height,
                               NvdecDecoderFactory nvdec_factory = {},
                               DecoderTransformOpener fallback_opener = {});
    ~HevcHardwareDecoderBackend() override;

    bool Initialize(std::string* error) override;
    H264DecodeResult Decode(std::span<const std::uint8_t> access_unit, bool keyframe,
                            std::uint64_t timestamp, bool render, std::string* error) override;
    std::string_view BackendName() const override { return "hardware"; }

  private:
    std::uint32_t width_;
    std::uint32_t height_;
    NvdecDecoderFactory nvdec_factory_;
    DecoderTransformOpener fallback_opener_;
    std::unique_ptr<NvdecHevcDecoder> nvdec_;
    std::unique_ptr<MediaFoundationH264DecoderBackend> fallback_;
};

}  // namespace brenmarlow::client
