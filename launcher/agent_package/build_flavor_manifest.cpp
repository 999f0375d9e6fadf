/*
 * Checks an Agent runtime folder against its build flavor manifest before packaging.
 * verify_agent_runtime_flavor reads the manifest through open_regular_file and read_whole_file. It
 * parses it with the strict BuildFlavorJsonReader via parse_build_flavor_manifest, read_property
 * and read_hash_map, then enforces the schema, Release, x64, account and allowlist rules in
 * check_manifest_rules. It reads each packaged executable from the private runtime directory when
 * one exists, and requires each to be an ELF64 x86-64 image whose SHA-256 matches its manifest
 * entry. It returns those verified bytes together with the manifest's own bytes; failures throw
 * std::runtime_error or std::system_error instead of returning partial results.
 */
#include "launcher/agent_package/build_flavor_manifest.h"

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

namespace brenmarlow::agent_package {
namespace {

// Shared start of the manifest error messages, which then continue with the detail, e.g. "repeats
// property: " followed by the name.
const std::string manifest_prefix = "Brenmarlow build flavor manifest ";

// Reports a failure by throwing runtime_error with the given text; callers write no code after it
// because it never returns.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// upper_allowed decides whether 'A' to 'F' count; digits and 'a' to 'f' count in both modes.
bool is_hex_digit(char c, bool upper_allowed) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (upper_allowed && c >= 'A' && c <= 'F');
}

// True only for exactly 64 hex characters, the text length of a 32-byte SHA-256; an empty or
// 63-character string is rejected.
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

// Takes its argument by value and lowers each byte through unsigned char, which keeps std::tolower
// defined for bytes above 0x7F.
std::string lower_case(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Encodes one code point in 1 to 4 UTF-8 bytes; e.g. 0xE9 gives 0xC0|3 = 0xC3 then 0x80|0x29 =
// 0xA9. The largest value read_unicode_escape can produce is 0x10FFFF, which fits the 4-byte form.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// A strict reader of just the JSON the manifest uses; each error names the byte it stopped at.
class BuildFlavorJsonReader {
  public:
    explicit BuildFlavorJsonReader(std::string_view input) : input_(input) {}

    // Reports offset_, which at that moment is the byte where the problem was found or the
    // position just past the token already consumed.
    [[noreturn]] void error(const std::string& detail) const {
        fail(manifest_prefix + "is invalid JSON at byte " + std::to_string(offset_) + ": " +
             detail);
    }

    // Uses std::isspace, so form feed and vertical tab are skipped as well as space, tab, carriage
    // return and newline.
    void skip_whitespace() {
        while (offset_ < input_.size() &&
               std::isspace(static_cast<unsigned char>(input_[offset_]))) {
            ++offset_;
        }
    }
    bool at_end() const { return offset_ >= input_.size(); }
    // Skips whitespace first, so callers can test for punctuation directly; the offset moves past
    // c only on a match.
    bool consume_if(char c) {
        skip_whitespace();
        if (!at_end() && input_[offset_] == c) {
            ++offset_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!consume_if(c)) {
            error(std::string("expected '") + c + "'");
        }
    }

    // Decodes one JSON string into bytes; bytes that are not escapes, including multi-byte UTF-8
    // sequences, are copied unchanged.
    std::string read_string() {
        expect('"');
        std::string out;
        while (true) {
            if (at_end()) {
                error("unterminated string");
            }
            const char c = input_[offset_];
            if (c == '"') {
                ++offset_;
                return out;
            }
            // Raw bytes below 0x20 are not allowed inside a JSON string; bytes of 0x80 and above
            // pass through.
            if (static_cast<unsigned char>(c) < 0x20) {
                error("unescaped control character in string");
            }
            if (c != '\\') {
                out.push_back(c);
                ++offset_;
                continue;
            }
            // A backslash must be followed by at least one more byte; both are consumed before the
            // switch decides what to append.
            if (offset_ + 1 >= input_.size()) {
                error("truncated string escape");
            }
            const char escaped = input_[offset_ + 1];
            offset_ += 2;
            switch (escaped) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                // read_unicode_escape starts right after the 'u' and advances past the four hex
                // digits, and past a second escape when a surrogate pair is read.
                case 'u':
                    append_utf8(out, read_unicode_escape());
                    break;
                default:
                    error("invalid string escape");
            }
        }
    }

    // Accepts only non-negative decimal integers with no sign, fraction or exponent; "0" alone is
    // allowed but "05" is rejected.
    std::uint64_t read_unsigned() {
        skip_whitespace();
        if (at_end() || !is_digit(input_[offset_])) {
            error("expected unsigned integer");
        }
        if (input_[offset_] == '0' && offset_ + 1 < input_.size() &&
            is_digit(input_[offset_ + 1])) {
            error("integer has a leading zero");
        }
        std::uint64_t value = 0;
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        while (!at_end() && is_digit(input_[offset_])) {
            const auto digit = static_cast<std::uint64_t>(input_[offset_] - '0');
            // Overflow test made before multiplying: with max = 18446744073709551615 and value
            // 1844674407370955161, digit 5 passes because (max-5)/10 equals value and the result
            // is exactly max, while digit 6 gives (max-6)/10 = 1844674407370955160, smaller than
            // value, and fails.
            if (value > (max - digit) / 10) {
                error("integer is out of range");
            }
            value = value * 10 + digit;
            ++offset_;
        }
        return value;
    }

    // Matches only the lowercase literals true and false at the current position; anything else
    // fails there.
    bool read_bool() {
        skip_whitespace();
        if (input_.substr(offset_).starts_with("true")) {
            offset_ += 4;
            return true;
        }
        if (input_.substr(offset_).starts_with("false")) {
            offset_ += 5;
            return false;
        }
        error("expected boolean");
    }

    // A value starting with 'n' must be exactly null and yields an empty optional; any other value
    // must be a string.
    std::optional<std::string> read_optional_string() {
        skip_whitespace();
        if (!at_end() && input_[offset_] == 'n') {
            read_literal("null");
            return std::nullopt;
        }
        return read_string();
    }

    // Validates and discards one value of any type. depth counts nesting, and more than 64 levels
    // of arrays or objects fail, which bounds the recursion through skip_array and skip_object.
    void skip_value(int depth) {
        if (depth > 64) {
            error("nesting is too deep");
        }
        skip_whitespace();
        if (at_end()) {
            error("unexpected end of input");
        }
        switch (input_[offset_]) {
            case '"':
                read_string();
                return;
            case '[':
                skip_array(depth);
                return;
            case '{':
                skip_object(depth);
                return;
            case 't':
                read_literal("true");
                return;
            case 'f':
                read_literal("false");
                return;
            case 'n':
                read_literal("null");
                return;
            // Any other first byte is handed to skip_number, which rejects bytes that cannot start
            // a number.
            default:
                skip_number();
                return;
        }
    }

  private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Compares only against the remaining input, so a literal cut short by the end of input fails
    // instead of reading past it.
    void read_literal(std::string_view literal) {
        if (!input_.substr(offset_).starts_with(literal)) {
            error("invalid literal");
        }
        offset_ += literal.size();
    }

    // Reads exactly four hex digits of either case into a 16-bit value, e.g. "00E9" gives 0xE9;
    // the length test runs before any byte is read.
    std::uint32_t read_hex4() {
        if (input_.size() - offset_ < 4) {
            error("truncated Unicode escape");
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = input_[offset_];
            if (!is_hex_digit(c, true)) {
                error("invalid Unicode escape");
            }
            const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            value = value * 16 +
                    static_cast<std::uint32_t>(is_digit(lower) ? lower - '0' : lower - 'a' + 10);
            ++offset_;
        }
        return value;
    }

    // A lone low surrogate, or a high surrogate not followed by an escape holding a low one, is an
    // error. A pair combines as 0x10000 + ((high-0xD800)<<10) + (low-0xDC00); e.g. D83D then DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    std::uint32_t read_unicode_escape() {
        const std::uint32_t first = read_hex4();
        if (first >= 0xDC00 && first <= 0xDFFF) {
            error("unexpected low surrogate");
        }
        if (first < 0xD800 || first > 0xDBFF) {
            return first;
        }
        // Six bytes are needed for the backslash, the 'u' and four digits; checking the count
        // first keeps both index reads in bounds.
        if (input_.size() - offset_ < 6 || input_[offset_] != '\\' || input_[offset_ + 1] != 'u') {
            error("high surrogate is missing its low surrogate");
        }
        offset_ += 2;
        const std::uint32_t second = read_hex4();
        if (second < 0xDC00 || second > 0xDFFF) {
            error("invalid low surrogate");
        }
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    // Entered with offset_ on '['. An empty array ends at once; otherwise comma-separated values
    // must end with ']'. A trailing comma fails because skip_value then meets ']' and skip_number
    // rejects it.
    void skip_array(int depth) {
        ++offset_;
        if (consume_if(']')) {
            return;
        }
        do {
            skip_value(depth + 1);
        } while (consume_if(','));
        expect(']');
    }

    // Same shape as skip_array, but each member needs a string key and ':' before its value; keys
    // inside skipped objects are not checked for repeats.
    void skip_object(int depth) {
        ++offset_;
        if (consume_if('}')) {
            return;
        }
        do {
            read_string();
            expect(':');
            skip_value(depth + 1);
        } while (consume_if(','));
        expect('}');
    }

    void skip_digits() {
        while (!at_end() && is_digit(input_[offset_])) {
            ++offset_;
        }
    }

    // Follows JSON number grammar: optional '-', then a lone 0 or digits starting 1 to 9, then an
    // optional fraction and an optional exponent, each needing at least one digit. "-0.5e+3"
    // passes, "1." fails, and "01" stops after the '0', leaving '1' for the caller to reject.
    void skip_number() {
        if (input_[offset_] == '-') {
            ++offset_;
        }
        if (at_end()) {
            error("truncated number");
        }
        if (input_[offset_] == '0') {
            ++offset_;
        } else if (input_[offset_] >= '1' && input_[offset_] <= '9') {
            skip_digits();
        } else {
            error("invalid number");
        }
        if (!at_end() && input_[offset_] == '.') {
            ++offset_;
            if (at_end() || !is_digit(input_[offset_])) {
                error("invalid fraction");
            }
            skip_digits();
        }
        if (!at_end() && (input_[offset_] == 'e' || input_[offset_] == 'E')) {
            ++offset_;
            if (!at_end() && (input_[offset_] == '+' || input_[offset_] == '-')) {
                ++offset_;
            }
            if (at_end() || !is_digit(input_[offset_])) {
                error("invalid exponent");
            }
            skip_digits();
        }
    }

    // View into the caller's bytes; the reader must not outlive them.
    std::string_view input_;
    // Index of the next unread byte.
    std::size_t offset_ = 0;
};

// The properties a manifest must contain, each once. read_property parses some of them and skips
// the rest with skip_value, and parse_build_flavor_manifest fails if any is missing.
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

// Per-map settings for read_hash_map: the filter that decides which names are allowed and the two
// failure messages.
struct HashMapRules {
    bool (*approved)(std::string_view name);
    std::string unapproved_text;
    std::string repeat_text;
};

// Linear search of approved_runtime_executables; names must match exactly, case included.
bool is_approved_executable(std::string_view name) {
    for (const std::string_view approved : approved_runtime_executables) {
        if (name == approved) {
            return true;
        }
    }
    return false;
}

// Ignores the name: every DLL name passes when approved_runtime_library_count is above zero, and
// none passes when it is zero.
bool is_approved_library(std::string_view) { return approved_runtime_library_count > 0; }

// Reads a JSON object that maps file names to SHA-256 text. Each name must pass rules.approved.
// Each hash must be 64 hex digits of either case and is stored lowercased. A repeated name fails,
// an empty object gives an empty map, and a value that is not a string fails in read_string.
std::map<std::string, std::string> read_hash_map(BuildFlavorJsonReader& reader,
                                                 const HashMapRules& rules) {
    std::map<std::string, std::string> hashes;
    reader.expect('{');
    if (reader.consume_if('}')) {
        return hashes;
    }
    while (true) {
        const std::string name = reader.read_string();
        reader.expect(':');
        const std::string hash = reader.read_string();
        if (!rules.approved(name)) {
            fail(rules.unapproved_text + name);
        }
        if (!is_sha256_text(hash, true)) {
            fail(manifest_prefix + "contains an invalid SHA-256 for " + name + ".");
        }
        // emplace keeps the first entry when a key repeats, so its second field detects the
        // duplicate.
        if (!hashes.emplace(name, lower_case(hash)).second) {
            fail(rules.repeat_text);
        }
        if (reader.consume_if('}')) {
            return hashes;
        }
        reader.expect(',');
    }
}

// Dispatches on a property name that has already been read and reads its value into the manifest.
// Names in manifest_properties with no branch here are validated as JSON and discarded; any other
// name fails.
void read_property(BuildFlavorJsonReader& reader, const std::string& name,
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
        reader.skip_value(0);  // the informational WebRTC properties
    } else {
        fail(manifest_prefix + "contains an unsupported property: " + name);
    }
}

