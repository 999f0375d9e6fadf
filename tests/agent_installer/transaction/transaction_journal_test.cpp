/*
 * Exercises the transaction journal in three layers: the text codec (serialize_journal and
 * parse_journal), the sealed wrapper that protects that text with a per-machine key, and the
 * layout check that ties a parsed record to one live folder and its parent. sample_record supplies
 * a fully populated record. with_line and hex_of build malformed variants of its serialized text
 * one field at a time, and each case expects one specific error message. The sealed tests run
 * inside a throwaway root, and the machine key file appears under root.program_data().
 */
#include "agent_installer/transaction/transaction_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent_installer/installer_test_errors.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

using test_errors::error_of;

// 32 lowercase hex characters, the form the parser demands for transaction ids; an uppercase id of
// the same length is one of the rejected cases below.
const std::string id = "0123456789abcdef0123456789abcdef";

// Fills every field, including an existing backup and autostart entry, so a round trip covers all
// optional lines; the tests derive the no-backup and no-owner variants from it.
TransactionJournal sample_record(const fs::path& live) {
    TransactionJournal record;
    record.transaction_id = id;
    record.phase = JournalPhase::backup_complete;
    // Paths come from derive_transaction_paths, so the record also passes check_journal_layout
    // when live and id match and the parent identity is real.
    record.paths = derive_transaction_paths(live, id);
    record.parent_identity = {2049, 77, 1234};
    record.candidate_identity = {2049, 78, 0};
    record.candidate_tree_sha256 = std::string(64, 'a');
    record.backup_present = true;
    record.backup_identity = DirectoryObjectIdentity{2049, 79, 5};
    record.backup_tree_sha256 = std::string(64, 'b');
    record.autostart = {true, 1, "[Desktop Entry]\n"};
    record.autostart_owner = 1000;
    return record;
}

// The text with the line of `key` replaced by `line` (removed when empty).
std::string with_line(const std::string& text, const std::string& key, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string current = text.substr(start, end - start);
        // start jumps past the LF, so each kept line is re-emitted with its own LF and the output
        // stays LF-terminated.
        start = end + 1;
        // Matching on the key followed by '=' means key "autostart" would not hit
        // "autostart_type=" lines; a replacement stays where the old line was, so the order of the
        // other fields is unchanged.
        if (current.starts_with(key + "=")) {
            if (!line.empty()) out += line + "\n";
        } else {
            out += current + "\n";
        }
    }
    return out;
}

