/*
 * Converts a directory-transaction record to and from its key=value text, and wraps that text in a
 * protected-data envelope for storage. serialize_journal and parse_journal share one field table.
 * parse_journal validates every value: hex, decimal ranges, canonical paths and flag consistency.
 * It recomputes the journal file paths from the live path instead of reading them. seal_journal
 * encrypts text under a key with fixed entropy and prefixes a magic and a length, and
 * unseal_journal reverses it, so a reader unseals and then parses. check_journal_layout then
 * confirms the record's paths and parent directory against the live directory being handled.
 */
#include "agent_installer/transaction/transaction_journal.h"

#include <array>
#include <map>
#include <stdexcept>

#include "agent_installer/filesystem/installer_text.h"

namespace brenmarlow::agent_installer {
namespace {

// Every validation failure leaves through here as std::runtime_error, so callers catch one
// exception type for any malformed or foreign journal.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

constexpr std::string_view sealed_magic = "BMAJNL01";
// The magic's 8 bytes plus the 4-byte blob length make up this header; unseal_journal reads the
// length at fixed offset 8, so the magic's size cannot change on its own.
constexpr std::size_t sealed_header_bytes = 12;
// This text is appended to the entropy, so altering it makes every existing sealed journal fail to
// open.
constexpr std::string_view seal_description = "Brenmarlow Agent directory publication journal v1";
// Any constant will do; it only has to be the same for sealing and opening.
constexpr std::array<std::uint8_t, 32> seal_entropy_prefix = {
    0x3a, 0x91, 0x5e, 0x07, 0xc4, 0x28, 0xbd, 0x62, 0x1f, 0xe0, 0x74, 0x9b, 0x56, 0x0d, 0xa3, 0x38,
    0x8c, 0x41, 0xf6, 0x2b, 0x97, 0x6a, 0x05, 0xde, 0x13, 0xb8, 0x4f, 0xc2, 0x69, 0x80, 0x2e, 0xd5};

// Each name's index is its JournalPhase value: parse_journal turns a found name into the enum by
// its position, so this order must follow the enum's.
constexpr std::array<std::string_view, 5> phase_names = {"prepared", "backup_complete", "published",
                                                         "commit_requested", "committed"};

// Order is the written line order; the first 16 are mandatory and only the last is optional, which
// both serialize_journal's line count and parse_journal's count check rely on.
constexpr std::array<std::string_view, 17> field_names = {"format",
                                                          "transaction_id",
                                                          "phase",
                                                          "live_path",
                                                          "candidate_path",
                                                          "backup_path",
                                                          "recovery_path",
                                                          "parent_identity",
                                                          "candidate_identity",
                                                          "candidate_tree_sha256",
                                                          "backup_present",
                                                          "backup_identity",
                                                          "backup_tree_sha256",
                                                          "autostart_exists",
                                                          "autostart_type",
                                                          "autostart_data",
                                                          "autostart_owner_uid"};
// Journals of earlier installers end before the owner.
constexpr std::size_t required_field_count = 16;

// Builds the same byte sequence on every call, so sealing and opening pass identical entropy.
protocol::Bytes seal_entropy() {
    protocol::Bytes entropy(seal_entropy_prefix.begin(), seal_entropy_prefix.end());
    entropy.insert(entropy.end(), seal_description.begin(), seal_description.end());
    return entropy;
}

// An empty string passes because nothing is found; callers needing content check the length
// separately.
bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Exactly 64 lowercase hex digits, the text of a 32-byte digest; uppercase is refused so each
// digest has a single spelling.
bool is_lowercase_sha256_hex(std::string_view text) {
    return text.size() == 64 && is_lower_hex(text);
}

// Each byte becomes two lowercase digits, high nibble first; byte 0xA7 yields "a7".
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Inverse of to_hex. An odd length is always refused, and an empty one unless empty_allowed, which
// only autostart data uses; "a7" gives byte 0xA7 while "A7" is refused.
std::string decode_journal_hex(std::string_view text, const std::string& name, bool empty_allowed) {
    if ((text.empty() && !empty_allowed) || text.size() % 2 != 0) {
        refuse("Agent transaction journal contains invalid " + name + ".");
    }
    if (!is_lower_hex(text)) refuse("Agent transaction journal " + name + " is not lowercase hex.");
    std::string bytes;
    bytes.reserve(text.size() / 2);
    // Only correct because the lowercase check above leaves just 0-9 and a-f.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    }
    return bytes;
}

// Accepts only the canonical decimal spelling: "0" passes but "00" and "007" are refused, so a
// value has one text form and rewriting a parsed record reproduces it.
std::uint64_t parse_journal_decimal(std::string_view text, const std::string& name) {
    const auto invalid = [&name] {
        refuse("Agent transaction journal has an invalid " + name + ".");
    };
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
        (text.size() > 1 && text[0] == '0') || text.size() > 20) {
        invalid();
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before the multiply would wrap: with value 1844674407370955161, digit 6 is
        // refused since (UINT64_MAX - 6) / 10 is 1844674407370955160, while digit 5 passes and
        // gives exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10) invalid();
        value = value * 10 + digit;
    }
    return value;
}

// Splits "volume,index,creation" at its first two commas; for "7,42,9" first is 1 and second is 4,
// giving "7", "42" and "9". A further comma is refused, and each part goes through the strict
// decimal parser.
DirectoryObjectIdentity parse_journal_identity(std::string_view text) {
    const auto first = text.find(',');
    // With no first comma the second search is skipped and npos carries through, so the single
    // check below covers both missing commas.
    const auto second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos)
        refuse("Agent transaction journal identity is incomplete.");
    const std::string_view third = text.substr(second + 1);
    if (third.find(',') != std::string_view::npos) {
        refuse("Agent transaction journal identity has extra fields.");
    }
    const std::uint64_t volume = parse_journal_decimal(text.substr(0, first), "identity volume");
    DirectoryObjectIdentity identity;
    identity.file_index =
        parse_journal_decimal(text.substr(first + 1, second - first - 1), "identity file index");
    identity.creation_time = parse_journal_decimal(third, "identity creation time");
    // The record's volume serial is 32-bit, so it is parsed as 64-bit and range-checked before
    // narrowing.
    if (volume > UINT32_MAX) refuse("Agent transaction journal identity volume is out of range.");
    identity.volume_serial = static_cast<std::uint32_t>(volume);
    return identity;
}

