#pragma once
// The NVIDIA encoder library, loaded at run time when present (libnvidia-encode.so.1 through
// the decoders' loader), its function table, and the texts of its failures. Types come from
// the ffnvcodec headers; nothing of NVIDIA's is linked.
//
// Threading: a loaded API belongs to the encoder (or probe) that loaded it.

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <string>

#include "media/nvidia_driver_library.h"

namespace brenmarlow::client {

inline constexpr const char* nvenc_library_name = "libnvidia-encode.so.1";

using NvencCreateInstanceFunction = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);
using NvencMaxSupportedVersionFunction = NVENCSTATUS(NVENCAPI*)(std::uint32_t*);

struct NvencApi {
    NvidiaDriverLibrary library;
    NV_ENCODE_API_FUNCTION_LIST functions{};

    // "NVIDIA NVENC DLL unavailable: " + loader text, "NVIDIA NVENC entry points are
    // unavailable", "NVIDIA driver NVENC API is too old (requires 11.1, driver reports M.m)" or
    // "Create NVIDIA NVENC API table failed: " + status text.
    bool Load(std::string* error, const std::string& library_name = nvenc_library_name);
    // The version check and table creation on entry points handed in (tests).
    bool LoadFrom(NvencMaxSupportedVersionFunction max_version,
                  NvencCreateInstanceFunction create_instance, std::string* error);
};

// The driver's status name ("success", "needs more input" ...), else "status <n>".
std::string NvencStatusText(NVENCSTATUS status);

// step + " failed: " + status text, then " (" + the driver's last error + ")" when there is a
// session and the driver says something.
std::string FormatNvencError(const NV_ENCODE_API_FUNCTION_LIST& functions, const std::string& step,
                             NVENCSTATUS status, void* session);

}  // namespace brenmarlow::client