// Lowercase hex of raw bytes, high nibble first: byte 0x2F becomes "2f". The loop variable is
// unsigned char, so bytes at or above 0x80, like the \xff used below, shift down to 0..15 instead
// of sign-extending.
std::string hex_of(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Serialized text must parse back to an equal record whatever order its lines come in, with
// optional fields absent, and with an autostart snapshot at exactly the size limit.
TEST(TransactionJournalCodec, RoundTripsInAnyLineOrder) {
    const TransactionJournal record = sample_record("/srv/brenmarlow/Agent");
    const std::string text = serialize_journal(record);
    EXPECT_TRUE(journal_records_equal(parse_journal(text), record));

    std::vector<std::string> lines;
    // Each slice keeps its trailing LF (length end - start + 1), so concatenating the lines in
    // reverse still gives LF-terminated text.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    std::string reversed;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) reversed += *it;
    EXPECT_TRUE(journal_records_equal(parse_journal(reversed), record));

    // No backup and a default autostart snapshot: the parser must accept a record whose backup
    // identity and digest are empty.
    TransactionJournal fresh = record;
    fresh.backup_present = false;
    fresh.backup_identity.reset();
    fresh.backup_tree_sha256.clear();
    fresh.autostart = {};
    EXPECT_TRUE(journal_records_equal(parse_journal(serialize_journal(fresh)), fresh));

    TransactionJournal large = record;
    // At journal_autostart_max_bytes the snapshot still round-trips; one byte more and
    // serialization itself refuses, before any parse.
    large.autostart.data.assign(journal_autostart_max_bytes, 'x');
    EXPECT_TRUE(journal_records_equal(parse_journal(serialize_journal(large)), large));
    large.autostart.data += 'x';
    EXPECT_EQ(error_of([&] { serialize_journal(large); }),
              "Agent transaction autostart snapshot is invalid.");

    // An earlier installer's journal names no owner of its entry.
    TransactionJournal earlier = record;
    earlier.autostart_owner.reset();
    // An unset owner drops the autostart_owner_uid line entirely rather than writing it empty; an
    // empty owner value is one of the malformed cases the parser rejects.
    EXPECT_EQ(serialize_journal(earlier), with_line(text, "autostart_owner_uid", ""));
    EXPECT_TRUE(journal_records_equal(parse_journal(serialize_journal(earlier)), earlier));
}

// Each case alters one line of a valid journal and expects the parser's specific message. The
// cases cover framing (terminator, CR, blank line), field syntax, the field set, and value checks
// for ids, phases, hex paths, identities, digests, and backup and autostart consistency.
TEST(TransactionJournalCodec, RefusesMalformedText) {
    const std::string text = serialize_journal(sample_record("/srv/brenmarlow/Agent"));
    const std::string prefix = "Agent transaction journal ";
    struct Case {
        std::string text;
        std::string error;
    };
    // Numeric bounds are probed one past the maximum: 4294967296 is 2^32 and 18446744073709551616
    // is 2^64. Leading zeros such as "02" and "01" are refused. backup_present=0 while the backup
    // identity and digest lines remain is an inconsistency, not a syntax error.
    const std::vector<Case> cases = {
        {"", prefix + "plaintext has an invalid size or terminator."},
        {text.substr(0, text.size() - 1), prefix + "plaintext has an invalid size or terminator."},
        {with_line(text, "phase", "phase=published\r"),
         prefix + "must use canonical LF line endings."},
        {text + "\n", prefix + "contains an invalid line."},
        {with_line(text, "phase", "phase"), prefix + "contains a malformed field."},
        {with_line(text, "phase", "=published"), prefix + "contains a malformed field."},
        {text + "phase=published\n", prefix + "contains an unknown or duplicate field."},
        {text + "colour=blue\n", prefix + "contains an unknown or duplicate field."},
        {with_line(text, "autostart_data", ""), prefix + "format is incomplete or unsupported."},
        {with_line(text, "format", "format=brenmarlow-agent-directory-publication-v2"),
         prefix + "format is incomplete or unsupported."},
        {with_line(text, "transaction_id", "transaction_id=" + std::string(32, 'A')),
         "Agent installation transaction id must be 128-bit lowercase hexadecimal text."},
        {with_line(text, "phase", "phase=Published"), prefix + "contains an unknown phase."},
        {with_line(text, "live_path", "live_path=" + hex_of("/srv/brenmarlow/Agent").substr(0, 3)),
         prefix + "contains invalid encoded path."},
        {with_line(text, "live_path", "live_path=2F"),
         prefix + "encoded path is not lowercase hex."},
        {with_line(text, "live_path", "live_path=" + hex_of(std::string("/srv/a\0b", 8))),
         prefix + "path contains a null byte."},
        {with_line(text, "live_path", "live_path=" + hex_of("/srv/x/../Agent")),
         prefix + "path is not canonical."},
        {with_line(text, "live_path", "live_path=" + hex_of("/srv/\xff")),
         "Could not decode Agent package file path."},
        {with_line(text, "parent_identity", "parent_identity=1,2"),
         prefix + "identity is incomplete."},
        {with_line(text, "parent_identity", "parent_identity=1,2,3,4"),
         prefix + "identity has extra fields."},
        {with_line(text, "parent_identity", "parent_identity=4294967296,2,3"),
         prefix + "identity volume is out of range."},
        {with_line(text, "parent_identity", "parent_identity=1,02,3"),
         prefix + "has an invalid identity file index."},
        {with_line(text, "parent_identity", "parent_identity=1,2,18446744073709551616"),
         prefix + "has an invalid identity creation time."},
        {with_line(text, "candidate_tree_sha256", "candidate_tree_sha256=" + std::string(64, 'A')),
         prefix + "candidate digest is invalid."},
        {with_line(text, "backup_tree_sha256", "backup_tree_sha256="),
         prefix + "backup digest is invalid."},
        {with_line(text, "backup_present", "backup_present=0"),
         prefix + "has inconsistent backup fields."},
        {with_line(text, "backup_present", "backup_present=yes"),
         prefix + "backup flag is invalid."},
        {with_line(text, "backup_identity", "backup_identity="),
         prefix + "identity is incomplete."},
        {with_line(text, "autostart_type", "autostart_type=01"),
         prefix + "has an invalid autostart registry type."},
        {with_line(text, "autostart_type", "autostart_type=4294967296"),
         prefix + "autostart type is out of range."},
        {with_line(text, "autostart_data", "autostart_data=" + std::string(2 * 65537, 'a')),
         prefix + "autostart snapshot is too large."},
        {with_line(text, "autostart_type", "autostart_type=0"),
         prefix + "existing autostart type is invalid."},
        {with_line(text, "autostart_exists", "autostart_exists=0"),
         prefix + "absent autostart snapshot is inconsistent."},
        {with_line(text, "autostart_exists", "autostart_exists=true"),
         prefix + "autostart flag is invalid."},
        {with_line(text, "autostart_owner_uid", "autostart_owner_uid="),
         prefix + "has an invalid autostart owner."},
        {with_line(text, "autostart_owner_uid", "autostart_owner_uid=4294967296"),
         prefix + "autostart owner is out of range."},
    };
    // Many cases share a message, so streaming c.error labels a failure only by its expected text;
    // each case parses on its own, so table order does not matter.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { parse_journal(c.text); }), c.error) << c.error;
    }
}