// Writes exactly the form parse_journal_identity reads back.
std::string format_journal_identity(const DirectoryObjectIdentity& identity) {
    return std::to_string(identity.volume_serial) + "," + std::to_string(identity.file_index) +
           "," + std::to_string(identity.creation_time);
}

// The path text passes through the same UTF-8 conversion the reader applies before being
// hex-encoded.
std::string encode_journal_path(const std::filesystem::path& path) {
    return to_hex(installer_wide_to_utf8(installer_utf8_to_wide(path.string())));
}

// The decoded bytes must be non-empty, free of null bytes, valid UTF-8 and equal to their own
// canonical form, so a path canonicalisation would rewrite is refused rather than silently
// changed.
std::filesystem::path decode_journal_path(std::string_view text) {
    const std::string bytes = decode_journal_hex(text, "encoded path", false);
    if (bytes.find('\0') != std::string::npos) {
        refuse("Agent transaction journal path contains a null byte.");
    }
    installer_utf8_to_wide(bytes);  // refuses a path that is not valid UTF-8
    const std::filesystem::path path(bytes);
    if (canonical_transaction_path(path).string() != bytes) {
        refuse("Agent transaction journal path is not canonical.");
    }
    return path;
}

// The rule parse_journal enforces: a present entry needs a nonzero type, an absent one needs type
// 0 and no data. Checking before writing keeps serialize_journal from producing text parse_journal
// would refuse.
bool autostart_consistent(const RunValueSnapshot& autostart) {
    if (autostart.data.size() > journal_autostart_max_bytes) return false;
    return autostart.exists ? autostart.type != 0 : autostart.type == 0 && autostart.data.empty();
}

}  // namespace

// at() throws std::out_of_range for a value outside the five named phases instead of reading past
// the table.
std::string_view journal_phase_name(JournalPhase phase) {
    return phase_names.at(static_cast<std::size_t>(phase));
}

// From commit_requested on, recovery rolls the transaction forward; earlier phases are rolled
// back.
bool is_past_commit_point(JournalPhase phase) {
    return phase == JournalPhase::commit_requested || phase == JournalPhase::committed;
}

