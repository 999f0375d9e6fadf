#pragma once
// The agent setup program: a byte copy of the installer followed by an overlay block that holds
// every payload file and a manifest of their sizes and SHA-256s, found through a fixed 16-byte
// footer. The launcher writes it, the installer reads it back; both apply these validators. Pure;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_package/build_flavor_manifest.h"

namespace brenmarlow::agent_package {

inline constexpr std::string_view package_manifest_name = "package.manifest";
inline constexpr std::string_view package_block_magic = "BMAGPKG1";
inline constexpr std::string_view package_footer_magic = "BMAGFTR1";
inline constexpr std::uint32_t package_format_version = 1;

// Payload names in package order; the Windows runtime libraries have no counterpart here.
inline constexpr std::string_view required_payload_names[] = {
    "client.public.conf", "server.token",           "BrenmarlowShare",
    "BrenmarlowClient",   "BrenmarlowAgentService", "BrenmarlowBuildFlavor.json"};
inline constexpr std::string_view optional_payload_names[] = {"transport.secret"};

// Relative, no ':' anywhere, no leading separator, every '/' or '\' separated component
// non-empty, neither "." nor "..", and free of bytes below 0x20.
bool is_safe_package_path(std::string_view path);
// One of the required or optional payload names, compared byte for byte.
bool is_approved_payload_name(std::string_view name);

// std::invalid_argument naming the first offending path.
void validate_package_manifest_payloads(const std::vector<PackageFile>& payload);
void validate_package_overlay(const std::vector<PackageFile>& overlay);

// "format=brenmarlow-agent-package-v2", the count, then path, size and SHA-256 of each file.
std::string format_package_manifest(const std::vector<PackageFile>& payload);
Bytes encode_package_block(const std::vector<PackageFile>& overlay);
Bytes append_package_overlay(const Bytes& installer, const std::vector<PackageFile>& overlay);

// Reading side. A structural defect anywhere (footer, block, entry, path, or the overlay checks
// above) is "no overlay", without a reason; a well-formed overlay that disagrees with its manifest
// fails with a specific std::runtime_error.
std::optional<std::vector<PackageFile>> read_package_overlay(const Bytes& program);

struct PackageManifestEntry {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};
using PackageManifest = std::vector<PackageManifestEntry>;

// std::runtime_error on any defect; entries in index order.
PackageManifest parse_package_manifest(const Bytes& text);
// The overlay's payloads are exactly the manifest's, with its sizes and SHA-256s.
void validate_overlay_against_manifest(const std::vector<PackageFile>& overlay);
// The first file named `name`; std::runtime_error when there is none.
const PackageFile& find_required_payload(const std::vector<PackageFile>& files,
                                         std::string_view name);
// Digits only (leading zeros allowed), at most 2^64 - 1; the error names `field`.
std::uint64_t parse_manifest_decimal(std::string_view value, std::string_view field);
bool is_lowercase_sha256_hex(std::string_view text);

}  // namespace brenmarlow::agent_package
