/*
 * Drives recover_transaction and rollback_preflight against interrupted publications that arrange
 * builds on disk. arrange stages an old tree A and a new tree B, writes a journal at a chosen
 * phase, and moves the folders to where a run stopping there would leave them. The tests then
 * check which tree ends up live and that no other transaction entry remains beside it. They also
 * check where the autostart entry is restored, and that states the journal cannot explain raise an
 * error without moving anything. Looping tests clear program_data between cases.
 */
#include "agent_installer/transaction/transaction_recovery.h"

#include <gtest/gtest.h>

#include "tests/agent_installer/transaction/transaction_fixture.h"

namespace brenmarlow::agent_installer {
namespace {

using namespace test_fixture;

// Where each folder of the transaction sits when recovery starts.
enum class Place { none, live, candidate, backup, recovery };

class TransactionRecoveryTest : public testing::Test, protected TransactionFixture {
  protected:
    // Maps a Place to the transaction path it names; Place::none gives an empty path, so arrange
    // never renames to it and deletes the old tree instead.
    fs::path path_of(Place place) const {
        switch (place) {
            case Place::live:
                return paths().live_path;
            case Place::candidate:
                return paths().candidate_path;
            case Place::backup:
                return paths().backup_path;
            case Place::recovery:
                return paths().recovery_path;
            case Place::none:
                break;
        }
        return {};
    }