// Compares every member of the record, so a record read back can be checked against the one
// written.
bool journal_records_equal(const TransactionJournal& first, const TransactionJournal& second) {
    return first.transaction_id == second.transaction_id && first.phase == second.phase &&
           first.paths == second.paths && first.parent_identity == second.parent_identity &&
           first.candidate_identity == second.candidate_identity &&
           first.candidate_tree_sha256 == second.candidate_tree_sha256 &&
           first.backup_present == second.backup_present &&
           first.backup_identity == second.backup_identity &&
           first.backup_tree_sha256 == second.backup_tree_sha256 &&
           first.autostart == second.autostart && first.autostart_owner == second.autostart_owner;
}

// The id and digests are written as held; their format is enforced when parse_journal reads them
// back.
std::string serialize_journal(const TransactionJournal& record) {
    if (!autostart_consistent(record.autostart)) {
        refuse("Agent transaction autostart snapshot is invalid.");
    }
    // Entries line up index for index with field_names; an absent backup identity or owner becomes
    // an empty value.
    const std::array<std::string, 17> values = {
        std::string(journal_format),
        record.transaction_id,
        std::string(journal_phase_name(record.phase)),
        encode_journal_path(record.paths.live_path),
        encode_journal_path(record.paths.candidate_path),
        encode_journal_path(record.paths.backup_path),
        encode_journal_path(record.paths.recovery_path),
        format_journal_identity(record.parent_identity),
        format_journal_identity(record.candidate_identity),
        record.candidate_tree_sha256,
        record.backup_present ? "1" : "0",
        record.backup_identity ? format_journal_identity(*record.backup_identity) : "",
        record.backup_tree_sha256,
        record.autostart.exists ? "1" : "0",
        std::to_string(record.autostart.type),
        to_hex(record.autostart.data),
        record.autostart_owner ? std::to_string(*record.autostart_owner) : ""};
    std::string text;
    // Without an owner the last line is omitted entirely, giving the 16-line form; an owner of
    // 1000 adds "autostart_owner_uid=1000" as the 17th line.
    const std::size_t lines = record.autostart_owner ? field_names.size() : required_field_count;
    for (std::size_t i = 0; i < lines; ++i) {
        text.append(field_names[i]).append("=").append(values[i]).append("\n");
    }
    return text;
}

