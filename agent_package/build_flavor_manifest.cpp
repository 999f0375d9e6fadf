/*
 * Parses the build flavor manifest with a strict pull reader and checks a runtime folder against
 * it. parse_build_flavor_manifest reads each property once into a BuildFlavorManifest through
 * read_property and read_hash_map, then requires the complete property set and applies
 * check_manifest_rules. verify_agent_runtime_flavor reads the manifest with open_regular_file and
 * read_whole_file, which refuse links and files swapped after inspection. It then reads each
 * packaged executable from the private runtime folder, or else the runtime folder, and passes it
 * through the ELF64 x86-64 check and the SHA-256 comparison. Failures are std::runtime_error
 * raised through fail, or std::system_error for an unexpected lstat error.
 */
#include "agent_package/build_flavor_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/json/pull_reader.h"

namespace brenmarlow::agent_package {
namespace {

// Most messages begin with this text and append their detail directly to it, which is why it ends
// with a space.
const std::string manifest_prefix = "Brenmarlow build flavor manifest ";

// Always throws; [[noreturn]] lets callers such as sha256_file end a branch without returning a
// value.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// In lowercase-only mode the letters 'A' to 'F' are refused and protocol::is_hex_digit decides
// everything else, so 'B' passes only when upper_allowed is true.
bool is_hex_digit(char c, bool upper_allowed) {
    return protocol::is_hex_digit(c) && (upper_allowed || c < 'A' || c > 'F');
}

// A SHA-256 digest written as text: exactly 64 hex digits, so 63 or 65 digits fail before any
// character is checked.
bool is_sha256_text(std::string_view text, bool upper_allowed) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!is_hex_digit(c, upper_allowed)) {
            return false;
        }
    }
    return true;
}

