// The build flavor manifest beside the agent runtime, read before anything of a runtime is
// packaged: any text is refused with the documented exception or gives a manifest that names
// exactly the approved programs, each with a lower-case SHA-256.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "agent_package/build_flavor_manifest.h"

namespace {

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenmarlow;
    namespace ap = agent_package;
    ap::BuildFlavorManifest manifest;
    try {
        manifest = ap::parse_build_flavor_manifest(fuzz::input_text(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::check(manifest.schema_version == 5 && manifest.configuration == "Release" &&
                    manifest.architecture == "x64",
                "manifest of another build taken");
    fuzz::check(manifest.runtime_exe_sha256.size() == std::size(ap::approved_runtime_executables),
                "program list is not exact");
    for (const std::string_view name : ap::approved_runtime_executables) {
        const auto entry = manifest.runtime_exe_sha256.find(std::string(name));
        fuzz::check(entry != manifest.runtime_exe_sha256.end() && is_sha256_hex(entry->second),
                    "program hash missing or malformed");
    }
    for (const auto& [name, hash] : manifest.runtime_dll_sha256) {
        fuzz::check(is_sha256_hex(hash), "library hash malformed");
    }
    fuzz::check(
        manifest.account_enabled == manifest.account_release_config_relative_path.has_value(),
        "account release config path disagrees with the account flag");
    if (manifest.account_release_config_relative_path) {
        fuzz::check(
            ap::is_valid_release_config_path(*manifest.account_release_config_relative_path),
            "account release config path is not a safe relative path");
    }
    return 0;
}