// Collects lines into a key map first, so fields may come in any order, then validates each value.
TransactionJournal parse_journal(std::string_view text) {
    // Requiring a final LF also guarantees every find below reaches a newline, so end is never
    // npos.
    if (text.empty() || text.size() > journal_max_bytes || text.back() != '\n') {
        refuse("Agent transaction journal plaintext has an invalid size or terminator.");
    }
    std::map<std::string_view, std::string_view> fields;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // A blank line anywhere, including between fields, is refused.
        if (line.empty()) refuse("Agent transaction journal contains an invalid line.");
        if (line.find('\r') != std::string_view::npos) {
            refuse("Agent transaction journal must use canonical LF line endings.");
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            refuse("Agent transaction journal contains a malformed field.");
        }
        const std::string_view key = line.substr(0, equals);
        const bool known =
            std::find(field_names.begin(), field_names.end(), key) != field_names.end();
        // Only keys from field_names are kept, and emplace fails on a repeat, so a second "phase"
        // line is refused.
        if (!known || !fields.emplace(key, line.substr(equals + 1)).second) {
            refuse("Agent transaction journal contains an unknown or duplicate field.");
        }
    }
    // With every key known and unique, 16 entries besides the optional owner means all mandatory
    // fields are present; 16 entries that include the owner means one mandatory field is missing.
    const std::size_t required = fields.size() - (fields.contains("autostart_owner_uid") ? 1 : 0);
    if (required != required_field_count || fields.at("format") != journal_format) {
        refuse("Agent transaction journal format is incomplete or unsupported.");
    }

    TransactionJournal record;
    record.transaction_id = std::string(fields.at("transaction_id"));
    // 32 lowercase hex characters, a 128-bit id.
    if (record.transaction_id.size() != 32 || !is_lower_hex(record.transaction_id)) {
        refuse("Agent installation transaction id must be 128-bit lowercase hexadecimal text.");
    }
    const auto phase = std::find(phase_names.begin(), phase_names.end(), fields.at("phase"));
    if (phase == phase_names.end()) refuse("Agent transaction journal contains an unknown phase.");
    // Position is the enum value: "published" at index 2 becomes JournalPhase::published.
    record.phase = static_cast<JournalPhase>(phase - phase_names.begin());

    record.paths.live_path = decode_journal_path(fields.at("live_path"));
    record.paths.candidate_path = decode_journal_path(fields.at("candidate_path"));
    record.paths.backup_path = decode_journal_path(fields.at("backup_path"));
    record.paths.recovery_path = decode_journal_path(fields.at("recovery_path"));
    // Journal file paths are not stored; they are recomputed from the live path, so
    // check_journal_layout compares them with values derived the same way.
    std::tie(record.paths.journal_path, record.paths.journal_temp_path) =
        journal_file_paths(record.paths.live_path);
    record.paths.journal_previous_path = previous_journal_path(record.paths.live_path);

    record.parent_identity = parse_journal_identity(fields.at("parent_identity"));
    record.candidate_identity = parse_journal_identity(fields.at("candidate_identity"));
    record.candidate_tree_sha256 = std::string(fields.at("candidate_tree_sha256"));
    if (!is_lowercase_sha256_hex(record.candidate_tree_sha256)) {
        refuse("Agent transaction journal candidate digest is invalid.");
    }

    const std::string_view backup_present = fields.at("backup_present");
    const std::string_view backup_identity = fields.at("backup_identity");
    const std::string_view backup_digest = fields.at("backup_tree_sha256");
    // "1" requires a parseable identity and a valid digest, "0" requires both empty, and any other
    // text is refused.
    if (backup_present == "1") {
        record.backup_present = true;
        record.backup_identity = parse_journal_identity(backup_identity);
        if (!is_lowercase_sha256_hex(backup_digest)) {
            refuse("Agent transaction journal backup digest is invalid.");
        }
        record.backup_tree_sha256 = std::string(backup_digest);
    } else if (backup_present == "0") {
        if (!backup_identity.empty() || !backup_digest.empty()) {
            refuse("Agent transaction journal has inconsistent backup fields.");
        }
    } else {
        refuse("Agent transaction journal backup flag is invalid.");
    }

    const std::uint64_t type =
        parse_journal_decimal(fields.at("autostart_type"), "autostart registry type");
    // The registry type is held as 32 bits, so it is range-checked before narrowing.
    if (type > UINT32_MAX) refuse("Agent transaction journal autostart type is out of range.");
    record.autostart.type = static_cast<std::uint32_t>(type);
    // Empty is allowed because an absent entry has no data.
    record.autostart.data = decode_journal_hex(fields.at("autostart_data"), "autostart data", true);
    if (record.autostart.data.size() > journal_autostart_max_bytes) {
        refuse("Agent transaction journal autostart snapshot is too large.");
    }
    const std::string_view exists = fields.at("autostart_exists");
    if (exists == "1") {
        // Same consistency rule as autostart_consistent, applied to the parsed values.
        if (record.autostart.type == 0) {
            refuse("Agent transaction journal existing autostart type is invalid.");
        }
        record.autostart.exists = true;
    } else if (exists == "0") {
        if (record.autostart.type != 0 || !record.autostart.data.empty()) {
            refuse("Agent transaction journal absent autostart snapshot is inconsistent.");
        }
    } else {
        refuse("Agent transaction journal autostart flag is invalid.");
    }
    // Without the owner line the record's owner stays empty.
    if (const auto owner = fields.find("autostart_owner_uid"); owner != fields.end()) {
        const std::uint64_t uid = parse_journal_decimal(owner->second, "autostart owner");
        if (uid > UINT32_MAX) refuse("Agent transaction journal autostart owner is out of range.");
        record.autostart_owner = static_cast<std::uint32_t>(uid);
    }
    return record;
}

std::string seal_journal(std::string_view text) {
    return seal_journal(text, platform::machine_protected_data_key());
}

