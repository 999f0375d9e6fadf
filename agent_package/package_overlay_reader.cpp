/*
 * Reads the overlay back out of a setup program and checks a parsed overlay against its
 * package.manifest. read_package_overlay finds the 16-byte footer at the end of the program, takes
 * the block length from it and hands the bytes just before the footer to decode_block.
 * decode_block walks the entries and returns nullopt on any structural defect.
 * validate_overlay_against_manifest then runs validate_package_overlay, parses the
 * package.manifest file's bytes with parse_package_manifest, and compares each listed payload's
 * length and SHA-256 with the overlay. Manifest problems throw std::runtime_error through fail.
 */
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "agent_package/package_overlay.h"

namespace brenmarlow::agent_package {
namespace {

// The footer is an 8-byte little-endian block length followed by the 8-byte footer magic.
constexpr std::size_t footer_size = 16;
// One more than max_manifest_files, leaving room for package.manifest itself beside the most
// payloads a manifest can list; validate_overlay_against_manifest requires exactly that one extra
// file.
constexpr std::uint32_t max_overlay_files = 17;
constexpr std::uint64_t max_manifest_files = 16;
// Manifest text is limited to 65536 bytes; an empty manifest is rejected as well.
constexpr std::size_t max_manifest_bytes = 0x10000;
// Path length, data length, one path byte and one data byte.
constexpr std::uint64_t smallest_entry = 4 + 8 + 1 + 1;

// Every manifest and payload-lookup failure goes through here, so callers see std::runtime_error.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Little-endian read of `width` bytes, starting from the highest byte so each shift makes room for
// the next lower one: bytes 01 02 00 00 with width 4 give 0x0201, which is 513. Callers must
// already know that `width` bytes are readable.
std::uint64_t get_le(const std::uint8_t* at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// True when the bytes at `at` equal `text`, compared as unsigned bytes; it reads text.size() bytes
// and does no bounds check of its own.
bool has_text(const std::uint8_t* at, std::string_view text) {
    return std::equal(text.begin(), text.end(), at,
                      [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The length checks alternate with the reads, so each header field is read only after n proves it
// is present: 8 magic bytes, then a 4-byte version, then a 4-byte count.
std::optional<std::vector<PackageFile>> decode_block(const std::uint8_t* block, std::uint64_t n) {
    if (n < 8 || !has_text(block, package_block_magic) || n < 12 ||
        get_le(block + 8, 4) != package_format_version || n < 16) {
        return std::nullopt;
    }
    const auto count = static_cast<std::uint32_t>(get_le(block + 12, 4));
    // count - 1 wraps to the largest uint32 when count is 0, so this single unsigned comparison
    // accepts only 1 to 17 entries. The second bound rejects counts the remaining bytes cannot
    // hold at 14 bytes minimum each, before reserve allocates: with n = 44, at most (44 - 16) / 14
    // = 2 entries fit.
    if (count - 1 > max_overlay_files - 1 || count > (n - 16) / smallest_entry) {
        return std::nullopt;
    }
    std::vector<PackageFile> files;
    files.reserve(count);
    // p never exceeds n inside the loop, so every n - p below is a true count of remaining bytes
    // and cannot wrap.
    std::uint64_t p = 16;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (n - p < 4) {
            return std::nullopt;
        }
        const std::uint64_t path_length = get_le(block + p, 4);
        p += 4;
        if (n - p < 8) {
            return std::nullopt;
        }
        const std::uint64_t data_length = get_le(block + p, 8);
        p += 8;
        // Zero-length paths are refused, and the path must fit in what is left after the two
        // length fields.
        if (path_length == 0 || path_length > n - p) {
            return std::nullopt;
        }
        std::string path(reinterpret_cast<const char*>(block + p), path_length);
        p += path_length;
        // The path must pass is_safe_package_path and be either package.manifest or an approved
        // payload name.
        if (!is_safe_package_path(path) ||
            (path != package_manifest_name && !is_approved_payload_name(path))) {
            return std::nullopt;
        }
        // Empty payloads are refused, and the data must fit in what is left of the block.
        if (data_length == 0 || data_length > n - p) {
            return std::nullopt;
        }
        files.push_back({std::move(path), Bytes(block + p, block + p + data_length)});
        p += data_length;
    }
    // Bytes left after the last entry make the block invalid, so the length in the footer must
    // match the entries exactly.
    if (p != n) {
        return std::nullopt;
    }
    // Overlay-wide checks report through std::invalid_argument; on the reading side that becomes
    // no overlay, like any other structural defect.
    try {
        validate_package_overlay(files);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return files;
}

}  // namespace

std::optional<std::vector<PackageFile>> read_package_overlay(const Bytes& program) {
    const std::uint64_t size = program.size();
    // A program shorter than the footer cannot carry an overlay.
    if (size < footer_size) {
        return std::nullopt;
    }
    const std::uint8_t* footer = program.data() + (size - footer_size);
    const std::uint64_t n = get_le(footer, 8);
    // Subtracting footer_size first keeps the comparison from overflowing, and the block must fit
    // between the program start and the footer; n = 0 passes here and is then rejected by
    // decode_block's length check.
    if (!has_text(footer + 8, package_footer_magic) || n > size - footer_size) {
        return std::nullopt;
    }
    return decode_block(footer - n, n);
}

std::uint64_t parse_manifest_decimal(std::string_view value, std::string_view field) {
    if (value.empty()) {
        fail("Agent package manifest has an empty " + std::string(field) + ".");
    }
    constexpr std::uint64_t max = ~std::uint64_t{0};
    std::uint64_t number = 0;
    for (const char c : value) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The digit test short-circuits before the wrapped value of a non-digit is used. The
        // overflow test rejects number * 10 + digit above 2^64 - 1: with number
        // 1844674407370955161, digit 5 gives exactly 18446744073709551615 and is accepted, while
        // digit 6 fails because (max - 6) / 10 is 1844674407370955160.
        if (c < '0' || c > '9' || number > (max - digit) / 10) {
            fail("Agent package manifest has an invalid " + std::string(field) + ".");
        }
        number = number * 10 + digit;
    }
    return number;
}

bool is_lowercase_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

PackageManifest parse_package_manifest(const Bytes& bytes) {
    // A manifest must be 1 to 65536 bytes long and contain no NUL byte.
    if (bytes.empty() || bytes.size() > max_manifest_bytes) {
        fail("Agent package manifest has an invalid length.");
    }
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
        fail("Agent package manifest contains NUL bytes.");
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::map<std::string, std::string, std::less<>> fields;
    // Lines end at '\n'. A newline at the very end closes the loop without producing an empty
    // line, while "a=b\n\n" fails on its empty second line.
    for (std::size_t start = 0; start < text.size();) {
        // find returns npos for a last line without a newline, and min turns that into the end of
        // the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // A CRLF ending is accepted by dropping one '\r'; a line holding only "\r" is then empty
        // and fails.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            fail("Agent package manifest contains an empty line.");
        }
        // The key before the first '=' must not be empty; the value may be empty and may itself
        // contain '='.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            fail("Agent package manifest contains a malformed field.");
        }
        // A repeated key fails instead of overwriting the earlier value.
        if (!fields.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
            fail("Agent package manifest contains a duplicate field.");
        }
    }
    // A v1 manifest gets its own message; any other format, or a missing one, is then refused as
    // unsupported.
    const auto format = fields.find("format");
    if (format != fields.end() && format->second == "brenmarlow-agent-package-v1") {
        fail("Agent package manifest v1 fingerprint format is unsupported; v2 SHA-256 is "
             "required.");
    }
    if (format == fields.end() || format->second != "brenmarlow-agent-package-v2") {
        fail("Agent package manifest format is unsupported.");
    }
    const auto count_field = fields.find("file_count");
    if (count_field == fields.end()) {
        fail("Agent package manifest is missing file_count.");
    }
    const std::uint64_t count = parse_manifest_decimal(count_field->second, "file_count");
    if (count < 1 || count > max_manifest_files) {
        fail("Agent package manifest file_count is outside the allowed payload set.");
    }
    // With format and file_count present and every file.<i>.path, size and sha256 found below, 3 *
    // count + 2 fields leaves no room for an unknown key: a count of 2 needs exactly 8 lines.
    if (fields.size() != 3 * count + 2) {
        fail("Agent package manifest contains missing or unapproved fields.");
    }
    PackageManifest manifest;
    // These views point into the map's values, which stay in place for as long as the map lives.
    std::set<std::string_view> paths;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string prefix = "file." + std::to_string(i) + ".";
        const auto path = fields.find(prefix + "path");
        const auto size = fields.find(prefix + "size");
        const auto sha256 = fields.find(prefix + "sha256");
        if (path == fields.end() || size == fields.end() || sha256 == fields.end()) {
            fail("Agent package manifest must record path, size, and SHA-256 for every payload.");
        }
        if (!is_approved_payload_name(path->second)) {
            fail("Agent package manifest contains an unapproved payload path.");
        }
        if (!paths.insert(path->second).second) {
            fail("Agent package manifest contains a duplicate payload path.");
        }
        if (!is_lowercase_sha256_hex(sha256->second)) {
            fail("Agent package manifest contains an invalid SHA-256 value.");
        }
        const std::uint64_t length = parse_manifest_decimal(size->second, "payload length");
        if (length == 0) {
            fail("Agent package manifest contains an empty payload length.");
        }
        // Entries are pushed in index order 0 to count - 1, whatever the order of lines in the
        // text.
        manifest.push_back({path->second, length, sha256->second});
    }
    return manifest;
}

// Linear search that returns the first file whose path matches exactly.
const PackageFile& find_required_payload(const std::vector<PackageFile>& files,
                                         std::string_view name) {
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&](const PackageFile& file) { return file.path == name; });
    if (found == files.end()) {
        fail("Agent installer is missing required payload: " + std::string(name));
    }
    return *found;
}

