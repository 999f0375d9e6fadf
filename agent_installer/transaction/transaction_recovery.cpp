/*
 * Recovers an interrupted directory transaction from its journal, one transition at a time.
 * recover_transaction reloads the journal and re-inspects the candidate, backup, recovery and live
 * trees before each step; inspect_transaction_trees verifies each tree found against the journal's
 * identities and digests. Before the commit point a step rolls back by removing new trees, putting
 * the backup back, restoring the autostart entry and clearing the journal. Past it a step rolls
 * forward by moving the backup to the recovery path, deleting it and clearing the journal. Each
 * step does one transition and returns, so an interruption leaves a state the next pass
 * recognises.
 */
#include "agent_installer/transaction/transaction_recovery.h"

#include <stdexcept>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/transaction/journal_files.h"

namespace brenmarlow::agent_installer {
namespace {

// Every refusal is a std::runtime_error, stopping recovery before any further change.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

const std::string tree_changed_text =
    "Agent transaction directory tree identity no longer matches the journal.";
const std::string object_changed_text =
    "Agent transaction directory object identity no longer matches the journal.";
const std::string fresh_inconsistent_text =
    "Fresh Agent transaction recovery state is inconsistent.";
const std::string recovery_tree_text =
    "Uncommitted Agent transaction unexpectedly has a recovery tree.";

// The tree at `path`, a directory whose root is `identity`.
DirectoryTreeIdentity owned_tree(const std::filesystem::path& path,
                                 const DirectoryObjectIdentity& identity) {
    const DirectoryTreeIdentity tree = capture_directory_tree_identity(path);
    if (!tree.root.is_directory) refuse("Agent transaction identity does not name a directory.");
    // A directory at the right path but a different object is refused, so a replaced tree is never
    // treated as the journal's.
    if (object_identity_of(tree.root) != identity) {
        refuse("Agent transaction directory identity was replaced after journal creation.");
    }
    return tree;
}

// Absence is not an error: returns whether something exists, refusing only when it exists and is
// not a directory.
bool is_directory_at(const std::filesystem::path& path, const std::string& wrong_type) {
    const PathInspection found = inspect_install_path(path);
    if (found.exists && !found.is_directory) refuse(wrong_type);
    return found.exists;
}

// Recaptures the tree pinned to the identity and compares its digest, so content changed since the
// journal was written stops recovery before anything moves.
void check_digest(const std::filesystem::path& path, const DirectoryObjectIdentity& identity,
                  const std::string& digest) {
    if (compute_tree_digest(capture_checked_tree_identity(path, identity)) != digest) {
        refuse(tree_changed_text);
    }
}

// Enumerates the tree, then compares only the root's object identity; no digest is taken.
void require_object(const std::filesystem::path& path, const DirectoryObjectIdentity& identity) {
    enumerate_tree_safely(path);
    if (capture_directory_object_identity(path) != identity) refuse(object_changed_text);
}

// Identity is checked before and after stopping the agents running from the live directory, so
// removal happens only if live is still the candidate object after the stop.
void remove_new_live(const TransactionJournal& journal, const RecoverySettings& settings) {
    const std::filesystem::path& live = journal.paths.live_path;
    require_object(live, journal.candidate_identity);
    stop_agents_in_directory(live, settings.stop_pacing);
    require_object(live, journal.candidate_identity);
    remove_pinned_transaction_tree(live, journal.candidate_identity);
}

// The candidate must still match its digest before it is deleted.
void remove_candidate(const TransactionJournal& journal) {
    check_digest(journal.paths.candidate_path, journal.candidate_identity,
                 journal.candidate_tree_sha256);
    remove_pinned_transaction_tree(journal.paths.candidate_path, journal.candidate_identity);
}

// The backup is verified and the live path must be free before the rename, which is pinned to the
// backup's identity.
void restore_backup(const TransactionJournal& journal) {
    check_digest(journal.paths.backup_path, *journal.backup_identity, journal.backup_tree_sha256);
    if (inspect_install_path(journal.paths.live_path).exists) {
        refuse("Agent installation transaction path unexpectedly exists.");
    }
    pinned_rename_directory(journal.paths.backup_path, journal.paths.live_path,
                            *journal.backup_identity);
}

// The entry goes back to the user whose it was, whoever runs this installer (this run's own
// startup user was looked up when the run began).
void restore_journal_autostart(const TransactionJournal& journal,
                               const RecoverySettings& settings) {
    // Reuses this run's own user when the uid matches, otherwise looks the uid up; no recorded
    // owner, or a uid find_user does not resolve, leaves owner empty.
    std::optional<StartupUser> owner;
    if (journal.autostart_owner) {
        owner = *journal.autostart_owner == settings.autostart_owner.uid
                    ? settings.autostart_owner
                    : settings.find_user(*journal.autostart_owner);
    }
    if (!owner) {
        log_installer_event(
            journal.autostart_owner
                ? "Dropped the previous Brenmarlow Agent startup command of uid=" +
                      std::to_string(*journal.autostart_owner) + ": that user no longer exists."
                : "Dropped the previous Brenmarlow Agent startup command: the interrupted "
                  "installation did not record its user.");
        return;
    }
    restore_run_value(*owner, journal.autostart);
}

// The autostart entry is restored only when the transaction was on the machine install root, and
// never when that setting is empty. The journal is cleared last, so an interruption before
// clearing repeats this final step.
void finish_rollback(const TransactionJournal& journal, const RecoverySettings& settings) {
    if (!settings.machine_install_root.empty() &&
        same_transaction_path(journal.paths.live_path, settings.machine_install_root)) {
        restore_journal_autostart(journal, settings);
    }
    clear_journal(journal);
}

// One transition before the commit point; true when it was the final one.
bool roll_back_step(const TransactionJournal& journal, const TransactionTreeState& state,
                    const RecoverySettings& settings) {
    // Fresh means no previous installation was moved aside, so rollback only deletes new trees.
    const bool fresh = !journal.backup_present;
    const LiveDirectoryState live = state.live_state;
    if (state.recovery_found) refuse(recovery_tree_text);
    if (fresh) {
        if (state.backup_found || live == LiveDirectoryState::previous)
            refuse(fresh_inconsistent_text);
        if (live == LiveDirectoryState::candidate && state.candidate_found) {
            refuse(fresh_inconsistent_text);
        }
        // Fresh order: remove the candidate from live, else remove the candidate directory, else
        // nothing is left and rollback finishes.
        if (live == LiveDirectoryState::candidate) {
            remove_new_live(journal, settings);
        } else if (state.candidate_found) {
            remove_candidate(journal);
        } else {
            finish_rollback(journal, settings);
            return true;
        }
        return false;
    }
    // A published journal with a backup: live is candidate with backup found, so pass one removes
    // live; pass two sees live absent with backup found and restores it; pass three sees live
    // previous and finishes.
    check_tree_state_rules(journal, state);
    if (live == LiveDirectoryState::candidate) {
        remove_new_live(journal, settings);
    } else if (state.candidate_found) {
        remove_candidate(journal);
    } else if (live == LiveDirectoryState::previous) {
        finish_rollback(journal, settings);
        return true;
    } else {
        restore_backup(journal);
    }
    return false;
}

// One transition past the commit point; true when it was the final one.
bool roll_forward_step(const TransactionJournal& journal, const TransactionTreeState& state) {
    if (state.live_state != LiveDirectoryState::candidate || state.candidate_found) {
        refuse("Committed Agent transaction does not have its published live tree.");
    }
    if (!journal.backup_present && (state.backup_found || state.recovery_found)) {
        refuse("Fresh committed Agent transaction has unexpected old trees.");
    }
    if (journal.backup_present && state.backup_found && state.recovery_found) {
        refuse("Committed Agent transaction has duplicate cleanup trees.");
    }
    const TransactionPaths& paths = journal.paths;
    if (state.backup_found) {
        // The rename target must be free so nothing is overwritten.
        if (inspect_install_path(paths.recovery_path).exists) {
            refuse("Agent installation transaction path unexpectedly exists.");
        }
        check_digest(paths.backup_path, *journal.backup_identity, journal.backup_tree_sha256);
        pinned_rename_directory(paths.backup_path, paths.recovery_path, *journal.backup_identity);
        return false;
    }
    if (state.recovery_found) {
        // Only the object identity is checked here, not the digest, before deletion.
        require_object(paths.recovery_path, *journal.backup_identity);
        remove_pinned_transaction_tree(paths.recovery_path, *journal.backup_identity);
        return false;
    }
    clear_journal(journal);
    return true;
}

}  // namespace

// The third member is left value-initialized.
RecoverySettings default_recovery_settings() { return {install_root(), startup_user(), {}}; }

// Layout is validated first. Each tree found must match its recorded identity; the candidate, the
// backup and a previous live tree must also match their digests, and any unexpected type, identity
// or digest refuses rather than being reported.
TransactionTreeState inspect_transaction_trees(const TransactionJournal& journal) {
    const TransactionPaths paths = check_journal_layout(journal, journal.paths.live_path);
    TransactionTreeState state;
    if (is_directory_at(paths.candidate_path,
                        "Agent transaction candidate path has an invalid type.")) {
        const DirectoryTreeIdentity tree =
            owned_tree(paths.candidate_path, journal.candidate_identity);
        if (compute_tree_digest(tree) != journal.candidate_tree_sha256) refuse(tree_changed_text);
        state.candidate_found = true;
    }
    const std::string backup_state = "Agent transaction backup path has an invalid state.";
    const PathInspection backup = inspect_install_path(paths.backup_path);
    if (backup.exists) {
        // A backup tree is refused for a fresh transaction or when it is not a directory.
        if (!journal.backup_present || !backup.is_directory) refuse(backup_state);
        const DirectoryTreeIdentity tree = owned_tree(paths.backup_path, *journal.backup_identity);
        if (compute_tree_digest(tree) != journal.backup_tree_sha256) refuse(tree_changed_text);
        state.backup_found = true;
    }
    const PathInspection recovery = inspect_install_path(paths.recovery_path);
    if (recovery.exists) {
        if (!journal.backup_present || !recovery.is_directory) {
            refuse("Agent transaction recovery path has an invalid state.");
        }
        // The recovery tree is checked by identity only; its digest is not compared.
        owned_tree(paths.recovery_path, *journal.backup_identity);
        state.recovery_found = true;
    }
    if (is_directory_at(paths.live_path, "Agent transaction live path has an invalid type.")) {
        const DirectoryTreeIdentity tree = capture_directory_tree_identity(paths.live_path);
        if (!tree.root.is_directory)
            refuse("Agent transaction identity does not name a directory.");
        const DirectoryObjectIdentity root = object_identity_of(tree.root);
        // A live candidate is recognised by identity alone, while a live previous tree must also
        // match the backup digest; absent live leaves live_state at its default.
        if (root == journal.candidate_identity) {
            state.live_state = LiveDirectoryState::candidate;
        } else if (journal.backup_present && root == *journal.backup_identity) {
            if (compute_tree_digest(tree) != journal.backup_tree_sha256) refuse(tree_changed_text);
            state.live_state = LiveDirectoryState::previous;
        } else {
            refuse("Agent transaction live directory has an unrecognized identity.");
        }
    }
    return state;
}

// Fresh: no backup, no previous live, and the candidate not both live and separate. With a backup:
// the old tree not both live and backed up, a published live needs the backup and no separate
// candidate, and an absent live needs the backup.
void check_tree_state_rules(const TransactionJournal& journal, const TransactionTreeState& state) {
    const LiveDirectoryState live = state.live_state;
    if (!journal.backup_present) {
        if (state.backup_found || live == LiveDirectoryState::previous ||
            (live == LiveDirectoryState::candidate && state.candidate_found)) {
            refuse(fresh_inconsistent_text);
        }
        return;
    }
    if (live == LiveDirectoryState::previous && state.backup_found) {
        refuse("Agent rollback has duplicate old directory identities.");
    }
    if (live == LiveDirectoryState::candidate && (!state.backup_found || state.candidate_found)) {
        refuse("Published Agent rollback state is inconsistent.");
    }
    if (live == LiveDirectoryState::absent && !state.backup_found) {
        refuse("Agent rollback cannot find the old directory or its backup.");
    }
}

// Applies the load, inspection and rules recovery would use but changes nothing, refusing a
// past-commit journal since it can only roll forward.
void rollback_preflight(const std::filesystem::path& live_path,
                        const std::optional<std::string>& expected_id) {
    const auto loaded = load_journal(live_path);
    if (!loaded) refuse("Agent transaction journal is missing during recovery preflight.");
    if (expected_id && loaded->record.transaction_id != *expected_id) {
        refuse("Agent transaction journal id changed during publication.");
    }
    const TransactionTreeState state = inspect_transaction_trees(loaded->record);
    if (is_past_commit_point(loaded->record.phase)) {
        refuse("Refusing to roll back a durably committed Agent transaction.");
    }
    if (state.recovery_found) refuse(recovery_tree_text);
    check_tree_state_rules(loaded->record, state);
}

void stop_agents_in_directory(const std::filesystem::path& directory,
                              const AgentStopPacing& pacing) {
    AgentStopReport report;
    // Passes the directory's install.log, and the stop report is discarded.
    stop_existing_agent_processes(directory, directory / "install.log", report, false, pacing);
}

// A missing journal is a no-op unless an id was expected. The id is rechecked on every pass
// because the journal is reloaded each time, and recovery_max_transitions bounds the loop so a
// state that never reaches a final step refuses instead of looping.
void recover_transaction(const std::filesystem::path& live_path,
                         const std::optional<std::string>& expected_id,
                         const RecoverySettings& settings) {
    const auto first = load_journal(live_path);
    if (!first) {
        if (expected_id)
            refuse("Agent transaction journal is missing for the expected recovery transaction.");
        return;
    }
    if (expected_id && first->record.transaction_id != *expected_id) {
        refuse("Agent transaction recovery found a different transaction id.");
    }
    for (int transition = 0; transition < recovery_max_transitions; ++transition) {
        const auto loaded = load_journal(live_path);
        if (!loaded) {
            if (expected_id)
                refuse("Agent transaction journal disappeared while recovery was running.");
            return;
        }
        if (expected_id && loaded->record.transaction_id != *expected_id) {
            refuse("Agent transaction id changed while recovery was running.");
        }
        const TransactionJournal& journal = loaded->record;
        // The layout is rechecked against the caller's live path, not only the path stored in the
        // journal.
        check_journal_layout(journal, live_path);
        const TransactionTreeState state = inspect_transaction_trees(journal);
        const bool final = is_past_commit_point(journal.phase)
                               ? roll_forward_step(journal, state)
                               : roll_back_step(journal, state, settings);
        if (final) return;
    }
    refuse("Agent transaction recovery exceeded its bounded state transitions.");
}

}  // namespace brenmarlow::agent_installer