// Both the plaintext and the whole sealed output are held to journal_max_bytes; the second check
// also keeps the blob length within the 32 bits written below.
std::string seal_journal(std::string_view text, const platform::ProtectedDataKey& key) {
    if (text.empty() || text.size() > journal_max_bytes) {
        refuse("Agent transaction journal plaintext is too large.");
    }
    protocol::Bytes blob;
    // Any exception from the protected-data layer is replaced by one installer message.
    try {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        blob = platform::seal_protected_data(key, protocol::ByteView(bytes, text.size()),
                                             seal_entropy());
    } catch (const std::exception&) {
        refuse("Could not protect the Agent transaction journal with protected data.");
    }
    if (sealed_header_bytes + blob.size() > journal_max_bytes) {
        refuse("Protected Agent transaction journal is too large.");
    }
    std::string sealed(sealed_magic);
    const auto length = static_cast<std::uint32_t>(blob.size());
    // Least significant byte first: a 300-byte blob gives length bytes 0x2c 0x01 0x00 0x00.
    for (int shift = 0; shift < 32; shift += 8) sealed += static_cast<char>(length >> shift & 0xFF);
    sealed.append(blob.begin(), blob.end());
    return sealed;
}

std::string unseal_journal(std::string_view sealed) {
    return unseal_journal(sealed, platform::machine_protected_data_key());
}

// The header is checked before opening: the magic must match and the length must equal exactly the
// bytes after the 12-byte header, so truncated or padded files never reach the open call.
std::string unseal_journal(std::string_view sealed, const platform::ProtectedDataKey& key) {
    if (sealed.size() < sealed_header_bytes || sealed.size() > journal_max_bytes ||
        sealed.substr(0, sealed_magic.size()) != sealed_magic) {
        refuse("Agent transaction journal wrapper is invalid.");
    }
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        // Reassembles the little-endian length from offsets 8 to 11, the inverse of the loop in
        // seal_journal.
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(sealed[8 + i])) << (8 * i);
    }
    if (length == 0 || length != sealed.size() - sealed_header_bytes) {
        refuse("Agent transaction journal wrapper length is invalid.");
    }
    protocol::Bytes plain;
    try {
        const auto* blob =
            reinterpret_cast<const std::uint8_t*>(sealed.data()) + sealed_header_bytes;
        // A wrong key, an altered blob or any other open failure all end in the same message.
        plain =
            platform::open_protected_data(key, protocol::ByteView(blob, length), seal_entropy());
    } catch (const std::exception&) {
        refuse("Agent transaction journal protected data integrity validation failed.");
    }
    // The plaintext is held to the bounds seal_journal imposed on its input.
    if (plain.empty() || plain.size() > journal_max_bytes) {
        refuse("Agent transaction journal plaintext length is invalid.");
    }
    return std::string(plain.begin(), plain.end());
}

// Every transaction path is recomputed from the given live path and the recorded id, and each
// recorded path must match its counterpart. Only then is the parent inspected and its object
// identity compared with the recorded one, so a parent replaced since writing is refused. The
// derived paths are returned, not the recorded ones.
TransactionPaths check_journal_layout(const TransactionJournal& record,
                                      const std::filesystem::path& live_path) {
    const TransactionPaths derived = derive_transaction_paths(live_path, record.transaction_id);
    const std::array<std::pair<const std::filesystem::path*, const std::filesystem::path*>, 7>
        pairs = {{{&record.paths.live_path, &derived.live_path},
                  {&record.paths.candidate_path, &derived.candidate_path},
                  {&record.paths.backup_path, &derived.backup_path},
                  {&record.paths.recovery_path, &derived.recovery_path},
                  {&record.paths.journal_path, &derived.journal_path},
                  {&record.paths.journal_temp_path, &derived.journal_temp_path},
                  {&record.paths.journal_previous_path, &derived.journal_previous_path}}};
    for (const auto& [recorded, expected] : pairs) {
        if (!same_transaction_path(*recorded, *expected)) {
            refuse("Agent transaction journal paths escape the canonical transaction layout.");
        }
    }
    const std::filesystem::path parent = derived.live_path.parent_path();
    const PathInspection found = inspect_install_path(parent);
    if (!found.exists || !found.is_directory) {
        refuse("Agent installation directory is missing or invalid.");
    }
    if (capture_directory_object_identity(parent) != record.parent_identity) {
        refuse("Agent transaction journal parent identity no longer matches.");
    }
    return derived;
}

}  // namespace brenmarlow::agent_installer
