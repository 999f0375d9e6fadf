#pragma once
// One directory transaction: the new folder is staged as a sibling candidate, checked, and swapped
// in with two no-replace renames (live to backup, candidate to live), each step written to the
// journal first. Until the commit point (the journal at "commit_requested") any failure is undone
// by recovery; after it the new folder stays and only the old one's cleanup remains.
//
// The orchestration's order: recover a pending journal, begin, stage and verify_exact_tree,
// publish, the service and health steps, commit. On a failure before the commit:
// check_rollback_allowed, then recover_transaction with the transaction's id.
//
// Single-threaded, under the installer's lock (InstallerMutexGuard). Failures are
// std::runtime_error with the texts in the source.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_installer/transaction/transaction_journal.h"
#include "agent_package/build_flavor_manifest.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {

// The installer's lock while it is held: an flock on a lock file, released (when owned) and
// closed when the guard goes. The installer program takes it before any transaction runs.
class InstallerMutexGuard {
  public:
    InstallerMutexGuard() = default;
    InstallerMutexGuard(platform::UniqueFd lock, bool owned);
    InstallerMutexGuard(InstallerMutexGuard&&) noexcept = default;
    InstallerMutexGuard& operator=(InstallerMutexGuard&&) noexcept;
    ~InstallerMutexGuard();
    bool owned() const { return owned_; }

  private:
    void release() noexcept;
    platform::UniqueFd lock_;
    bool owned_ = false;
};

struct DirectoryTransaction {
    std::string transaction_id;
    TransactionPaths paths;
    RunValueSnapshot autostart;
    uid_t autostart_owner = 0;  // whose autostart entry `autostart` is
    std::optional<TransactionJournal> journal;
    bool backup_moved = false;
    bool published = false;
    bool committed = false;
    bool recovery_retained = false;
};

struct CommitResult {
    std::optional<std::filesystem::path> retained_recovery_path;
    std::string cleanup_note;
};

DirectoryTransaction begin_directory_transaction(const std::filesystem::path& live_path,
                                                 const std::filesystem::path& candidate_path,
                                                 const std::filesystem::path& backup_path,
                                                 const std::string& transaction_id,
                                                 const RunValueSnapshot& autostart,
                                                 uid_t autostart_owner);
void check_transaction_layout(const DirectoryTransaction& transaction);
void publish_candidate_directory(DirectoryTransaction& transaction);
void check_rollback_allowed(const DirectoryTransaction& transaction);
CommitResult commit_transaction(DirectoryTransaction& transaction);

std::set<std::string> expected_file_names(const std::vector<agent_package::PackageFile>& files);
// Fails unless `directory` holds exactly the regular files `expected` names and nothing else.
void verify_exact_tree(const std::filesystem::path& directory,
                       const std::set<std::string>& expected);
void remove_tree_quietly(const std::optional<std::filesystem::path>& path) noexcept;

}  // namespace brenmarlow::agent_installer