// Enforces cross-field rules after parsing: schema 5, Release and x64. With accounts enabled, a
// valid config path and a lowercase-only SHA-256 are both required; without accounts, both must be
// null. The executable map must hold exactly the approved names. The DLL map must be empty without
// WebRTC, and with WebRTC its size must equal approved_runtime_library_count.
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
    if (manifest.account_enabled) {
        if (!manifest.account_release_config_relative_path ||
            !is_valid_release_config_path(*manifest.account_release_config_relative_path)) {
            fail(
                "Account-enabled Brenmarlow build flavor has an invalid account release config "
                "path.");
        }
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
    // read_hash_map admits only approved names and no repeats, so an equal size plus the contains
    // checks below mean the two name sets are identical.
    if (manifest.runtime_exe_sha256.size() != std::size(approved_runtime_executables)) {
        fail(manifest_prefix + "runtime executable allowlist is not exact.");
    }
    for (const std::string_view name : approved_runtime_executables) {
        if (!manifest.runtime_exe_sha256.contains(std::string(name))) {
            fail(manifest_prefix + "is missing required runtime executable: " + std::string(name));
        }
    }
    if (!manifest.webrtc_enabled) {
        if (!manifest.runtime_dll_sha256.empty()) {
            fail("Legacy Brenmarlow build flavor must not declare WebRTC runtime DLLs.");
        }
    } else if (approved_runtime_library_count == 0 ||
               manifest.runtime_dll_sha256.size() != approved_runtime_library_count) {
        fail("WebRTC Brenmarlow build flavor runtime DLL allowlist is not exact.");
    }
}