// The cast to unsigned char keeps std::tolower from receiving a negative value for bytes above
// 0x7F, which the C library does not allow.
std::string lower_case(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The exact property set of a manifest: each name must appear once, and read_property rejects any
// name that is not listed here.
constexpr std::array<std::string_view, 14> manifest_properties = {
    "schema_version",
    "configuration",
    "architecture",
    "account_enabled",
    "account_release_config_relative_path",
    "account_release_config_sha256",
    "webrtc_enabled",
    "webrtc_prepared_root",
    "webrtc_dependency_manifest_sha256",
    "webrtc_dependency",
    "webrtc_dependency_lock_relative_path",
    "webrtc_dependency_lock_sha256",
    "runtime_dll_sha256",
    "runtime_exe_sha256"};

// Lets one reader serve both hash maps: a name predicate plus the texts for an unapproved name and
// a repeated name.
struct HashMapRules {
    bool (*approved)(std::string_view name);
    std::string unapproved_text;
    std::string repeat_text;
};

bool is_approved_executable(std::string_view name) {
    for (const std::string_view approved : approved_runtime_executables) {
        if (name == approved) {
            return true;
        }
    }
    return false;
}

// Approval depends only on the library count, not the name; with the count at 0 every DLL name is
// refused, so any non-empty runtime_dll_sha256 object fails while parsing.
bool is_approved_library(std::string_view) { return approved_runtime_library_count > 0; }

std::map<std::string, std::string> read_hash_map(strict_json::PullReader& reader,
                                                 const HashMapRules& rules) {
    std::map<std::string, std::string> hashes;
    reader.expect('{');
    // An empty object yields an empty map without reading any entry.
    if (reader.consume_if('}')) {
        return hashes;
    }
    while (true) {
        const std::string name = reader.read_string();
        reader.expect(':');
        const std::string hash = reader.read_string();
        // Approval is checked before the hash, so an unapproved name is reported even when its
        // hash is also malformed.
        if (!rules.approved(name)) {
            fail(rules.unapproved_text + name);
        }
        // Uppercase digits are accepted here and stored lowercased, so they compare equal to the
        // lowercase text that sha256_file produces.
        if (!is_sha256_text(hash, true)) {
            fail(manifest_prefix + "contains an invalid SHA-256 for " + name + ".");
        }
        // A repeated name fails even when its hash is identical; names are not lowercased, so "a"
        // and "A" count as different entries.
        if (!hashes.emplace(name, lower_case(hash)).second) {
            fail(rules.repeat_text);
        }
        if (reader.consume_if('}')) {
            return hashes;
        }
        reader.expect(',');
    }
}

// The caller has already consumed the name and the colon, so this reads exactly one value and
// leaves the reader before the following ',' or '}'.
void read_property(strict_json::PullReader& reader, const std::string& name,
                   BuildFlavorManifest& manifest) {
    if (name == "schema_version") {
        manifest.schema_version = reader.read_unsigned();
    } else if (name == "configuration") {
        manifest.configuration = reader.read_string();
    } else if (name == "architecture") {
        manifest.architecture = reader.read_string();
    } else if (name == "account_enabled") {
        manifest.account_enabled = reader.read_bool();
    } else if (name == "account_release_config_relative_path") {
        manifest.account_release_config_relative_path = reader.read_optional_string();
    } else if (name == "account_release_config_sha256") {
        manifest.account_release_config_sha256 = reader.read_optional_string();
    } else if (name == "webrtc_enabled") {
        manifest.webrtc_enabled = reader.read_bool();
    } else if (name == "runtime_dll_sha256") {
        manifest.runtime_dll_sha256 = read_hash_map(
            reader, {is_approved_library, manifest_prefix + "contains an unapproved runtime DLL: ",
                     manifest_prefix + "repeats a runtime DLL name."});
    } else if (name == "runtime_exe_sha256") {
        manifest.runtime_exe_sha256 =
            read_hash_map(reader, {is_approved_executable,
                                   manifest_prefix + "contains an unapproved runtime executable: ",
                                   manifest_prefix + "repeats a runtime executable name."});
    } else if (std::find(manifest_properties.begin(), manifest_properties.end(), name) !=
               manifest_properties.end()) {
        reader.skip_value();  // the informational WebRTC properties
    } else {
        fail(manifest_prefix + "contains an unsupported property: " + name);
    }
}

// Cross-field rules, applied only after every property has been read once.
void check_manifest_rules(const BuildFlavorManifest& manifest) {
    if (manifest.schema_version != 5) {
        fail(manifest_prefix + "schema_version must be 5.");
    }
    if (manifest.configuration != "Release") {
        fail("Agent packages require a Release Brenmarlow build flavor.");
    }
    if (manifest.architecture != "x64") {
        fail("Agent packages require an x64 Brenmarlow build flavor.");
    }
    // An account-enabled build needs both the config path and its hash; a disabled build must
    // carry neither, even as just one of the two.
    if (manifest.account_enabled) {
        if (!manifest.account_release_config_relative_path ||
            !is_valid_release_config_path(*manifest.account_release_config_relative_path)) {
            fail(
                "Account-enabled Brenmarlow build flavor has an invalid account release config "
                "path.");
        }
        // Unlike the hash maps, this hash must already be lowercase, because upper_allowed is
        // false here.
        if (!manifest.account_release_config_sha256 ||
            !is_sha256_text(*manifest.account_release_config_sha256, false)) {
            fail(
                "Account-enabled Brenmarlow build flavor has an invalid account release config "
                "SHA-256.");
        }
    } else if (manifest.account_release_config_relative_path ||
               manifest.account_release_config_sha256) {
        fail(
            "Account-disabled Brenmarlow build flavor must not contain account release config "
            "identity.");
    }
    // The size check together with the containment loop gives an exact match: seven entries, each
    // one a name from approved_runtime_executables.
    if (manifest.runtime_exe_sha256.size() != std::size(approved_runtime_executables)) {
        fail(manifest_prefix + "runtime executable allowlist is not exact.");
    }
    for (const std::string_view name : approved_runtime_executables) {
        if (!manifest.runtime_exe_sha256.contains(std::string(name))) {
            fail(manifest_prefix + "is missing required runtime executable: " + std::string(name));
        }
    }
    // A WebRTC-enabled manifest always fails here while approved_runtime_library_count is 0; a
    // disabled one must list no DLLs.
    if (!manifest.webrtc_enabled) {
        if (!manifest.runtime_dll_sha256.empty()) {
            fail("Legacy Brenmarlow build flavor must not declare WebRTC runtime DLLs.");
        }
    } else if (approved_runtime_library_count == 0 ||
               manifest.runtime_dll_sha256.size() != approved_runtime_library_count) {
        fail("WebRTC Brenmarlow build flavor runtime DLL allowlist is not exact.");
    }
}

// Closes the descriptor when it goes out of scope, including when a later step throws.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Opens the regular file that lstat saw, refusing a link or a file swapped in between.
int open_regular_file(const std::filesystem::path& path, std::string_view label) {
    // One message covers a missing file, a non-regular file, a link and a file swapped after
    // inspection.
    const std::string not_regular =
        std::string(label) + " was not found as a regular non-reparse file.";
    struct stat seen {};
    // lstat does not follow links, so a symbolic link shows up as a link and fails the S_ISREG
    // test.
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
        fail(not_regular);
    }
    // O_NOFOLLOW makes open fail with ELOOP if a link replaced the file after lstat; O_NONBLOCK
    // keeps open from waiting if a FIFO was swapped in.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            fail(not_regular);
        }
        fail("Could not open " + std::string(label) + ".");
    }
    struct stat opened {};
    // Comparing device and inode with the lstat result catches a different regular file that was
    // renamed into place between the two calls.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        !S_ISREG(opened.st_mode)) {
        ::close(fd);
        fail(not_regular);
    }
    return fd;
}

