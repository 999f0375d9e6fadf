/*
 * Loads the NVIDIA driver libraries with dlopen and fills the CUDA and NVDEC function tables by
 * symbol name, turning each failure into one line of text. Each API's Load opens its library
 * through NvidiaDriverLibrary and resolves its entry points in a fixed order with the resolve
 * helper. If any name is missing, it clears the whole table and closes the handle, so a caller
 * sees either a complete table or an empty one. The CUDA API also runs cuInit(0) after resolving
 * and undoes everything if that fails. FormatCudaError builds a status text from the driver's own
 * name and description lookups when they are present.
 */
#include "media/nvidia_driver_library.h"

#include <dlfcn.h>

#include "media/decoder_backend.h"

namespace brenmarlow::client {

namespace {

// Resolves into the given slot; false (and the name) for the first missing one.
template <typename Function>
bool resolve(const NvidiaDriverLibrary& library, const char* name, Function*& slot,
             std::string& missing) {
    // Once one name is missing, every later call returns at once, so resolve_all can list its
    // names without checks and missing keeps the first failing name.
    if (!missing.empty()) {
        return false;
    }
    // Symbol returns null when no library is loaded, which also ends up here as a missing name.
    slot = reinterpret_cast<Function*>(library.Symbol(name));
    if (slot == nullptr) {
        missing = name;
        return false;
    }
    return true;
}

}  // namespace

bool NvidiaDriverLibrary::Load(const std::string& name, std::string* error) {
    // Any earlier handle is closed first, so a second Load never leaves the previous handle open.
    Unload();
    // Clears any stale loader message, so the text read after a failed dlopen belongs to this
    // call.
    dlerror();
    // RTLD_NOW makes unresolved dependencies fail here rather than at a later call, and RTLD_LOCAL
    // keeps the driver's symbols out of the global namespace.
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* text = dlerror();
        if (error != nullptr) {
            *error = std::string("Load NVIDIA driver library failed: ") +
                     (text != nullptr ? text : "unknown loader error");
        }
        return false;
    }
    return true;
}

void* NvidiaDriverLibrary::Symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

void NvidiaDriverLibrary::Unload() noexcept {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

std::string FormatCudaError(const CudaDriverFunctions& cuda, const std::string& step,
                            CUresult status) {
    std::string text = step + " failed";
    const char* name = nullptr;
    // Both lookups are optional. When cuGetErrorName is null, as in a table that was never loaded,
    // the text falls back to the number: step "Initialize CUDA driver" with status 100 gives
    // "Initialize CUDA driver failed with CUDA status 100".
    if (cuda.cuGetErrorName != nullptr && cuda.cuGetErrorName(status, &name) == CUDA_SUCCESS &&
        name != nullptr) {
        text += ": ";
        text += name;
    } else {
        text += " with CUDA status ";
        text += std::to_string(static_cast<int>(status));
    }
    const char* description = nullptr;
    if (cuda.cuGetErrorString != nullptr &&
        cuda.cuGetErrorString(status, &description) == CUDA_SUCCESS && description != nullptr) {
        text += " (";
        text += description;
        text += ")";
    }
    return text;
}

// Loads the library and resolves its entry points through `resolve_all`, which stops at the
// first missing one; the texts name the library by `label` ("CUDA", "NVDEC").
template <typename Functions, typename ResolveAll>
bool load_entry_points(NvidiaDriverLibrary& library, Functions& functions,
                       const std::string& library_name, const char* label, ResolveAll resolve_all,
                       std::string* error) {
    std::string loader_error;
    if (!library.Load(library_name, &loader_error)) {
        set_error(error, std::string("NVIDIA ") + label + " DLL unavailable: " + loader_error);
        return false;
    }
    std::string missing;
    resolve_all(functions, missing);
    if (!missing.empty()) {
        // Clearing the table leaves no partly resolved pointers that could be called after the
        // handle is closed.
        functions = {};
        library.Unload();
        set_error(error, std::string("NVIDIA ") + label + " entry point unavailable: " + missing);
        return false;
    }
    return true;
}

bool CudaDriverApi::Load(std::string* error, const std::string& library_name) {
    const auto resolve_all = [this](CudaDriverFunctions& f, std::string& missing) {
        resolve(library, "cuInit", f.cuInit, missing);
        resolve(library, "cuDeviceGetCount", f.cuDeviceGetCount, missing);
        resolve(library, "cuDeviceGet", f.cuDeviceGet, missing);
        resolve(library, "cuDeviceGetName", f.cuDeviceGetName, missing);
        resolve(library, "cuCtxCreate_v2", f.cuCtxCreate_v2, missing);
        resolve(library, "cuCtxPushCurrent_v2", f.cuCtxPushCurrent_v2, missing);
        resolve(library, "cuCtxPopCurrent_v2", f.cuCtxPopCurrent_v2, missing);
        resolve(library, "cuCtxDestroy_v2", f.cuCtxDestroy_v2, missing);
        resolve(library, "cuMemcpy2D_v2", f.cuMemcpy2D_v2, missing);
        resolve(library, "cuGetErrorName", f.cuGetErrorName, missing);
        resolve(library, "cuGetErrorString", f.cuGetErrorString, missing);
    };
    if (!load_entry_points(library, functions, library_name, "CUDA", resolve_all, error)) {
        return false;
    }
    // cuInit runs only after every entry point has resolved, so cuGetErrorName and
    // cuGetErrorString are there to describe its failure.
    const CUresult status = functions.cuInit(0);
    if (status != CUDA_SUCCESS) {
        set_error(error, FormatCudaError(functions, "Initialize CUDA driver", status));
        // The table is cleared only after formatting, because FormatCudaError still needs the
        // error lookups.
        functions = {};
        library.Unload();
        return false;
    }
    return true;
}

bool NvdecApi::Load(std::string* error, const std::string& library_name) {
    const auto resolve_all = [this](NvdecFunctions& f, std::string& missing) {
        resolve(library, "cuvidGetDecoderCaps", f.cuvidGetDecoderCaps, missing);
        resolve(library, "cuvidCreateDecoder", f.cuvidCreateDecoder, missing);
        resolve(library, "cuvidDestroyDecoder", f.cuvidDestroyDecoder, missing);
        resolve(library, "cuvidDecodePicture", f.cuvidDecodePicture, missing);
        resolve(library, "cuvidGetDecodeStatus", f.cuvidGetDecodeStatus, missing);
        resolve(library, "cuvidMapVideoFrame64", f.cuvidMapVideoFrame64, missing);
        resolve(library, "cuvidUnmapVideoFrame64", f.cuvidUnmapVideoFrame64, missing);
        resolve(library, "cuvidCtxLockCreate", f.cuvidCtxLockCreate, missing);
        resolve(library, "cuvidCtxLockDestroy", f.cuvidCtxLockDestroy, missing);
        resolve(library, "cuvidCreateVideoParser", f.cuvidCreateVideoParser, missing);
        resolve(library, "cuvidParseVideoData", f.cuvidParseVideoData, missing);
        resolve(library, "cuvidDestroyVideoParser", f.cuvidDestroyVideoParser, missing);
    };
    // NVDEC needs no initialization call, so a loaded and fully resolved library counts as
    // success.
    return load_entry_points(library, functions, library_name, "NVDEC", resolve_all, error);
}

}  // namespace brenmarlow::client