// Owns a descriptor and closes it when it leaves scope, so a read that throws does not leave it
// open; -1 means there is nothing to close.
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
    const std::string not_regular =
        std::string(label) + " was not found as a regular non-reparse file.";
    // lstat does not follow a final symlink, so a link at path fails S_ISREG here.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
        fail(not_regular);
    }
    // O_NOFOLLOW makes open fail with ELOOP if the path became a symlink after lstat; O_NONBLOCK
    // stops open from waiting if a FIFO was put in its place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            fail(not_regular);
        }
        fail("Could not open " + std::string(label) + ".");
    }
    struct stat opened {};
    // Matching device and inode tie the opened descriptor to the file lstat examined. The
    // descriptor is closed by hand because no FileDescriptor holds it yet.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        !S_ISREG(opened.st_mode)) {
        ::close(fd);
        fail(not_regular);
    }
    return fd;
}

// Little-endian field readers for the ELF header; the caller must keep at+3, or at+7 for read_u64,
// in range.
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

// Checks only the ELF64 header: magic, class 64, little-endian, type executable or shared object,
// machine x86-64, and a program header table of 56-byte entries lying inside the buffer.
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
    // Every offset read here, up to 56+2, lies within the 64 bytes checked above.
    const std::uint16_t type = read_u16(bytes, 16);
    if ((type != executable && type != shared_object) || read_u16(bytes, 18) != machine_x86_64) {
        return false;
    }
    const std::uint64_t program_headers = read_u64(bytes, 32);
    const std::uint16_t entry_size = read_u16(bytes, 54);
    const std::uint16_t entry_count = read_u16(bytes, 56);
    if (entry_size != 56 || entry_count == 0) {
        return false;
    }
    const std::uint64_t table_size = std::uint64_t{entry_size} * entry_count;
    // The subtraction happens only after program_headers <= size, so it cannot wrap; e.g. a
    // 4096-byte file with the table at 64 and 3 entries needs 168 <= 4032.
    return program_headers <= bytes.size() && table_size <= bytes.size() - program_headers;
}