// Little-endian assembly, low byte first; read_u16 on the bytes 3E 00 gives 62.
std::uint32_t read_u32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t read_u16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
std::uint64_t read_u64(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint64_t>(read_u32(bytes, at)) |
           static_cast<std::uint64_t>(read_u32(bytes, at + 4)) << 32;
}

// Checks the standard ELF64 header: the magic, 64-bit class, little-endian data, executable or
// shared-object type, and the x86-64 machine number.
bool is_x64_elf_image(const Bytes& bytes) {
    constexpr std::size_t header_size = 64;
    if (bytes.size() < header_size || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
        bytes[3] != 'F') {
        return false;
    }
    constexpr std::uint8_t class_64 = 2;
    constexpr std::uint8_t little_endian = 1;
    constexpr std::uint16_t executable = 2;
    constexpr std::uint16_t shared_object = 3;
    constexpr std::uint16_t machine_x86_64 = 62;
    if (bytes[4] != class_64 || bytes[5] != little_endian) {
        return false;
    }
    const std::uint16_t type = read_u16(bytes, 16);
    if ((type != executable && type != shared_object) || read_u16(bytes, 18) != machine_x86_64) {
        return false;
    }
    // The program header offset is at byte 32, the entry size at byte 54 and the entry count at
    // byte 56 of the ELF64 header.
    const std::uint64_t program_headers = read_u64(bytes, 32);
    const std::uint16_t entry_size = read_u16(bytes, 54);
    const std::uint16_t entry_count = read_u16(bytes, 56);
    // 56 bytes is the size of one ELF64 program header entry; a file with no entries is refused.
    if (entry_size != 56 || entry_count == 0) {
        return false;
    }
    const std::uint64_t table_size = std::uint64_t{entry_size} * entry_count;
    // Written as a subtraction so that a huge offset cannot overflow. For a 1000-byte file with
    // the table at offset 64, 13 entries (728 bytes) fit within the remaining 936 bytes, but 17
    // entries (952 bytes) do not.
    return program_headers <= bytes.size() && table_size <= bytes.size() - program_headers;
}