    // Stages A at the live path (unless fresh) and B as the candidate, writes the journal as
    // publication would at `phase`, then moves A and B where a run stopped there left them.
    TransactionJournal arrange(bool fresh, JournalPhase phase, Place old_at, Place new_at,
                               const RunValueSnapshot& autostart = {},
                               std::optional<uid_t> autostart_owner = ::getuid()) {
        // Fresh runs have no old tree, so backup_present stays false and the backup identity and
        // digest stay unset, as for a first installation.
        if (!fresh) write_tree(live, tree_a);
        write_tree(paths().candidate_path, tree_b);
        TransactionJournal journal;
        journal.transaction_id = id;
        journal.phase = phase;
        journal.paths = paths();
        // The parent identity comes from the real program_data directory; recovery compares it
        // before trusting the recorded paths.
        journal.parent_identity = capture_directory_object_identity(root.program_data());
        // Identities and digests are taken while A is still live and B is still at the candidate
        // path, before any move.
        const DirectoryTreeIdentity candidate =
            capture_directory_tree_identity(paths().candidate_path);
        journal.candidate_identity = object_identity_of(candidate.root);
        journal.candidate_tree_sha256 = compute_tree_digest(candidate);
        if (!fresh) {
            const DirectoryTreeIdentity old_tree = capture_directory_tree_identity(live);
            journal.backup_present = true;
            journal.backup_identity = object_identity_of(old_tree.root);
            journal.backup_tree_sha256 = compute_tree_digest(old_tree);
        }
        journal.autostart = autostart;
        journal.autostart_owner = autostart_owner;
        // The journal is written before the folders move, so in every arranged state the journal
        // describes trees that were later renamed, not replaced.
        write_journal(journal);
        if (!fresh) {
            // Place::none for the old tree models a cleanup that already deleted the backup or
            // recovery folder.
            if (old_at == Place::none) {
                fs::remove_all(live);
            } else if (old_at != Place::live) {
                fs::rename(live, path_of(old_at));
            }
        }
        // The old tree moves first, so the live path is free when B is renamed onto it.
        if (new_at != Place::candidate) fs::rename(paths().candidate_path, path_of(new_at));
        return journal;
    }
};

// Phases before commit_requested roll back: A returns to live, or nothing remains for a first
// installation. From commit_requested on, recovery rolls forward and keeps B.
TEST_F(TransactionRecoveryTest, EveryStateOfAnInterruptedRunEndsWithOneFolderAndNoJournal) {
    using P = JournalPhase;
    struct Case {
        std::string name;
        bool fresh;
        JournalPhase phase;
        Place old_at;
        Place new_at;
        std::optional<Tree> live_after;
    };
    const std::vector<Case> cases = {
        {"prepared, first installation", true, P::prepared, Place::none, Place::candidate,
         std::nullopt},
        {"prepared, upgrade", false, P::prepared, Place::live, Place::candidate, tree_a},
        {"between the renames", false, P::backup_complete, Place::backup, Place::candidate, tree_a},
        {"published upgrade", false, P::published, Place::backup, Place::live, tree_a},
        {"published first installation", true, P::published, Place::none, Place::live,
         std::nullopt},
        {"commit requested, backup present", false, P::commit_requested, Place::backup, Place::live,
         tree_b},
        {"committed, backup present", false, P::committed, Place::backup, Place::live, tree_b},
        {"committed, recovery left", false, P::committed, Place::recovery, Place::live, tree_b},
        {"committed, cleaned", false, P::committed, Place::none, Place::live, tree_b},
        {"committed first installation", true, P::committed, Place::none, Place::live, tree_b},
    };
    // Recovery runs with no expected id, so it accepts whatever journal it finds; removing live
    // afterwards leaves program_data empty for the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrange(c.fresh, c.phase, c.old_at, c.new_at);
        recover_transaction(live, std::nullopt, settings());
        EXPECT_EQ(read_tree(live), c.live_after);
        // Comparing all siblings proves no journal, candidate, backup or recovery entry remains
        // beside live, not just that the tree is right.
        EXPECT_EQ(siblings(),
                  c.live_after ? std::set<std::string>{"Agent"} : std::set<std::string>{});
        fs::remove_all(live);
    }
}

// Rolling back a published first installation brings back the autostart entry the journal
// snapshotted, because settings() names live as the machine install root.
TEST_F(TransactionRecoveryTest, RollbackOfTheInstallRootPutsTheAutostartEntryBack) {
    const RunValueSnapshot before{true, run_value_file_type, "[Desktop Entry]\nExec=old\n"};
    arrange(true, JournalPhase::published, Place::none, Place::live, before);
    restore_run_value(settings().autostart_owner, {});  // the installation removed it
    // Passing the journal's own id as the expected id lets recovery proceed; a different id is
    // refused in PreflightAndExpectedIds.
    recover_transaction(live, std::string(id), settings());
    EXPECT_EQ(snapshot_run_value(settings().autostart_owner), before);

    // Elsewhere than the install root the entry is not touched.
    restore_run_value(settings().autostart_owner, {});
    arrange(true, JournalPhase::published, Place::none, Place::live, before);
    // Only machine_install_root changes, so the untouched entry follows from live no longer being
    // the install root.
    RecoverySettings other = settings();
    other.machine_install_root = root.root() / "another" / "Agent";
    recover_transaction(live, std::nullopt, other);
    EXPECT_FALSE(snapshot_run_value(settings().autostart_owner).exists);
}

TEST_F(TransactionRecoveryTest, TheAutostartEntryGoesBackOnlyToTheUserWhoseItWas) {
    // Acting as the other user needs root: a's home must be chowned to a's uid and gid.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // User A's install was interrupted; B, this run's startup user, installs next.
    const StartupUser a{65534, 65534, root.root() / "home-a"};
    fs::create_directories(a.home);
    ASSERT_EQ(::chown(a.home.c_str(), a.uid, a.gid), 0);
    const StartupUser& b = settings().autostart_owner;
    const RunValueSnapshot entry{true, run_value_file_type, "[Desktop Entry]\nExec=a's own\n"};
    // Reads the whole log at call time, so the calls after the loop see lines from every
    // iteration.
    const auto journal_log = [this] {
        std::ifstream in(root.program_data() / "AgentInstaller.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    RecoverySettings found = settings();
    // find_user resolves only a's uid; any other uid counts as an account that no longer exists.
    found.find_user = [&a](uid_t uid) -> std::optional<StartupUser> {
        if (uid == a.uid) return a;
        return std::nullopt;
    };
    // The journal names a as the owner, so recovery writes the entry for a and not for b, the
    // startup user in settings().
    arrange(true, JournalPhase::published, Place::none, Place::live, entry, a.uid);
    recover_transaction(live, std::nullopt, found);
    EXPECT_EQ(snapshot_run_value(a), entry);
    EXPECT_FALSE(snapshot_run_value(b).exists);

    // A's account is gone by the time of recovery, or an earlier installer named no user: the
    // entry goes nowhere, and the log says so.
    for (const std::optional<uid_t> owner : {std::optional<uid_t>(a.uid), std::optional<uid_t>()}) {
        SCOPED_TRACE(owner ? "gone" : "unnamed");
        restore_run_value(a, {});
        arrange(true, JournalPhase::published, Place::none, Place::live, entry, owner);
        RecoverySettings gone = settings();
        gone.find_user = [](uid_t) { return std::nullopt; };
        recover_transaction(live, std::nullopt, gone);
        EXPECT_FALSE(snapshot_run_value(a).exists);
        EXPECT_FALSE(snapshot_run_value(b).exists);
        // Only the log remains: the rolled-back first installation leaves no Agent folder and no
        // transaction entries.
        EXPECT_EQ(siblings(), std::set<std::string>{"AgentInstaller.log"});
    }
    EXPECT_NE(journal_log().find("Dropped the previous Brenmarlow Agent startup command of "
                                 "uid=65534: that user no longer exists."),
              std::string::npos)
        << journal_log();
    EXPECT_NE(journal_log().find("Dropped the previous Brenmarlow Agent startup command: the "
                                 "interrupted installation did not record its user."),
              std::string::npos)
        << journal_log();
}

// Each case disturbs an arranged upgrade in a way the journal cannot explain. Recovery must throw
// the given message, and the siblings and the live tree must be exactly as before, showing it
// stopped before moving any folder.
TEST_F(TransactionRecoveryTest, UnrecognisedStatesStopBeforeAnythingMoves) {
    struct Case {
        std::string name;
        JournalPhase phase;
        Place old_at;
        Place new_at;
        std::function<void()> tamper;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"file added to the backup", JournalPhase::published, Place::backup, Place::live,
         [&] { std::ofstream(paths().backup_path / "added") << "x"; },
         "Agent transaction directory tree identity no longer matches the journal."},
        {"unrelated live folder", JournalPhase::backup_complete, Place::backup, Place::candidate,
         [&] { fs::create_directory(live); },
         "Agent transaction live directory has an unrecognized identity."},
        {"recovery tree before the commit", JournalPhase::published, Place::recovery, Place::live,
         [] {}, "Uncommitted Agent transaction unexpectedly has a recovery tree."},
        {"old folder twice", JournalPhase::backup_complete, Place::backup, Place::candidate,
         [&] {
             // A goes back to live and an empty directory takes the backup name, so the expected
             // names exist but the backup is a new directory object whose identity differs from
             // the journal's.
             fs::rename(paths().backup_path, live);
             fs::create_directory(paths().backup_path);
         },
         "Agent transaction directory identity was replaced after journal creation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrange(false, c.phase, c.old_at, c.new_at);
        c.tamper();
        const std::set<std::string> before = siblings();
        const auto live_before = read_tree(live);
        EXPECT_EQ(error_of([&] { recover_transaction(live, std::nullopt, settings()); }), c.error);
        EXPECT_EQ(siblings(), before);
        EXPECT_EQ(read_tree(live), live_before);
        // Clears every entry in program_data, journal included, so the next case's arrange starts
        // from an empty parent.
        for (const auto& name : siblings()) fs::remove_all(root.program_data() / name);
    }
}

// A journal is refused when copied beside another live folder, whose layout differs from the paths
// it records, and when resealed with another machine's key; neither refusal moves a folder, so B
// stays live.
TEST_F(TransactionRecoveryTest, AJournalOfAnotherFolderOrKeyIsRefused) {
    arrange(false, JournalPhase::published, Place::backup, Place::live);
    const std::string journal_bytes = [&] {
        std::ifstream in(paths().journal_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const std::set<std::string> before = siblings();
    // The journal of this folder swapped in beside another live folder.
    const fs::path other = root.program_data() / "Other";
    // journal_file_paths(...).first is the journal path for a live folder; the byte-for-byte copy
    // keeps the valid seal, so only the layout check can reject it.
    std::ofstream(journal_file_paths(other).first, std::ios::binary) << journal_bytes;
    EXPECT_EQ(error_of([&] { recover_transaction(other, std::nullopt, settings()); }),
              "Agent transaction journal paths escape the canonical transaction layout.");
    fs::remove(journal_file_paths(other).first);

    // The same record sealed under a key made for another directory, so only the integrity check
    // can fail.
    const auto key = platform::machine_protected_data_key(root.root() / "other-machine");
    const TransactionJournal record = read_journal_file(paths().journal_path).record;
    std::ofstream(paths().journal_path, std::ios::binary | std::ios::trunc)
        << seal_journal(serialize_journal(record), key);
    EXPECT_EQ(error_of([&] { recover_transaction(live, std::nullopt, settings()); }),
              "Agent transaction journal protected data integrity validation failed.");
    EXPECT_EQ(siblings(), before);
    EXPECT_EQ(read_tree(live), tree_b);
}

// In the commit_requested state rollback is forbidden and the expected id must match; in preflight
// a wrong id is reported instead of the commit refusal. Once recovery succeeds the journal is
// gone, and both recovery with an expected id and preflight report it missing.
TEST_F(TransactionRecoveryTest, PreflightAndExpectedIds) {
    arrange(false, JournalPhase::commit_requested, Place::backup, Place::live);
    EXPECT_EQ(error_of([&] { rollback_preflight(live, std::nullopt); }),
              "Refusing to roll back a durably committed Agent transaction.");
    EXPECT_EQ(error_of([&] { rollback_preflight(live, std::string(32, 'f')); }),
              "Agent transaction journal id changed during publication.");
    EXPECT_EQ(error_of([&] { recover_transaction(live, std::string(32, 'f'), settings()); }),
              "Agent transaction recovery found a different transaction id.");
    // With the matching id, recovery rolls forward to B and removes the journal.
    recover_transaction(live, std::string(id), settings());
    EXPECT_EQ(error_of([&] { recover_transaction(live, std::string(id), settings()); }),
              "Agent transaction journal is missing for the expected recovery transaction.");
    EXPECT_EQ(error_of([&] { rollback_preflight(live, std::nullopt); }),
              "Agent transaction journal is missing during recovery preflight.");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
