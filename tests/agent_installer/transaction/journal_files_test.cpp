/*
 * Tests the files that hold the transaction journal. It covers writing under a single name with
 * owner-only permissions, phases that only move forward, fields that may not change, and clearing.
 * It also covers a torn temporary being dropped in favour of the kept journal, refusal of files
 * that cannot form one journal, and pinned handles that refuse to act once the file under the name
 * is swapped or rewritten. Raw byte helpers let each test tamper with the files directly, and the
 * fixture builds records whose paths come from a throwaway data folder.
 */
#include "agent_installer/transaction/journal_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/agent_installer/installer_test_errors.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

using test_errors::error_of;

// Reads the whole file as binary. A file that cannot be opened yields an empty string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites in place, so the same file keeps its identity. The "rewritten" case
// relies on this, while "swapped" removes the file first to get a new one.
void put_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class JournalFilesTest : public testing::Test {
  protected:
    // The journal lives beside live in the data folder, so that folder must exist before anything
    // is written.
    void SetUp() override { fs::create_directories(root.program_data()); }

    // The candidate identity, digest and owner are fixed values, so two records built with the
    // same id and phase are equal. The parent identity is captured from the real data folder.
    TransactionJournal record(const std::string& id = "00112233445566778899aabbccddeeff",
                              JournalPhase phase = JournalPhase::prepared) const {
        TransactionJournal journal;
        journal.transaction_id = id;
        journal.phase = phase;
        journal.paths = derive_transaction_paths(live, id);
        journal.parent_identity = capture_directory_object_identity(root.program_data());
        journal.candidate_identity = {1, 2, 3};
        journal.candidate_tree_sha256 = std::string(64, 'c');
        journal.autostart_owner = 1000;
        return journal;
    }
    // Uses the default id, so these are the file names of the default record's transaction.
    TransactionPaths paths() const { return record().paths; }
    // Sorted so that comparisons do not depend on the order the directory lists entries.
    std::vector<std::string> journal_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.program_data())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("Agent.install-journal")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members initialise in declaration order: the environment and live both use root, so root
    // must come first.
    test_support::ThrowawayRoot root;
    test_support::ScopedEnvironment environment{root.variables()};
    fs::path live = root.program_data() / "Agent";
};

