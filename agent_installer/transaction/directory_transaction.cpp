/*
 * Moves a new Agent installation folder into place as a journaled transaction that recovery can
 * resume. begin_directory_transaction fixes the paths from the transaction id.
 * publish_candidate_directory writes a prepared journal, moves any old live folder to the backup
 * path and renames the candidate to live. commit_transaction records the commit point and then
 * retires the backup through the recovery path. Each rename is preceded and followed by checks
 * that the folder is still the object and digest the journal recorded. The DirectoryTransaction
 * flags record in memory what has happened, and they gate which calls are allowed.
 */
#include "agent_installer/transaction/directory_transaction.h"

#include <fcntl.h>
#include <sys/file.h>

#include <stdexcept>

#include "agent_installer/filesystem/kill_point.h"
#include "agent_installer/transaction/journal_files.h"
#include "agent_installer/transaction/transaction_recovery.h"
#include "platform/files_at.h"

namespace brenmarlow::agent_installer {
namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

const std::string path_exists_text = "Agent installation transaction path unexpectedly exists.";
const std::string tree_changed_text =
    "Agent transaction directory tree identity no longer matches the journal.";
const std::string object_changed_text =
    "Agent transaction directory object identity no longer matches the journal.";

// Refuses when anything, of any type, exists at path.
void require_absent(const std::filesystem::path& path) {
    if (inspect_install_path(path).exists) refuse(path_exists_text);
}

// The tree at `path` is still the object `identity` with the digest `digest`.
void check_tree(const std::filesystem::path& path, const DirectoryObjectIdentity& identity,
                const std::string& digest) {
    // A fresh digest that differs from the recorded one refuses with the tree-changed text.
    if (compute_tree_digest(capture_checked_tree_identity(path, identity)) != digest) {
        refuse(tree_changed_text);
    }
}

DirectoryTreeIdentity directory_tree(const std::filesystem::path& path) {
    DirectoryTreeIdentity tree = capture_directory_tree_identity(path);
    // A file or other non-directory at the path is refused.
    if (!tree.root.is_directory) refuse("Agent transaction identity does not name a directory.");
    return tree;
}

// The backup checks of publication: still the old folder, with its digest.
void check_backup(const TransactionJournal& journal) {
    const DirectoryTreeIdentity tree = directory_tree(journal.paths.backup_path);
    if (object_identity_of(tree.root) != journal.backup_identity) {
        refuse("Agent transaction directory identity was replaced after journal creation.");
    }
    if (compute_tree_digest(tree) != journal.backup_tree_sha256) refuse(tree_changed_text);
}

void write_phase(DirectoryTransaction& transaction, JournalPhase phase) {
    // The journal is written with the new phase before the in-memory copy is replaced, so a failed
    // write leaves transaction.journal at the old phase.
    TransactionJournal next = *transaction.journal;
    next.phase = phase;
    write_journal(next);
    transaction.journal = next;
    BRENMARLOW_KILL_POINT("phase-written");
}

}  // namespace

// owned says whether this guard holds the flock; only an owned lock is explicitly unlocked.
InstallerMutexGuard::InstallerMutexGuard(platform::UniqueFd lock, bool owned)
    : lock_(std::move(lock)), owned_(owned) {}