// Overlay contract errors are rethrown as std::runtime_error, so every failure here has one
// exception type.
void validate_overlay_against_manifest(const std::vector<PackageFile>& overlay) {
    try {
        validate_package_overlay(overlay);
    } catch (const std::invalid_argument& error) {
        fail(std::string("Agent installer rejected the package overlay contract: ") +
             error.what());
    }
    const PackageManifest manifest =
        parse_package_manifest(find_required_payload(overlay, package_manifest_name).bytes);
    // The overlay must hold package.manifest plus exactly one file for each manifest entry.
    if (manifest.size() + 1 != overlay.size()) {
        fail("Agent package manifest does not cover the exact overlay payload set.");
    }
    // Views into overlay paths, which outlive this map; the manifest is left out so only payloads
    // can be matched.
    std::map<std::string_view, const PackageFile*> by_path;
    for (const PackageFile& file : overlay) {
        if (file.path != package_manifest_name) {
            by_path.emplace(file.path, &file);
        }
    }
    for (const PackageManifestEntry& entry : manifest) {
        const auto found = by_path.find(entry.path);
        if (found == by_path.end()) {
            fail("Agent package manifest names a payload that is not in the overlay.");
        }
        // The length is compared before hashing, so a size mismatch is reported without computing
        // a digest.
        if (found->second->bytes.size() != entry.size) {
            fail("Agent package payload length does not match package.manifest.");
        }
        if (sha256_hex(found->second->bytes) != entry.sha256) {
            fail("Agent package payload SHA-256 does not match package.manifest.");
        }
    }
}

}  // namespace brenmarlow::agent_package