TEST_F(JournalFilesTest, PhasesMoveForwardOnlyAndClearLeavesNoFile) {
    EXPECT_FALSE(load_journal(live));
    TransactionJournal journal = record();
    write_journal(journal);
    journal.phase = JournalPhase::published;
    write_journal(journal);
    // Writing the same phase again is accepted, not refused.
    write_journal(journal);  // the same phase again
    const auto loaded = load_journal(live);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(journal_records_equal(loaded->record, journal));
    // Only the main journal name remains, with mode 0600.
    EXPECT_EQ(journal_names(), std::vector<std::string>{"Agent.install-journal.v1"});
    EXPECT_EQ(fs::status(paths().journal_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Captured so the refused writes below can be shown to leave the bytes unchanged.
    const std::string on_disk = file_bytes(paths().journal_path);
    TransactionJournal lower = journal;
    lower.phase = JournalPhase::backup_complete;
    TransactionJournal changed = journal;
    changed.candidate_tree_sha256 = std::string(64, 'd');
    // A different id at a higher phase is refused with the same message as a lower phase of the
    // same id.
    const TransactionJournal other =
        record("ffeeddccbbaa99887766554433221100", JournalPhase::published);
    EXPECT_EQ(error_of([&] { write_journal(lower); }),
              "Refusing to overwrite a different or newer Agent transaction journal.");
    EXPECT_EQ(error_of([&] { write_journal(changed); }),
              "Refusing to change immutable Agent transaction journal fields.");
    EXPECT_EQ(error_of([&] { write_journal(other); }),
              "Refusing to overwrite a different or newer Agent transaction journal.");
    // Clearing with a record whose phase differs from the stored one is refused as unrelated.
    EXPECT_EQ(error_of([&] { clear_journal(lower); }),
              "Refusing to clear an unrelated Agent transaction journal.");
    EXPECT_EQ(file_bytes(paths().journal_path), on_disk);
    EXPECT_EQ(journal_names(), std::vector<std::string>{"Agent.install-journal.v1"});

    // Clearing removes the journal file itself, not just its content.
    clear_journal(journal);
    EXPECT_TRUE(journal_names().empty());
    EXPECT_FALSE(load_journal(live));
}

TEST_F(JournalFilesTest, TornOrEmptyTemporaryIsRemovedAndTheJournalKept) {
    TransactionJournal journal = record();
    write_journal(journal);
    TransactionJournal next = journal;
    next.phase = JournalPhase::published;
    const std::string sealed = seal_journal(serialize_journal(next));
    // Three torn forms of the next phase's sealed bytes: the first five bytes, all but the last
    // byte, and nothing at all.
    for (const std::string& torn :
         {sealed.substr(0, 5), sealed.substr(0, sealed.size() - 1), std::string()}) {
        put_bytes(paths().journal_temp_path, torn);
        const auto loaded = load_journal(live);
        ASSERT_TRUE(loaded);
        // Loading ignores the torn temporary, returns the journal already written and deletes the
        // temporary.
        EXPECT_TRUE(journal_records_equal(loaded->record, journal));
        EXPECT_FALSE(fs::exists(paths().journal_temp_path));
    }
    // A torn temporary alone: no journal at all.
    clear_journal(journal);
    // With no journal present, a torn temporary alone loads as no journal and is removed too.
    put_bytes(paths().journal_temp_path, sealed.substr(0, 7));
    EXPECT_FALSE(load_journal(live));
    EXPECT_TRUE(journal_names().empty());
}

TEST_F(JournalFilesTest, RefusesWhatCannotBeOneJournal) {
    const TransactionJournal journal = record();
    write_journal(journal);
    const std::string kept = file_bytes(paths().journal_path);
    // A whole, validly sealed journal of another id at the temporary is refused as a different
    // transaction, not dropped as torn.
    const std::string stranger =
        seal_journal(serialize_journal(record("ffeeddccbbaa99887766554433221100")));
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"temporary of another transaction",
         [&] { put_bytes(paths().journal_temp_path, stranger); },
         "Agent transaction journal files name different transactions."},
        {"folder at the temporary", [&] { fs::create_directory(paths().journal_temp_path); },
         "Agent transaction journal paths must be non-reparse regular files."},
        {"link at the previous name",
         [&] { fs::create_symlink(paths().journal_path, paths().journal_previous_path); },
         "Agent installation paths must not contain reparse points or symlinks."},
        {"journal sealed under another key",
         [&] {
             // A key derived from another folder seals bytes that fail the integrity check under
             // the root's own key.
             const auto key = platform::machine_protected_data_key(root.root() / "other");
             put_bytes(paths().journal_path, seal_journal(serialize_journal(journal), key));
         },
         "Agent transaction journal protected data integrity validation failed."},
        {"empty journal", [&] { put_bytes(paths().journal_path, ""); },
         "Agent transaction journal has an invalid file size."},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(error_of([&] { load_journal(live); }), c.error) << c.name;
        // Each case is undone and the kept bytes restored, and a successful load proves the next
        // case starts clean.
        fs::remove_all(paths().journal_temp_path);
        fs::remove_all(paths().journal_previous_path);
        put_bytes(paths().journal_path, kept);
        ASSERT_TRUE(load_journal(live)) << c.name;
    }
}

TEST_F(JournalFilesTest, APinnedJournalSwappedOrRewrittenBehindItIsNeitherRenamedNorRemoved) {
    TransactionJournal journal = record();
    write_journal(journal);
    TransactionJournal other_phase = journal;
    other_phase.phase = JournalPhase::published;
    const std::string rewritten = seal_journal(serialize_journal(other_phase));
    const std::string refused =
        "Agent transaction journal File ID or transaction id changed before journal clear.";
    struct Case {
        std::string name;
        std::function<void()> behind_its_back;
    };
    const std::vector<Case> cases = {
        // Another file with the very same bytes under the name.
        {"swapped",
         [&] {
             // Same bytes but a new file under the name, so only the file's identity changes.
             const std::string bytes = file_bytes(paths().journal_path);
             fs::remove(paths().journal_path);
             put_bytes(paths().journal_path, bytes);
         }},
        // The same file given another record.
        {"rewritten", [&] { put_bytes(paths().journal_path, rewritten); }},
    };
    for (const Case& c : cases) {
        // The pin is taken before the change, so both the rename and the delete must detect it.
        PinnedJournal pinned = pin_journal(paths().journal_path);
        c.behind_its_back();
        const std::string on_disk = file_bytes(paths().journal_path);
        EXPECT_EQ(error_of([&] {
                      rename_pinned_journal(pinned, paths().journal_previous_path, "journal clear");
                  }),
                  refused)
            << c.name;
        EXPECT_EQ(error_of([&] { delete_pinned_journal(pinned, "journal clear"); }), refused)
            << c.name;
        // Neither refused call renamed or removed anything.
        EXPECT_EQ(journal_names(), std::vector<std::string>{"Agent.install-journal.v1"}) << c.name;
        EXPECT_EQ(file_bytes(paths().journal_path), on_disk) << c.name;
        // The journal is rewritten so the next case pins a fresh file.
        fs::remove(paths().journal_path);
        write_journal(journal);
    }
}

}  // namespace
}  // namespace brenmarlow::agent_installer
