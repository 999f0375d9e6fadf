#pragma once
// The build flavor manifest that lies beside the agent runtime, and the checks that prove a
// runtime is one consistent release build before any of it is packaged: every packaged program
// must be an x86-64 ELF executable whose SHA-256 the manifest approves. Verification only reads;
// every failure is an exception whose text says what is wrong. Pure apart from file reads; any
// thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::agent_package {

using Bytes = std::vector<std::uint8_t>;

// One file of a package: its relative path under the install folder and its content.
struct PackageFile {
    std::string path;
    Bytes bytes;
};

inline constexpr std::string_view build_flavor_manifest_name = "BrenmarlowBuildFlavor.json";
inline constexpr std::string_view private_runtime_folder_name = "private-runtime";

// The seven programs a release build approves, in the order their presence is checked.
inline constexpr std::string_view approved_runtime_executables[] = {
    "BrenmarlowClient",  "BrenmarlowServer",         "BrenmarlowLauncher",    "BrenmarlowShare",
    "BrenmarlowControl", "BrenmarlowAgentInstaller", "BrenmarlowAgentService"};
// The four a package carries, in the order they are read.
inline constexpr std::string_view packaged_runtime_executables[] = {
    "BrenmarlowClient", "BrenmarlowShare", "BrenmarlowAgentInstaller", "BrenmarlowAgentService"};
// No shared library ships beside the programs on Linux, so a build that claims the WebRTC
// libraries can never prove an exact set.
inline constexpr std::size_t approved_runtime_library_count = 0;

struct BuildFlavorManifest {
    std::uint64_t schema_version = 0;
    std::string configuration;
    std::string architecture;
    bool account_enabled = false;
    std::optional<std::string> account_release_config_relative_path;
    std::optional<std::string> account_release_config_sha256;
    bool webrtc_enabled = false;
    std::map<std::string, std::string> runtime_dll_sha256;  // name -> lowercase hex
    std::map<std::string, std::string> runtime_exe_sha256;  // name -> lowercase hex
};

struct VerifiedAgentRuntime : BuildFlavorManifest {
    std::map<std::string, Bytes> executables;  // the packaged programs, by name
    std::vector<PackageFile> runtime_files;    // the manifest's own bytes first
};

// Throws std::runtime_error naming the byte offset for malformed JSON and the rule for the rest.
BuildFlavorManifest parse_build_flavor_manifest(std::string_view bytes);

// Reads and verifies the manifest and the packaged programs of the runtime folder.
VerifiedAgentRuntime verify_agent_runtime_flavor(const std::filesystem::path& runtime_folder);

// "private-runtime" inside the runtime folder when it is a real folder, else the runtime folder.
std::filesystem::path check_private_runtime_directory(const std::filesystem::path& runtime_folder);

// A regular file, not a symbolic link; the label names it in messages.
void require_regular_file(const std::filesystem::path& path, std::string_view label);
Bytes read_whole_file(const std::filesystem::path& path, std::string_view label);

// One message for every defect: "<name> is not a valid ELF64 x86-64 executable."
void validate_x64_elf_image(const Bytes& bytes, std::string_view name);

// 64 lowercase hex digits.
std::string sha256_hex(const Bytes& bytes);
// The same for a runtime file, with one text for any failure and a 4 GiB limit.
std::string sha256_file(const Bytes& bytes);

void verify_runtime_executable_hash(const BuildFlavorManifest& runtime, std::string_view name,
                                    const Bytes& bytes);
void verify_runtime_dll_hash(const BuildFlavorManifest& runtime, std::string_view name,
                             const Bytes& bytes);

bool is_valid_release_config_path(std::string_view text);

}  // namespace brenmarlow::agent_package
