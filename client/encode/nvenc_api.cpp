/*
 * Loads the NVIDIA encoder library, checks that the driver's encoder API is new enough, fills the
 * function table through the create-instance entry point, and turns encoder status codes into
 * text. Load finds the two exported entry points and hands them to LoadFrom, which does the
 * version check and table creation, so it can also run on entry points obtained elsewhere. The
 * static assertions pin the structure versions that the encoder code writes into its parameter
 * blocks to the constants of the headers it is built with.
 */
#include "client/encode/nvenc_api.h"

#include "client/encode/encoder_types.h"

namespace brenmarlow::client {

// The structure versions this code fills in are those of the 11.1 interface.
static_assert(NV_ENCODE_API_FUNCTION_LIST_VER == 0x7102000BU);
static_assert(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER == 0x7101000BU);
static_assert(NVENCAPI_VERSION == 0x0100000BU);
static_assert(NV_ENC_PRESET_CONFIG_VER == 0xF104000BU);
static_assert(NV_ENC_CONFIG_VER == 0xF107000BU);
static_assert(NV_ENC_INITIALIZE_PARAMS_VER == 0xF105000BU);
static_assert(NV_ENC_CREATE_INPUT_BUFFER_VER == 0x7101000BU);
static_assert(NV_ENC_LOCK_INPUT_BUFFER_VER == 0x7101000BU);
static_assert(NV_ENC_CREATE_BITSTREAM_BUFFER_VER == 0x7101000BU);
static_assert(NV_ENC_PIC_PARAMS_VER == 0xF104000BU);
static_assert(NV_ENC_LOCK_BITSTREAM_VER == 0x7101000BU);

// The table is cleared first, so a failed Load never leaves pointers from an earlier load behind.
bool NvencApi::Load(std::string* error, const std::string& library_name) {
    functions = {};
    std::string loader_error;
    if (!library.Load(library_name, &loader_error)) {
        set_encode_error(error, "NVIDIA NVENC DLL unavailable: " + loader_error);
        return false;
    }
    auto* create_instance =
        reinterpret_cast<NvencCreateInstanceFunction>(library.Symbol("NvEncodeAPICreateInstance"));
    auto* max_version = reinterpret_cast<NvencMaxSupportedVersionFunction>(
        library.Symbol("NvEncodeAPIGetMaxSupportedVersion"));
    // Every failure after the library opened unloads it again, so a false return leaves no library
    // loaded.
    if (create_instance == nullptr || max_version == nullptr) {
        library.Unload();
        set_encode_error(error, "NVIDIA NVENC entry points are unavailable");
        return false;
    }
    if (!LoadFrom(max_version, create_instance, error)) {
        library.Unload();
        return false;
    }
    return true;
}

bool NvencApi::LoadFrom(NvencMaxSupportedVersionFunction max_version,
                        NvencCreateInstanceFunction create_instance, std::string* error) {
    functions = {};
    std::uint32_t version = 0;
    const NVENCSTATUS version_status = max_version(&version);
    // The driver packs major into the upper bits and minor into the low four. Version 11.1 reads
    // as 177 and passes; 11.0 reads as 176 and is refused, as is any failed query.
    const std::uint32_t major = version >> 4;
    const std::uint32_t minor = version & 0xF;
    if (version_status != NV_ENC_SUCCESS || major * 16 + minor <= 176) {
        set_encode_error(error,
                         "NVIDIA driver NVENC API is too old (requires 11.1, driver reports " +
                             std::to_string(major) + "." + std::to_string(minor) + ")");
        return false;
    }
    // The version field must be set before the call so the driver fills the table layout this code
    // expects.
    functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    const NVENCSTATUS status = create_instance(&functions);
    if (status != NV_ENC_SUCCESS) {
        // Cleared again so a failed creation leaves no partial table behind.
        functions = {};
        set_encode_error(error, "Create NVIDIA NVENC API table failed: " + NvencStatusText(status));
        return false;
    }
    return true;
}

std::string NvencStatusText(NVENCSTATUS status) {
    switch (static_cast<int>(status)) {
        case 0:
            return "success";
        case 1:
            return "no encode device";
        case 2:
            return "unsupported device";
        case 3:
            return "invalid encoder device";
        case 4:
            return "invalid device";
        case 5:
            return "device does not exist";
        case 6:
            return "invalid pointer";
        case 7:
            return "invalid event";
        case 8:
            return "invalid parameter";
        case 9:
            return "invalid call";
        case 10:
            return "out of memory";
        case 11:
            return "encoder not initialized";
        case 12:
            return "unsupported parameter";
        case 13:
            return "output not ready";
        case 14:
            return "output buffer too small";
        case 17:
            return "needs more input";
        case 18:
            return "encoder busy";
        case 19:
            return "event not registered";
        case 20:
            return "generic error";
        case 21:
            return "incompatible client key";
        case 22:
            return "unimplemented";
        case 23:
            return "resource registration failed";
        case 24:
            return "resource not registered";
        case 25:
            return "resource not mapped";
        default:
            // Any code without a case here, including ones a newer driver adds, prints as its
            // number.
            return "status " + std::to_string(static_cast<int>(status));
    }
}

std::string FormatNvencError(const NV_ENCODE_API_FUNCTION_LIST& functions, const std::string& step,
                             NVENCSTATUS status, void* session) {
    std::string text = step + " failed: " + NvencStatusText(status);
    // The driver's own text is asked for only when there is a session; OpenSession passes null
    // when opening the session itself failed.
    if (session != nullptr && functions.nvEncGetLastErrorString != nullptr) {
        const char* driver = functions.nvEncGetLastErrorString(session);
        // An empty or null driver string adds nothing, so the text never ends in an empty pair of
        // brackets.
        if (driver != nullptr && driver[0] != '\0') {
            text += " (";
            text += driver;
            text += ")";
        }
    }
    return text;
}

}  // namespace brenmarlow::client