// environment is initialized from root.variables(), which works because root is declared, and
// therefore constructed, first.
class SealedJournalTest : public testing::Test {
  protected:
    test_support::ThrowawayRoot root;
    test_support::ScopedEnvironment environment{root.variables()};
};

// Sealed output starts with the 8-byte tag "BMAJNL01", and the machine key file exists under Keys
// after the first seal. Unsealing must refuse a different key, a flipped bit, a changed byte right
// after the tag, a truncated wrapper and a wrong tag, with the messages listed.
TEST_F(SealedJournalTest, SealsWithTheMachineKeyAndRefusesForeignOrDamagedFiles) {
    const std::string text = serialize_journal(sample_record("/srv/brenmarlow/Agent"));
    const std::string sealed = seal_journal(text);
    ASSERT_EQ(sealed.substr(0, 8), "BMAJNL01");
    EXPECT_EQ(unseal_journal(sealed), text);
    EXPECT_TRUE(fs::is_regular_file(root.program_data() / "Keys" / "protected-data.key"));

    // A key derived under another directory plays the part of another machine; a file sealed with
    // it must fail this machine's integrity check.
    const auto foreign_key = platform::machine_protected_data_key(root.root() / "elsewhere");
    const std::string foreign = seal_journal(text, foreign_key);
    std::string altered = sealed;
    // Flipping the low bit 20 bytes from the end changes sealed content rather than the header, so
    // the failure is integrity rather than framing.
    altered[sealed.size() - 20] ^= 1;
    std::string short_length = sealed;
    // Byte 8 is the first after the tag; lowering it by one makes the expected message the
    // wrapper-length error.
    short_length[8] = static_cast<char>(short_length[8] - 1);
    const std::string integrity =
        "Agent transaction journal protected data integrity validation failed.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {foreign, integrity},
        {altered, integrity},
        {short_length, "Agent transaction journal wrapper length is invalid."},
        {sealed.substr(0, 11), "Agent transaction journal wrapper is invalid."},
        {"BMAJNL02" + sealed.substr(8), "Agent transaction journal wrapper is invalid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { unseal_journal(c.first); }), c.second);
    }
    EXPECT_EQ(error_of([&] { seal_journal(""); }),
              "Agent transaction journal plaintext is too large.");
}

// check_journal_layout returns the derived paths only when the record's paths are those derived
// from the given live folder and its parent directory still has the recorded identity.
TEST_F(SealedJournalTest, LayoutBelongsToOneLiveFolderAndItsParent) {
    const fs::path live = root.program_data() / "Agent";
    fs::create_directories(root.program_data());
    TransactionJournal record = sample_record(live);
    // Replaces the sample's fixed parent identity with the real one of program_data, so only the
    // changes below cause failures.
    record.parent_identity = capture_directory_object_identity(root.program_data());
    EXPECT_EQ(check_journal_layout(record, live), derive_transaction_paths(live, id));

    EXPECT_EQ(error_of([&] { check_journal_layout(record, root.program_data() / "Other"); }),
              "Agent transaction journal paths escape the canonical transaction layout.");
    TransactionJournal moved = record;
    moved.paths.backup_path = root.program_data() / "elsewhere";
    EXPECT_EQ(error_of([&] { check_journal_layout(moved, live); }),
              "Agent transaction journal paths escape the canonical transaction layout.");

    // Renaming the parent away and creating a new one at the same path keeps the path but yields a
    // different directory object, which the identity comparison catches.
    fs::rename(root.program_data(), root.root() / "old");
    fs::create_directories(root.program_data());
    EXPECT_EQ(error_of([&] { check_journal_layout(record, live); }),
              "Agent transaction journal parent identity no longer matches.");
    // With the parent gone, the check reports the missing directory instead of an identity
    // mismatch.
    fs::remove(root.program_data());
    EXPECT_EQ(error_of([&] { check_journal_layout(record, live); }),
              "Agent installation directory is missing or invalid.");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
