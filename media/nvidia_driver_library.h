#pragma once
// The NVIDIA driver libraries, loaded at run time when present: libcuda.so.1 (CUDA driver API)
// and libnvcuvid.so.1 (NVDEC), with the entry points the decoder calls resolved by name. Types
// come from the ffnvcodec headers; nothing of NVIDIA's is linked.
//
// Threading: a loaded API belongs to the decoder that loaded it and is used on its worker only.

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/dynlink_nvcuvid.h>

#include <string>

namespace brenmarlow::client {

// One dlopen handle, closed when the owner ends or loads again.
class NvidiaDriverLibrary {
  public:
    NvidiaDriverLibrary() = default;
    NvidiaDriverLibrary(const NvidiaDriverLibrary&) = delete;
    NvidiaDriverLibrary& operator=(const NvidiaDriverLibrary&) = delete;
    ~NvidiaDriverLibrary() { Unload(); }

    // False with "Load NVIDIA driver library failed: " and the loader's text.
    bool Load(const std::string& name, std::string* error);
    void* Symbol(const char* name) const;
    void Unload() noexcept;
    bool loaded() const { return handle_ != nullptr; }

  private:
    void* handle_ = nullptr;
};

// The CUDA entry points, in the order they are resolved.
struct CudaDriverFunctions {
    tcuInit* cuInit = nullptr;
    tcuDeviceGetCount* cuDeviceGetCount = nullptr;
    tcuDeviceGet* cuDeviceGet = nullptr;
    tcuDeviceGetName* cuDeviceGetName = nullptr;
    tcuCtxCreate_v2* cuCtxCreate_v2 = nullptr;
    tcuCtxPushCurrent_v2* cuCtxPushCurrent_v2 = nullptr;
    tcuCtxPopCurrent_v2* cuCtxPopCurrent_v2 = nullptr;
    tcuCtxDestroy_v2* cuCtxDestroy_v2 = nullptr;
    tcuMemcpy2D_v2* cuMemcpy2D_v2 = nullptr;
    tcuGetErrorName* cuGetErrorName = nullptr;
    tcuGetErrorString* cuGetErrorString = nullptr;
};

// The NVDEC entry points, in the order they are resolved (cuvidGetDecodeStatus is resolved but
// not called).
struct NvdecFunctions {
    tcuvidGetDecoderCaps* cuvidGetDecoderCaps = nullptr;
    tcuvidCreateDecoder* cuvidCreateDecoder = nullptr;
    tcuvidDestroyDecoder* cuvidDestroyDecoder = nullptr;
    tcuvidDecodePicture* cuvidDecodePicture = nullptr;
    tcuvidGetDecodeStatus* cuvidGetDecodeStatus = nullptr;
    tcuvidMapVideoFrame64* cuvidMapVideoFrame64 = nullptr;
    tcuvidUnmapVideoFrame64* cuvidUnmapVideoFrame64 = nullptr;
    tcuvidCtxLockCreate* cuvidCtxLockCreate = nullptr;
    tcuvidCtxLockDestroy* cuvidCtxLockDestroy = nullptr;
    tcuvidCreateVideoParser* cuvidCreateVideoParser = nullptr;
    tcuvidParseVideoData* cuvidParseVideoData = nullptr;
    tcuvidDestroyVideoParser* cuvidDestroyVideoParser = nullptr;
};

inline constexpr const char* cuda_library_name = "libcuda.so.1";
inline constexpr const char* nvdec_library_name = "libnvcuvid.so.1";

// "<step> failed: <name>" when the driver names the status, else "<step> failed with CUDA
// status <n>"; then " (<description>)" when the driver describes it.
std::string FormatCudaError(const CudaDriverFunctions& cuda, const std::string& step,
                            CUresult status);

struct CudaDriverApi {
    NvidiaDriverLibrary library;
    CudaDriverFunctions functions;

    // Loads the library, resolves every entry point and calls cuInit(0). Failure texts:
    // "NVIDIA CUDA DLL unavailable: " + loader text, "NVIDIA CUDA entry point unavailable: " +
    // the first missing name, or the cuInit error ("Initialize CUDA driver").
    bool Load(std::string* error, const std::string& library_name = cuda_library_name);
};

struct NvdecApi {
    NvidiaDriverLibrary library;
    NvdecFunctions functions;

    // "NVIDIA NVDEC DLL unavailable: " + loader text, or "NVIDIA NVDEC entry point
    // unavailable: " + the first missing name.
    bool Load(std::string* error, const std::string& library_name = nvdec_library_name);
};

}  // namespace brenmarlow::client
