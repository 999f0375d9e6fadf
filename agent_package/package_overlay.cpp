/*
 * Validates and serializes the file set that an agent package appends to the installer program.
 * validate_package_overlay separates the package manifest from the payload files and passes the
 * payload to validate_package_manifest_payloads. Both use check_files to require safe, approved,
 * unique and non-empty paths. encode_package_block writes a magic, the format version, the file
 * count and one little-endian length-prefixed record per file. append_package_overlay places that
 * block after the installer bytes, followed by the block's 64-bit length and the footer magic.
 */
#include "agent_package/package_overlay.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace brenmarlow::agent_package {
namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

template <std::size_t N>
bool is_one_of(std::string_view name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Each file's path approved, unique and non-empty, in the caller's words.
void check_files(const std::vector<PackageFile>& files, bool (*approved)(std::string_view),
                 const std::string& unapproved, const std::string& duplicate,
                 const std::string& empty) {
    // The string_views point into the files' path strings, which outlive this loop.
    std::set<std::string_view> seen;
    for (const PackageFile& file : files) {
        // An unsafe path and an unapproved path share one message.
        if (!is_safe_package_path(file.path) || !approved(file.path)) {
            refuse(unapproved + file.path);
        }
        if (!seen.insert(file.path).second) {
            refuse(duplicate + file.path);
        }
        if (file.bytes.empty()) {
            refuse(empty + file.path);
        }
    }
}

// Little-endian, low byte first: put_u32 of 0x01020304 pushes 04 03 02 01.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}
void put_u64(Bytes& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}
void put_text(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

bool is_approved_payload_name(std::string_view name) {
    return is_one_of(name, required_payload_names) || is_one_of(name, optional_payload_names);
}

// Both '/' and '\\' separate components. A leading separator, any ':', an empty component, "." or
// "..", or a control character below 0x20 rejects the path. "bin/x" passes, while "bin//x" and
// "bin/" fail on their empty component.
bool is_safe_package_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\' ||
        path.find(':') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == ".." ||
            std::any_of(component.begin(), component.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            return false;
        }
        if (end == path.size()) {
            return true;
        }
        start = end + 1;
    }
}

void validate_package_manifest_payloads(const std::vector<PackageFile>& payload) {
    // A payload holds from 1 to 16 files.
    if (payload.empty() || payload.size() > 16) {
        refuse("agent package manifest payload count is invalid.");
    }
    check_files(payload, is_approved_payload_name, "agent package manifest payload path is unapproved: ",
                "agent package manifest contains a duplicate payload path: ",
                "agent package manifest contains an empty payload: ");
    for (const std::string_view required : required_payload_names) {
        if (std::none_of(payload.begin(), payload.end(),
                         [&](const PackageFile& file) { return file.path == required; })) {
            refuse("agent package manifest is missing required payload: " + std::string(required));
        }
    }
}

void validate_package_overlay(const std::vector<PackageFile>& overlay) {
    // 17 allows the package manifest plus at most 16 payload files, which the payload check below
    // enforces.
    if (overlay.empty() || overlay.size() > 17) {
        refuse("agent package overlay file count is invalid.");
    }
    check_files(
        overlay,
        [](std::string_view name) {
            return name == package_manifest_name || is_approved_payload_name(name);
        },
        "agent package overlay path is unapproved: ",
        "agent package overlay contains a duplicate path: ",
        "agent package overlay contains an empty file: ");
    std::vector<PackageFile> payload;
    bool has_manifest = false;
    for (const PackageFile& file : overlay) {
        if (file.path == package_manifest_name) {
            has_manifest = true;
        } else {
            payload.push_back(file);
        }
    }
    if (!has_manifest) {
        refuse("agent package overlay is missing package.manifest.");
    }
    // The payload rules run again on the non-manifest files, so an overlay holding only the
    // manifest fails with an invalid payload count.
    validate_package_manifest_payloads(payload);
}

// One key=value line per field, with files indexed from 0 in the given order and sizes in decimal
// bytes. A single file produces file_count=1 followed by file.0.path, file.0.size and
// file.0.sha256.
std::string format_package_manifest(const std::vector<PackageFile>& payload) {
    validate_package_manifest_payloads(payload);
    std::string text =
        "format=brenmarlow-agent-package-v2\nfile_count=" + std::to_string(payload.size()) + "\n";
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const std::string prefix = "file." + std::to_string(i) + ".";
        text += prefix + "path=" + payload[i].path + "\n";
        text += prefix + "size=" + std::to_string(payload[i].bytes.size()) + "\n";
        text += prefix + "sha256=" + sha256_hex(payload[i].bytes) + "\n";
    }
    return text;
}

// Layout: magic, u32 version, u32 file count, then for each file a u32 path length, a u64 content
// length, the path bytes and the content bytes.
Bytes encode_package_block(const std::vector<PackageFile>& overlay) {
    validate_package_overlay(overlay);
    Bytes block;
    put_text(block, package_block_magic);
    put_u32(block, package_format_version);
    put_u32(block, static_cast<std::uint32_t>(overlay.size()));
    for (const PackageFile& file : overlay) {
        if (file.path.size() > std::numeric_limits<std::uint32_t>::max()) {
            refuse("agent package file path is too long.");
        }
        put_u32(block, static_cast<std::uint32_t>(file.path.size()));
        put_u64(block, file.bytes.size());
        put_text(block, file.path);
        block.insert(block.end(), file.bytes.begin(), file.bytes.end());
    }
    return block;
}

Bytes append_package_overlay(const Bytes& installer, const std::vector<PackageFile>& overlay) {
    const Bytes block = encode_package_block(overlay);
    Bytes program;
    program.reserve(installer.size() + block.size() + 16);
    program.insert(program.end(), installer.begin(), installer.end());
    program.insert(program.end(), block.begin(), block.end());
    // The length written here covers the block alone, not the installer bytes or the footer.
    put_u64(program, block.size());
    put_text(program, package_footer_magic);
    return program;
}

}  // namespace brenmarlow::agent_package