InstallerMutexGuard& InstallerMutexGuard::operator=(InstallerMutexGuard&& other) noexcept {
    if (this != &other) {
        // Releases this guard's own lock first, then takes over the other's and leaves the other
        // unowned, so its destructor does no unlock.
        release();
        lock_ = std::move(other.lock_);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

InstallerMutexGuard::~InstallerMutexGuard() { release(); }

// The descriptor is always reset and the guard ends unowned, so a second call only resets an empty
// descriptor.
void InstallerMutexGuard::release() noexcept {
    if (owned_ && lock_) ::flock(lock_.get(), LOCK_UN);
    owned_ = false;
    lock_.reset();
}

DirectoryTransaction begin_directory_transaction(const std::filesystem::path& live_path,
                                                 const std::filesystem::path& candidate_path,
                                                 const std::filesystem::path& backup_path,
                                                 const std::string& transaction_id,
                                                 const RunValueSnapshot& autostart,
                                                 uid_t autostart_owner) {
    DirectoryTransaction transaction;
    transaction.paths = derive_transaction_paths(live_path, transaction_id);
    // The caller's candidate and backup paths must equal the ones derived from live_path and the
    // id, so a mismatch is refused before any change on disk.
    if (!same_transaction_path(candidate_path, transaction.paths.candidate_path) ||
        !same_transaction_path(backup_path, transaction.paths.backup_path)) {
        refuse("Agent installation transaction paths do not match their transaction id.");
    }
    transaction.transaction_id = transaction_id;
    transaction.autostart = autostart;
    transaction.autostart_owner = autostart_owner;
    return transaction;
}

// Re-derives the paths to detect altered stored paths, and requires the live folder's parent to be
// a directory; it runs before each move.
void check_transaction_layout(const DirectoryTransaction& transaction) {
    if (derive_transaction_paths(transaction.paths.live_path, transaction.transaction_id) !=
        transaction.paths) {
        refuse("Agent installation transaction layout changed unexpectedly.");
    }
    const PathInspection parent = inspect_install_path(transaction.paths.live_path.parent_path());
    if (!parent.exists || !parent.is_directory) {
        refuse("Agent installation directory is missing or invalid.");
    }
}

void publish_candidate_directory(DirectoryTransaction& transaction) {
    // Publication runs only once per transaction, so any flag already set means the transaction
    // was used before.
    if (transaction.backup_moved || transaction.published || transaction.committed ||
        transaction.recovery_retained) {
        refuse("Agent installation directory transaction was reused.");
    }
    check_transaction_layout(transaction);
    const TransactionPaths& paths = transaction.paths;
    // An existing journal at the live path belongs to an earlier unfinished transaction, which
    // must be recovered first.
    if (load_journal(paths.live_path)) {
        refuse("Agent installation must recover the existing journal before publishing.");
    }
    enumerate_tree_safely(paths.candidate_path);
    const DirectoryTreeIdentity candidate = directory_tree(paths.candidate_path);
    // Neither backup nor recovery may exist, so the renames below never land on an existing path.
    require_absent(paths.backup_path);
    require_absent(paths.recovery_path);

    TransactionJournal record;
    record.transaction_id = transaction.transaction_id;
    record.phase = JournalPhase::prepared;
    record.paths = paths;
    // The prepared journal records the parent, the candidate's identity and digest, and the
    // autostart settings before anything is moved.
    record.parent_identity = capture_directory_object_identity(paths.live_path.parent_path());
    record.candidate_identity = object_identity_of(candidate.root);
    record.candidate_tree_sha256 = compute_tree_digest(candidate);
    record.autostart = transaction.autostart;
    record.autostart_owner = transaction.autostart_owner;
    const PathInspection live = inspect_install_path(paths.live_path);
    // With no live folder, as on a fresh install, the journal has no backup and the backup move is
    // skipped.
    if (live.exists) {
        if (!live.is_directory) refuse("Existing Agent installation path is not a directory.");
        const DirectoryTreeIdentity old_tree = directory_tree(paths.live_path);
        record.backup_present = true;
        record.backup_identity = object_identity_of(old_tree.root);
        record.backup_tree_sha256 = compute_tree_digest(old_tree);
    }
    // The journal reaches disk before the first rename, so a crash after any move finds a record
    // of the transaction.
    write_journal(record);
    transaction.journal = record;
    BRENMARLOW_KILL_POINT("phase-written");

    if (record.backup_present) {
        check_transaction_layout(transaction);
        // The live folder is checked right before and after its move, and the phase becomes
        // backup_complete only after the moved copy checks out.
        check_tree(paths.candidate_path, record.candidate_identity, record.candidate_tree_sha256);
        check_tree(paths.live_path, *record.backup_identity, record.backup_tree_sha256);
        pinned_rename_directory(paths.live_path, paths.backup_path, *record.backup_identity);
        transaction.backup_moved = true;
        BRENMARLOW_KILL_POINT("live-to-backup");
        check_tree(paths.backup_path, *record.backup_identity, record.backup_tree_sha256);
        write_phase(transaction, JournalPhase::backup_complete);
    }
    check_transaction_layout(transaction);
    // Before publishing, the candidate must be unchanged and both the live and recovery paths
    // empty.
    check_tree(paths.candidate_path, record.candidate_identity, record.candidate_tree_sha256);
    require_absent(paths.live_path);
    require_absent(paths.recovery_path);
    if (transaction.backup_moved) check_backup(*transaction.journal);
    pinned_rename_directory(paths.candidate_path, paths.live_path, record.candidate_identity);
    transaction.published = true;
    BRENMARLOW_KILL_POINT("candidate-to-live");
    // After the rename the candidate path must be gone and live must be the candidate's object.
    require_absent(paths.candidate_path);
    enumerate_tree_safely(paths.live_path);
    if (capture_directory_object_identity(paths.live_path) != record.candidate_identity) {
        refuse(object_changed_text);
    }
    if (transaction.backup_moved) check_backup(*transaction.journal);
    // published is written last, after every check; commit_transaction requires this phase on
    // disk.
    write_phase(transaction, JournalPhase::published);
}

void check_rollback_allowed(const DirectoryTransaction& transaction) {
    // Rollback is refused once committed. When there is no journal on disk or in memory and no
    // move has happened, the preflight is skipped.
    if (transaction.committed)
        refuse("Refusing to roll back after the irreversible Agent commit point.");
    check_transaction_layout(transaction);
    if (!load_journal(transaction.paths.live_path) && !transaction.journal &&
        !transaction.published && !transaction.backup_moved && !transaction.recovery_retained) {
        return;  // nothing was started
    }
    rollback_preflight(transaction.paths.live_path, transaction.transaction_id);
}

CommitResult commit_transaction(DirectoryTransaction& transaction) {
    // Commits only a published, uncommitted transaction that holds a journal in memory.
    if (!transaction.published || transaction.committed || !transaction.journal) {
        refuse("Agent installation directory transaction cannot be committed.");
    }
    check_transaction_layout(transaction);
    const TransactionPaths& paths = transaction.paths;
    const auto on_disk = load_journal(paths.live_path);
    // The journal on disk, not just the copy in memory, must belong to this id and still be at
    // published.
    if (!on_disk || on_disk->record.transaction_id != transaction.transaction_id ||
        on_disk->record.phase != JournalPhase::published) {
        refuse("Agent commit journal is missing or is not in the published phase.");
    }
    const TransactionJournal& journal = on_disk->record;
    const TransactionTreeState state = inspect_transaction_trees(journal);
    if (state.recovery_found)
        refuse("Uncommitted Agent transaction unexpectedly has a recovery tree.");
    // A fresh install must show only the candidate as live, with no backup, no previous live
    // folder and no leftover candidate; with a backup, check_tree_state_rules judges the state.
    if (!journal.backup_present) {
        if (state.backup_found || state.live_state == LiveDirectoryState::previous) {
            refuse("Fresh Agent transaction recovery state is inconsistent.");
        }
        if (state.live_state == LiveDirectoryState::absent) {
            refuse("Agent commit does not own the published live directory.");
        }
        if (state.candidate_found)
            refuse("Fresh Agent transaction recovery state is inconsistent.");
    } else {
        check_tree_state_rules(journal, state);
    }
    // In both cases live must be the candidate and the candidate path empty.
    if (state.live_state != LiveDirectoryState::candidate || state.candidate_found) {
        refuse("Agent commit does not own the published live directory.");
    }
    enumerate_tree_safely(paths.live_path);
    if (capture_directory_object_identity(paths.live_path) != journal.candidate_identity) {
        refuse(object_changed_text);
    }
    require_absent(paths.candidate_path);
    require_absent(paths.recovery_path);

    try {
        write_phase(transaction, JournalPhase::commit_requested);
    } catch (...) {
        // The write may have reached the disk before it failed: then the commit point is crossed.
        try {
            // Errors from this re-read are swallowed, so the write's own error is the one
            // rethrown. Only a phase past the commit point for this id marks the transaction
            // committed, after which check_rollback_allowed refuses.
            const auto reached = load_journal(paths.live_path);
            if (reached && reached->record.transaction_id == transaction.transaction_id &&
                is_past_commit_point(reached->record.phase)) {
                transaction.committed = true;
                transaction.journal = reached->record;
            }
        } catch (...) {
        }
        throw;
    }
    // From here on the commit is final, and later failures are reported rather than rolled back.
    transaction.committed = true;
    CommitResult result;
    // Without a moved backup there is nothing to retire, so the journal goes straight to committed
    // and is cleared.
    if (!transaction.backup_moved) {
        write_phase(transaction, JournalPhase::committed);
        clear_journal(*transaction.journal);
        transaction.journal.reset();
        return result;
    }
    if (!transaction.journal->backup_present)
        refuse("Agent commit is missing the backup directory identity.");
    const DirectoryObjectIdentity backup = *transaction.journal->backup_identity;
    check_tree(paths.backup_path, backup, transaction.journal->backup_tree_sha256);
    // The backup reaches the recovery path before committed is written, and the flags move from
    // backup_moved to recovery_retained to match.
    pinned_rename_directory(paths.backup_path, paths.recovery_path, backup);
    BRENMARLOW_KILL_POINT("backup-to-recovery");
    transaction.backup_moved = false;
    transaction.recovery_retained = true;
    // The recovery path stays in the result until the tree is actually gone.
    result.retained_recovery_path = paths.recovery_path;
    enumerate_tree_safely(paths.recovery_path);
    if (capture_directory_object_identity(paths.recovery_path) != backup) {
        refuse("Agent commit cleanup lost its recovery directory identity.");
    }
    write_phase(transaction, JournalPhase::committed);
    // Cleanup failures after the commit never throw; they become a cleanup_note, and the recovery
    // path and journal stay in place.
    try {
        remove_pinned_transaction_tree(paths.recovery_path, backup);
        // The journal is cleared only once the recovery folder is gone; a partial removal keeps
        // both the journal and the reported path.
        if (!inspect_install_path(paths.recovery_path).exists) {
            transaction.recovery_retained = false;
            result.retained_recovery_path.reset();
            clear_journal(*transaction.journal);
            transaction.journal.reset();
        } else {
            enumerate_tree_safely(paths.recovery_path);
            if (capture_directory_object_identity(paths.recovery_path) != backup) {
                refuse(object_changed_text);
            }
            result.cleanup_note =
                "Committed Agent recovery cleanup did not remove the complete recovery tree.";
        }
    } catch (const std::exception& error) {
        result.cleanup_note =
            std::string("Committed Agent recovery cleanup failed: ") + error.what();
    } catch (...) {
        result.cleanup_note = "Committed Agent recovery cleanup failed: unknown error.";
    }
    return result;
}

// Duplicate package paths collapse into one name.
std::set<std::string> expected_file_names(const std::vector<agent_package::PackageFile>& files) {
    std::set<std::string> names;
    for (const agent_package::PackageFile& file : files) names.insert(file.path);
    return names;
}

// The directory must hold exactly the expected names, each one reported by inspect_install_path as
// a regular file; any other entry refuses.
void verify_exact_tree(const std::filesystem::path& directory,
                       const std::set<std::string>& expected) {
    const auto require_directory = [&directory] {
        const PathInspection found = inspect_install_path(directory);
        if (!found.exists || !found.is_directory) {
            refuse("Agent installation directory is missing or invalid.");
        }
    };
    require_directory();
    // O_NOFOLLOW refuses a symbolic link at the directory path itself, and the listing is read
    // through this descriptor.
    const platform::UniqueFd fd(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) refuse("Could not enumerate an Agent installation directory safely.");
    const platform::DirectoryListing listing = platform::list_directory_at(fd.get());
    if (listing.failure == platform::ListingFailure::open) {
        refuse("Could not enumerate an Agent installation directory safely.");
    }
    if (listing.failure == platform::ListingFailure::read) {
        refuse("Agent installation directory enumeration failed.");
    }
    std::set<std::string> found;
    for (const std::string& name : listing.names) {
        if (!inspect_install_path(directory / name).is_regular_file) {
            refuse("Agent installation verification failed: unexpected directory entry.");
        }
        if (!found.insert(name).second) {
            refuse("Agent installation verification failed: duplicate file path.");
        }
    }
    // The path must still be a directory after the listing.
    require_directory();
    // Example: expected {a, b} with either {a} or {a, b, c} found is refused.
    if (found != expected)
        refuse("Agent installation verification failed: directory tree is not exact.");
}

// Best-effort removal with no expected identity. An empty path does nothing, and every exception
// is swallowed.
void remove_tree_quietly(const std::optional<std::filesystem::path>& path) noexcept {
    if (!path) return;
    try {
        remove_pinned_transaction_tree(*path, std::nullopt);
    } catch (...) {
    }
}

}  // namespace brenmarlow::agent_installer