// Looks up name in the approved map and compares sha256_file's hex text with the stored hash as
// plain strings. An absent name and a mismatch fail with different messages that include kind.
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

// Accepts only paths like "config/a.json". The path needs the "config/" prefix and ".json" suffix
// with something between them, no "//", only letters, digits, '-', '.', '/' and '_', and no "." or
// ".." component. "config/.json" fails the length test because 12 is not above 7 + 5, and
// "config/../x.json" fails on "..".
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
    // Walks the components between slashes. The last component ends at text.size(), after which
    // start passes the size and the loop stops; "config/a.json" yields "config" and "a.json".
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

// Parses the whole input as one top-level object. Each name goes into seen before its value is
// read, so a repeat fails before the second value is parsed. After the closing brace only
// whitespace may remain. Then every name in manifest_properties must be present, and
// check_manifest_rules runs on the filled struct.
BuildFlavorManifest parse_build_flavor_manifest(std::string_view bytes) {
    BuildFlavorJsonReader reader(bytes);
    BuildFlavorManifest manifest;
    std::set<std::string> seen;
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
    reader.skip_whitespace();
    if (!reader.at_end()) {
        fail(manifest_prefix + "has trailing JSON data.");
    }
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

// Opens the file and closes it again straight away, so the only effect is the regular, non-link
// file check made at call time.
void require_regular_file(const std::filesystem::path& path, std::string_view label) {
    FileDescriptor file{open_regular_file(path, label)};
}

// Reads exactly st_size bytes from the descriptor that open_regular_file checked. EINTR is
// retried. A read returning 0 before the buffer is full, as when the file shrinks, fails, and
// bytes added after fstat are not read. An empty file gives an empty buffer without calling read.
Bytes read_whole_file(const std::filesystem::path& path, std::string_view label) {
    FileDescriptor file{open_regular_file(path, label)};
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || status.st_size < 0) {
        fail("Could not determine the size of " + std::string(label) + ".");
    }
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            fail("Could not read " + std::string(label) + ".");
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Returns runtime_folder/private_runtime_folder_name when it exists as a real directory, and
// runtime_folder itself when it is absent (ENOENT or ENOTDIR). lstat does not follow links, so a
// symlink there fails S_ISDIR; any other lstat error throws system_error carrying errno.
std::filesystem::path check_private_runtime_directory(const std::filesystem::path& runtime_folder) {
    const std::filesystem::path folder = runtime_folder / private_runtime_folder_name;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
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

// Inputs longer than 4294967295 bytes are refused before hashing, and any exception thrown while
// hashing is replaced by one fixed message.
std::string sha256_file(const Bytes& bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail("Agent runtime file is too large to hash.");
    }
    try {
        return sha256_hex(bytes);
    } catch (const std::exception&) {
        fail("Could not hash an Agent runtime file with SHA-256.");
    }
}

// The format check runs before the hash lookup, so a file that is not ELF fails with the format
// message even if its name is not approved.
void verify_runtime_executable_hash(const BuildFlavorManifest& runtime, std::string_view name,
                                    const Bytes& bytes) {
    validate_x64_elf_image(bytes, name);
    verify_hash(runtime.runtime_exe_sha256, name, bytes, "executable");
}

// With WebRTC disabled, every DLL is refused, after the ELF check and before any hash lookup.
void verify_runtime_dll_hash(const BuildFlavorManifest& runtime, std::string_view name,
                             const Bytes& bytes) {
    validate_x64_elf_image(bytes, name);
    if (!runtime.webrtc_enabled) {
        fail("Agent runtime DLL is not approved by the build flavor: " + std::string(name));
    }
    verify_hash(runtime.runtime_dll_sha256, name, bytes, "DLL");
}

// Reads and parses the manifest beside the runtime and keeps its bytes as the first entry of
// runtime_files. It then reads each packaged executable from the folder
// check_private_runtime_directory picks and keeps its verified bytes in executables under its
// name.
VerifiedAgentRuntime verify_agent_runtime_flavor(const std::filesystem::path& runtime_folder) {
    const std::filesystem::path manifest_path = runtime_folder / build_flavor_manifest_name;
    struct stat status {};
    // Only a missing manifest gets this message; other lstat failures fall through to
    // read_whole_file, which reports its own error.
    if (::lstat(manifest_path.c_str(), &status) != 0 && errno == ENOENT) {
        fail(manifest_prefix + "was not found next to the Agent runtime.");
    }
    Bytes manifest_bytes = read_whole_file(manifest_path, "Brenmarlow build flavor manifest");
    VerifiedAgentRuntime runtime;
    // Assigns the parsed fields into runtime's BuildFlavorManifest part, leaving runtime_files and
    // executables empty. manifest_bytes is moved only afterwards because the string_view given to
    // the parser points into it.
    static_cast<BuildFlavorManifest&>(runtime) = parse_build_flavor_manifest(std::string_view(
        reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
    runtime.runtime_files.push_back(
        {std::string(build_flavor_manifest_name), std::move(manifest_bytes)});

    const std::filesystem::path executable_folder = check_private_runtime_directory(runtime_folder);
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
