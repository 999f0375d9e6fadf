#pragma once
// The paths of one directory transaction and the identities it rests on: the sibling paths that
// follow from the live path and the transaction id, their canonical form, the identity of a
// directory object and of a whole tree with its digest, the safe walk of a tree, and the rename of
// a directory that never replaces anything (renameat2 RENAME_NOREPLACE on a pinned parent).
//
// Canonical paths are absolute (against the current folder) and lexically normal; comparison is
// byte for byte, since Linux names are case-sensitive. Single-threaded; failures are
// std::runtime_error with the texts in the source.

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "agent_installer/filesystem/file_safety.h"

namespace brenmarlow::agent_installer {

struct TransactionPaths {
    std::filesystem::path live_path;
    std::filesystem::path candidate_path;
    std::filesystem::path backup_path;
    std::filesystem::path recovery_path;
    std::filesystem::path journal_path;
    std::filesystem::path journal_temp_path;
    std::filesystem::path journal_previous_path;
    bool operator==(const TransactionPaths&) const = default;
};

struct DirectoryTreeIdentity {
    PathIdentity root;
    // Path below the root ("/"-separated bytes) to its identity.
    std::map<std::string, PathIdentity> entries;
    bool operator==(const DirectoryTreeIdentity&) const = default;
};

std::filesystem::path canonical_transaction_path(const std::filesystem::path& path);
bool same_transaction_path(const std::filesystem::path& first, const std::filesystem::path& second);
TransactionPaths derive_transaction_paths(const std::filesystem::path& live_path,
                                          const std::string& transaction_id);
// journal_path and journal_temp_path.
std::pair<std::filesystem::path, std::filesystem::path> journal_file_paths(
    const std::filesystem::path& live_path);
std::filesystem::path previous_journal_path(const std::filesystem::path& live_path);

DirectoryObjectIdentity capture_directory_object_identity(const std::filesystem::path& path,
                                                          const FileProbe& probe = {});
DirectoryTreeIdentity capture_checked_tree_identity(const std::filesystem::path& path,
                                                    const DirectoryObjectIdentity& expected,
                                                    const FileProbe& probe = {});
std::string compute_tree_digest(const DirectoryTreeIdentity& tree);

// Renames `source` to `destination` in the same parent, or fails with nothing renamed when the
// destination exists or the source is not the `expected` directory.
void pinned_rename_directory(const std::filesystem::path& source,
                             const std::filesystem::path& destination,
                             const DirectoryObjectIdentity& expected, const FileProbe& probe = {});

void enumerate_tree_safely(const std::filesystem::path& root, const FileProbe& probe = {});
void walk_tree_identities(const std::filesystem::path& root, DirectoryTreeIdentity& tree,
                          const FileProbe& probe = {});
DirectoryTreeIdentity capture_directory_tree_identity(const std::filesystem::path& path,
                                                      const FileProbe& probe = {});
void record_tree_entry_identity(DirectoryTreeIdentity& tree, const std::filesystem::path& root,
                                const std::filesystem::path& entry, PathInspection inspection,
                                const FileProbe& probe = {});

}  // namespace brenmarlow::agent_installer
