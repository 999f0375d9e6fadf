#pragma once
// HEVC on the NVIDIA hardware encoder: an NVENC session on a CUDA context, four NV12 input
// buffers that the facade's conversion fills, a low-latency HEVC Main configuration, and access
// units handed out as Annex B recovery frames. The CUDA device is the first one, by ordinal, on
// which a session offers HEVC with NV12 input; the capability probe walks the same way.
//
// Threading: created, used and destroyed on its encoder's thread; the session is synchronous.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/nvidia_driver_library.h"
#include "client/encode/encoder_backend.h"
#include "client/encode/hevc_access_unit.h"
#include "client/encode/nvenc_api.h"

namespace brenmarlow::client {

// The preset's configuration changed for screen streaming: HEVC Main, the GOP as IDR period,
// no B-frames, VBR with twice the average as maximum, zero reorder delay, no lookahead.
void ApplyNvencHevcConfiguration(NV_ENC_CONFIG& config, const H264EncoderOptions& options);

// Runs the action on a new context of each CUDA device in ordinal order until one succeeds;
// the context that succeeded is handed out (not current). False with the last action's text,
// else the walk's own ("No CUDA device is available for the NVIDIA probe" ...).
bool ForEachNvidiaProbeAdapter(const CudaDriverFunctions& cuda,
                               const std::function<bool(CUcontext, std::string*)>& action,
                               CUcontext* chosen, std::string* error);

class NvencHevcEncoder final : public VideoEncoderBackend {
  public:
    inline static constexpr std::size_t buffer_count = 4;

    // Loads the NVENC and CUDA libraries and walks the CUDA devices; null with the reason.
    static std::unique_ptr<NvencHevcEncoder> Create(const H264EncoderOptions& options,
                                                    std::string* error);
    // On the given function table and device (a CUDA context), which the encoder does not own.
    static std::unique_ptr<NvencHevcEncoder> CreateWithFunctions(
        const NV_ENCODE_API_FUNCTION_LIST& functions, void* device,
        const H264EncoderOptions& options, std::string* error);

    NvencHevcEncoder(const NvencHevcEncoder&) = delete;
    NvencHevcEncoder& operator=(const NvencHevcEncoder&) = delete;
    ~NvencHevcEncoder() override;

    // Opens a session on the device that offers HEVC with NV12 input; the caller destroys it.
    static bool OpenSession(const NV_ENCODE_API_FUNCTION_LIST& functions, void* device,
                            void** session, std::string* error);

    H264EncodeResult Encode(const Nv12SampleMaker& make_sample, std::uint64_t timestamp_ms,
                            bool keyframe, std::string* error) override;
    H264EncodeResult PollOutput(std::string* error) override { return LockOutput(true, error); }
    bool hardware() const override { return true; }

    H264EncodeResult LockOutput(bool do_not_wait, std::string* error);
    const NV_ENC_CONFIG& configuration() const { return config_; }

  private:
    struct NvencBuffer {
        NV_ENC_INPUT_PTR input = nullptr;
        NV_ENC_OUTPUT_PTR bitstream = nullptr;
        std::uint64_t timestamp_ms = 0;
        bool busy = false;
    };

    explicit NvencHevcEncoder(const H264EncoderOptions& options) : options_(options) {}
    bool Initialize(void* device, std::string* error);
    bool Configure(std::string* error);
    bool CreateBuffers(std::string* error);
    void Reset();

    H264EncoderOptions options_;
    NvencApi api_;  // its table is what every call goes through
    CudaDriverApi cuda_;
    CUcontext owned_context_ = nullptr;
    void* session_ = nullptr;
    NV_ENC_INITIALIZE_PARAMS initialize_params_{};
    NV_ENC_CONFIG config_{};
    std::vector<NvencBuffer> buffers_;
    std::deque<std::size_t> submitted_;  // buffer indices, oldest first
    HevcParameterSetCache parameter_sets_;
};

}  // namespace brenmarlow::client