// Looks up the exact file name, then compares lowercase digest text with the stored lowercase
// hash.
void verify_hash(const std::map<std::string, std::string>& approved, std::string_view name,
                 const Bytes& bytes, const std::string& kind) {
    const auto found = approved.find(std::string(name));
    if (found == approved.end()) {
        fail("Agent runtime " + kind +
             " is not approved by the build flavor: " + std::string(name));
    }
    if (sha256_file(bytes) != found->second) {
        fail("Agent runtime " + kind + " hash mismatch: " + std::string(name));
    }
}

}  // namespace

// Accepts "config/<name>.json" with only letters, digits, '-', '.', '/' and '_', no empty
// component and no "." or ".." component. "config/prod.json" passes; "config//a.json" and
// "config/../a.json" fail.
bool is_valid_release_config_path(std::string_view text) {
    constexpr std::string_view prefix = "config/";
    constexpr std::string_view suffix = ".json";
    if (!text.starts_with(prefix) || !text.ends_with(suffix) ||
        text.size() <= prefix.size() + suffix.size() || text.find("//") != std::string_view::npos) {
        return false;
    }
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '/' &&
            c != '_') {
            return false;
        }
    }
    // "config/a/b.json" yields "config", "a" and "b.json"; after the last component start becomes
    // size + 1 and the loop ends.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view component = text.substr(start, end - start);
        if (component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

BuildFlavorManifest parse_build_flavor_manifest(std::string_view bytes) {
    strict_json::PullReader reader(bytes);
    BuildFlavorManifest manifest;
    // Tracks property names to reject repeats and, after the object is read, to name the first
    // missing property.
    std::set<std::string> seen;
    // Only syntax errors are rewrapped with their byte offset; rule failures raised through fail
    // pass out unchanged.
    try {
        reader.expect('{');
        if (!reader.consume_if('}')) {
            while (true) {
                const std::string name = reader.read_string();
                if (!seen.insert(name).second) {
                    fail(manifest_prefix + "repeats property: " + name);
                }
                reader.expect(':');
                read_property(reader, name, manifest);
                if (reader.consume_if('}')) {
                    break;
                }
                reader.expect(',');
            }
        }
        // Whitespace after the closing brace is allowed; anything else is reported as trailing
        // data.
        reader.skip_whitespace();
    } catch (const strict_json::SyntaxError& error) {
        fail(manifest_prefix + "is invalid JSON at byte " + std::to_string(error.offset()) + ": " +
             error.detail());
    }
    if (!reader.at_end()) {
        fail(manifest_prefix + "has trailing JSON data.");
    }
    // Missing properties are named in the order of manifest_properties.
    for (const std::string_view name : manifest_properties) {
        if (!seen.contains(std::string(name))) {
            fail(manifest_prefix + "is missing required property: " + std::string(name));
        }
    }
    if (seen.size() != manifest_properties.size()) {
        fail(manifest_prefix + "property set is not exact.");
    }
    check_manifest_rules(manifest);
    return manifest;
}

// Opens the file only to run the checks in open_regular_file; the descriptor is closed when this
// function returns.
void require_regular_file(const std::filesystem::path& path, std::string_view label) {
    FileDescriptor file{open_regular_file(path, label)};
}

Bytes read_whole_file(const std::filesystem::path& path, std::string_view label) {
    FileDescriptor file{open_regular_file(path, label)};
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || status.st_size < 0) {
        fail("Could not determine the size of " + std::string(label) + ".");
    }
    // The buffer is sized from fstat; an empty file returns without any read call.
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        // A read interrupted by a signal is retried without advancing the fill position.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A zero return means the file ended before the size fstat reported, so the read fails
        // instead of returning a partial buffer.
        if (got <= 0) {
            fail("Could not read " + std::string(label) + ".");
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::filesystem::path check_private_runtime_directory(const std::filesystem::path& runtime_folder) {
    const std::filesystem::path folder = runtime_folder / private_runtime_folder_name;
    struct stat status {};
    // lstat does not follow links, so a link named private-runtime fails the directory test
    // instead of being followed.
    if (::lstat(folder.c_str(), &status) != 0) {
        // A missing folder, or a runtime folder path that has a non-directory component, falls
        // back to the runtime folder itself.
        if (errno == ENOENT || errno == ENOTDIR) {
            return runtime_folder;
        }
        throw std::system_error(errno, std::generic_category(),
                                "Could not inspect the private Agent runtime directory");
    }
    if (!S_ISDIR(status.st_mode)) {
        fail("Agent private runtime path is not a regular non-reparse directory.");
    }
    return folder;
}

void validate_x64_elf_image(const Bytes& bytes, std::string_view name) {
    if (!is_x64_elf_image(bytes)) {
        fail(std::string(name) + " is not a valid ELF64 x86-64 executable.");
    }
}

std::string sha256_hex(const Bytes& bytes) { return protocol::to_hex(protocol::sha256(bytes)); }

std::string sha256_file(const Bytes& bytes) {
    // Buffers larger than 4294967295 bytes are refused before hashing.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail("Agent runtime file is too large to hash.");
    }
    try {
        return sha256_hex(bytes);
    } catch (const std::exception&) {
        fail("Could not hash an Agent runtime file with SHA-256.");
    }
}

void verify_runtime_executable_hash(const BuildFlavorManifest& runtime, std::string_view name,
                                    const Bytes& bytes) {
    // The ELF check runs first, so a non-ELF file is reported as such even when its name is not
    // approved.
    validate_x64_elf_image(bytes, name);
    verify_hash(runtime.runtime_exe_sha256, name, bytes, "executable");
}

void verify_runtime_dll_hash(const BuildFlavorManifest& runtime, std::string_view name,
                             const Bytes& bytes) {
    validate_x64_elf_image(bytes, name);
    // With WebRTC disabled every DLL is refused, whatever runtime_dll_sha256 contains.
    if (!runtime.webrtc_enabled) {
        fail("Agent runtime DLL is not approved by the build flavor: " + std::string(name));
    }
    verify_hash(runtime.runtime_dll_sha256, name, bytes, "DLL");
}

VerifiedAgentRuntime verify_agent_runtime_flavor(const std::filesystem::path& runtime_folder) {
    const std::filesystem::path manifest_path = runtime_folder / build_flavor_manifest_name;
    struct stat status {};
    // Only ENOENT gets the "not found" text; any other lstat outcome goes on to read_whole_file,
    // which reports its own failure.
    if (::lstat(manifest_path.c_str(), &status) != 0 && errno == ENOENT) {
        fail(manifest_prefix + "was not found next to the Agent runtime.");
    }
    Bytes manifest_bytes = read_whole_file(manifest_path, "Brenmarlow build flavor manifest");
    VerifiedAgentRuntime runtime;
    // Assigns the parsed manifest to the base part only, so executables and runtime_files keep
    // their empty state.
    static_cast<BuildFlavorManifest&>(runtime) = parse_build_flavor_manifest(std::string_view(
        reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
    // The bytes are moved only after parsing succeeds, so the manifest becomes the first entry of
    // runtime_files.
    runtime.runtime_files.push_back(
        {std::string(build_flavor_manifest_name), std::move(manifest_bytes)});

    const std::filesystem::path executable_folder = check_private_runtime_directory(runtime_folder);
    // Each of the four packaged programs is read, ELF-checked and hash-checked in order, and the
    // first failure ends verification.
    for (const std::string_view name : packaged_runtime_executables) {
        Bytes bytes = read_whole_file(executable_folder / name,
                                      "required Agent payload executable " + std::string(name));
        verify_runtime_executable_hash(runtime, name, bytes);
        runtime.executables.emplace(std::string(name), std::move(bytes));
    }
    // A WebRTC build fails verification above: no runtime library is approved here.
    return runtime;
}

}  // namespace brenmarlow::agent_package
