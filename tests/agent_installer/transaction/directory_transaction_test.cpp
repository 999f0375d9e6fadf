/*
 * Tests the transaction that puts a staged candidate folder in place of the live Agent folder. It
 * covers a first installation and an upgrade run through to commit, a stale journal of another
 * transaction blocking publication until it is recovered, a rollback done through recovery, and
 * the check that a folder holds exactly the expected files. Each test starts from
 * TransactionFixture's throwaway data folder, with tree_a as the old folder and tree_b as the
 * candidate. It then calls begin(), publish_candidate_directory and either commit_transaction or
 * recover_transaction, in that order.
 */
#include "agent_installer/transaction/directory_transaction.h"

#include <gtest/gtest.h>

#include "tests/agent_installer/transaction/transaction_fixture.h"

namespace brenmarlow::agent_installer {
namespace {

using namespace test_fixture;

class DirectoryTransactionTest : public testing::Test, protected TransactionFixture {};

TEST_F(DirectoryTransactionTest, FirstInstallationAndUpgradeEndWithOnlyTheNewFolder) {
    // Both passes run the same steps. Removing live first means the first pass has no old folder,
    // while the second writes tree_a, so only backup_present and the backup's content depend on
    // `upgrade`.
    for (const bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "first installation");
        fs::remove_all(live);
        if (upgrade) write_tree(live, tree_a);
        write_tree(paths().candidate_path, tree_b);
        DirectoryTransaction transaction = begin();
        check_rollback_allowed(transaction);  // begun only: nothing to check
        publish_candidate_directory(transaction);
        EXPECT_EQ(load_journal(live)->record.phase, JournalPhase::published);
        // With no old folder there is nothing to back up, so read_tree of the backup path returns
        // nullopt.
        EXPECT_EQ(load_journal(live)->record.backup_present, upgrade);
        EXPECT_EQ(read_tree(paths().backup_path), upgrade ? std::optional(tree_a) : std::nullopt);
        // A published transaction cannot be published a second time.
        EXPECT_EQ(error_of([&] { publish_candidate_directory(transaction); }),
                  "Agent installation directory transaction was reused.");

        // After the commit no recovery path is kept and no cleanup note is given. Since siblings()
        // skips only Keys, the candidate, backup and journal must all be gone, leaving only
        // "Agent".
        const CommitResult result = commit_transaction(transaction);
        EXPECT_FALSE(result.retained_recovery_path);
        EXPECT_EQ(result.cleanup_note, "");
        EXPECT_TRUE(transaction.committed);
        EXPECT_EQ(read_tree(live), tree_b);
        EXPECT_EQ(siblings(), std::set<std::string>{"Agent"});
        EXPECT_EQ(error_of([&] { check_rollback_allowed(transaction); }),
                  "Refusing to roll back after the irreversible Agent commit point.");
    }
}

TEST_F(DirectoryTransactionTest, AStaleJournalBlocksPublicationUntilRecoveredAndARollbackRestores) {
    write_tree(live, tree_a);
    write_tree(paths().candidate_path, tree_b);
    DirectoryTransaction transaction = begin();
    // A stale journal of another transaction blocks publication until it is recovered.
    TransactionJournal stale;
    {
        // The second transaction gets paths built by hand beside live under an all-f id, so its
        // journal can never match the fixture's transaction.
        DirectoryTransaction other = begin_directory_transaction(
            live, live.string() + ".candidate.ffffffffffffffffffffffffffffffff",
            live.string() + ".backup.ffffffffffffffffffffffffffffffff",
            "ffffffffffffffffffffffffffffffff", {}, ::getuid());
        write_tree(other.paths.candidate_path, tree_b);
        stale.transaction_id = other.transaction_id;
        stale.paths = other.paths;
        stale.parent_identity = capture_directory_object_identity(root.program_data());
        stale.candidate_identity = capture_directory_object_identity(other.paths.candidate_path);
        stale.candidate_tree_sha256 =
            compute_tree_digest(capture_directory_tree_identity(other.paths.candidate_path));
        // The stale journal records the current live folder, holding tree_a, as its backup, with
        // that folder's identity and tree digest.
        stale.backup_present = true;
        stale.backup_identity = capture_directory_object_identity(live);
        stale.backup_tree_sha256 = compute_tree_digest(capture_directory_tree_identity(live));
        stale.autostart_owner = ::getuid();
        write_journal(stale);
    }
    EXPECT_EQ(error_of([&] { publish_candidate_directory(transaction); }),
              "Agent installation must recover the existing journal before publishing.");
    // Recovery is called with no transaction id. The checks that follow show live still holds
    // tree_a, the stale journal is gone and no stale backup is left.
    recover_transaction(live, std::nullopt, settings());
    EXPECT_EQ(read_tree(live), tree_a);
    ASSERT_FALSE(load_journal(live));
    EXPECT_FALSE(fs::exists(stale.paths.backup_path));

    // The orchestration's rollback of a published upgrade: the old folder comes back.
    publish_candidate_directory(transaction);
    check_rollback_allowed(transaction);
    recover_transaction(live, transaction.transaction_id, settings());
    EXPECT_EQ(read_tree(live), tree_a);
    EXPECT_EQ(siblings(), std::set<std::string>{"Agent"});
}

TEST_F(DirectoryTransactionTest, ExactTreeHoldsTheExpectedFilesAndNothingElse) {
    // Duplicate names and input order collapse, so {b, a, b} yields {a, b}.
    const std::set<std::string> expected = expected_file_names({{"b", {}}, {"a", {}}, {"b", {}}});
    ASSERT_EQ(expected, (std::set<std::string>{"a", "b"}));
    const fs::path staged = root.root() / "staged";
    struct Case {
        std::string name;
        Tree files;
        bool subfolder;
        std::string error;
    };
    const std::string not_exact =
        "Agent installation verification failed: directory tree is not exact.";
    // "no error" is what error_of yields when nothing throws. An extra or a missing file both fail
    // as not exact, but a subfolder beside the right files gets its own message.
    const std::vector<Case> cases = {
        {"exact", {{"a", "1"}, {"b", "2"}}, false, "no error"},
        {"extra file", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, false, not_exact},
        {"missing file", {{"a", "1"}}, false, not_exact},
        {"subfolder",
         {{"a", "1"}, {"b", "2"}},
         true,
         "Agent installation verification failed: unexpected directory entry."},
    };
    for (const Case& c : cases) {
        fs::remove_all(staged);
        fs::create_directories(staged);
        write_tree(staged, c.files);
        if (c.subfolder) fs::create_directory(staged / "sub");
        EXPECT_EQ(error_of([&] { verify_exact_tree(staged, expected); }), c.error) << c.name;
    }
    remove_tree_quietly(staged);
    EXPECT_FALSE(fs::exists(staged));
    // Removing a folder that does not exist must not throw.
    remove_tree_quietly(root.root() / "missing");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
