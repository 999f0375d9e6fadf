/*
 * Derives the sibling paths of a directory transaction from a live path and a 32-character hex id,
 * and captures the identities that later steps use to prove a directory is still the same object.
 * The safe enumeration and the identity capture share one depth-first walk, which inspects every
 * entry, refuses missing or invalid folders and opens folders without following links.
 * capture_directory_tree_identity builds a map keyed by relative path, and compute_tree_digest
 * hashes it. pinned_rename_directory holds the parent by descriptor, checks the source's object
 * identity again just before renameat2 with RENAME_NOREPLACE, then verifies the moved tree and the
 * parent.
 */
#include "agent_installer/filesystem/transaction_paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "agent_package/build_flavor_manifest.h"
#include "platform/files_at.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::UniqueFd;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// The id must be exactly 32 characters from 0-9a-f, so uppercase letters or any other length are
// refused. Because the id goes straight into sibling file names, this also keeps separators and
// dots out of them.
void check_transaction_id(const std::string& id) {
    const bool valid =
        id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!valid)
        refuse("Agent installation transaction id must be 128-bit lowercase hexadecimal text.");
}

// Each identity becomes one comma-separated line in a fixed field order, with the directory flag
// written as 1 or 0. The digest depends on this exact text, so changing the order or the format
// changes every digest.
std::string identity_line(const PathIdentity& identity) {
    return std::to_string(identity.volume_serial) + "," + std::to_string(identity.file_index) +
           "," + std::to_string(identity.creation_time) + "," +
           std::to_string(identity.last_write_time) + "," + std::to_string(identity.size) + "," +
           (identity.is_directory ? "1" : "0");
}

// The object identity of the directory `fd` holds; nothing for anything else.
std::optional<DirectoryObjectIdentity> held_identity(int fd, const FileProbe& probe) {
    // Asks about the descriptor, not a path, so the answer concerns the object held rather than
    // whatever the name leads to now.
    const auto identity = descriptor_identity(fd, probe);
    if (!identity || !identity->is_directory) return std::nullopt;
    return object_identity_of(*identity);
}

// The walk shared by the safe enumeration and the identity capture: every entry is inspected
// (links and odd types refused) and handed to `visit`; folders are opened without following.
template <typename Visit>
void walk(const std::filesystem::path& root, const FileProbe& probe, Visit&& visit) {
    const auto require_directory = [&probe](const std::filesystem::path& path) {
        const PathInspection found = inspect_install_path(path, probe);
        if (!found.exists || !found.is_directory) {
            refuse("Agent installation directory is missing or invalid.");
        }
    };
    require_directory(root);
    // An explicit stack: the folder pushed last is listed next, so the order is depth-first, not
    // breadth-first.
    std::vector<std::filesystem::path> pending{root};
    while (!pending.empty()) {
        const std::filesystem::path folder = std::move(pending.back());
        pending.pop_back();
        // Each folder is inspected again when it is popped, because it may have changed after it
        // was queued.
        require_directory(folder);
        // With O_NOFOLLOW, opening a link fails; a failed open is treated as a listing open
        // failure and refused.
        const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const platform::DirectoryListing listing =
            fd ? platform::list_directory_at(fd.get())
               : platform::DirectoryListing{{}, platform::ListingFailure::open};
        if (listing.failure == platform::ListingFailure::open) {
            refuse("Could not enumerate an Agent installation directory safely.");
        }
        if (listing.failure == platform::ListingFailure::read) {
            refuse("Agent installation directory enumeration failed.");
        }
        const std::vector<std::string>& names = listing.names;
        for (const std::string& name : names) {
            const std::filesystem::path entry = folder / name;
            const PathInspection found = inspect_install_path(entry, probe);
            // An entry that disappeared between the listing and the inspection is skipped and
            // never visited.
            if (!found.exists) continue;
            visit(entry, found);
            if (found.is_directory) pending.push_back(entry);
        }
    }
    // The root is checked once more after the whole walk, so a root removed or replaced by a
    // non-folder during the walk fails it.
    require_directory(root);
}

}  // namespace

// A relative path is resolved against the current folder, then dot and dot-dot segments are
// removed lexically without touching the disk; for example a/../b/c becomes <cwd>/b/c. A result
// with no file name, such as / or a path ending in a separator, is refused.
std::filesystem::path canonical_transaction_path(const std::filesystem::path& path) {
    if (path.empty()) refuse("Agent transaction path must not be empty.");
    const std::filesystem::path absolute =
        (path.is_absolute() ? path : std::filesystem::current_path() / path).lexically_normal();
    if (!absolute.is_absolute() || absolute.filename().empty()) {
        refuse("Agent transaction path must be a canonical absolute path.");
    }
    return absolute;
}

bool same_transaction_path(const std::filesystem::path& first,
                           const std::filesystem::path& second) {
    // Both sides are canonicalised first, so an empty path or one without a file name throws
    // rather than comparing unequal.
    return canonical_transaction_path(first) == canonical_transaction_path(second);
}

// For a live path .../Agent and id i, this gives .../Agent.candidate.i, .../Agent.backup.i and
// .../Agent.backup.i.recovery, plus Agent.install-journal.v1 with its .tmp and .previous siblings.
TransactionPaths derive_transaction_paths(const std::filesystem::path& live_path,
                                          const std::string& transaction_id) {
    check_transaction_id(transaction_id);
    const std::filesystem::path live = canonical_transaction_path(live_path);
    // Every derived path shares the live path's parent, which pinned_rename_directory requires of
    // its two paths.
    const std::filesystem::path parent = live.parent_path();
    const std::string name = live.filename().string();
    TransactionPaths paths;
    paths.live_path = live;
    paths.candidate_path =
        canonical_transaction_path(parent / (name + ".candidate." + transaction_id));
    paths.backup_path = canonical_transaction_path(parent / (name + ".backup." + transaction_id));
    paths.recovery_path = canonical_transaction_path(paths.backup_path.string() + ".recovery");
    std::tie(paths.journal_path, paths.journal_temp_path) = journal_file_paths(live);
    paths.journal_previous_path = previous_journal_path(live);
    return paths;
}

std::pair<std::filesystem::path, std::filesystem::path> journal_file_paths(
    const std::filesystem::path& live_path) {
    const std::filesystem::path live = canonical_transaction_path(live_path);
    // The journal names do not contain the transaction id, so each live path has only one journal
    // location, whatever the transaction.
    const std::string journal = live.string() + ".install-journal.v1";
    return {canonical_transaction_path(journal), canonical_transaction_path(journal + ".tmp")};
}

std::filesystem::path previous_journal_path(const std::filesystem::path& live_path) {
    return canonical_transaction_path(journal_file_paths(live_path).first.string() + ".previous");
}

DirectoryObjectIdentity capture_directory_object_identity(const std::filesystem::path& path,
                                                          const FileProbe& probe) {
    // A missing or non-folder path is refused up front. It is refused again if the captured
    // identity does not say directory, which catches a change between the inspection and the
    // capture.
    const PathInspection found = inspect_install_path(path, probe);
    if (!found.exists || !found.is_directory)
        refuse("Agent transaction directory identity is missing.");
    const PathIdentity identity = capture_path_identity(path, found, probe);
    if (!identity.is_directory) refuse("Agent transaction identity does not name a directory.");
    return object_identity_of(identity);
}

DirectoryTreeIdentity capture_checked_tree_identity(const std::filesystem::path& path,
                                                    const DirectoryObjectIdentity& expected,
                                                    const FileProbe& probe) {
    // Only the root's object identity is compared with the expected one; the entries are returned
    // unchecked for the caller.
    DirectoryTreeIdentity tree = capture_directory_tree_identity(path, probe);
    if (!tree.root.is_directory) refuse("Agent transaction identity does not name a directory.");
    if (object_identity_of(tree.root) != expected) {
        refuse("Agent transaction directory identity was replaced after journal creation.");
    }
    return tree;
}

std::string compute_tree_digest(const DirectoryTreeIdentity& tree) {
    // Keys are written as two hex digits per byte, so a key containing a comma or a newline cannot
    // blur the line boundaries; for example, the key a/b becomes 612f62. The entries come in map
    // order, sorted by key, so an equal tree always gives an equal digest.
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "root=" + identity_line(tree.root) + "\n";
    for (const auto& [key, identity] : tree.entries) {
        text += "entry=";
        for (const unsigned char byte : key) {
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
        text += "," + identity_line(identity) + "\n";
    }
    return agent_package::sha256_hex(agent_package::Bytes(text.begin(), text.end()));
}

void pinned_rename_directory(const std::filesystem::path& source,
                             const std::filesystem::path& destination,
                             const DirectoryObjectIdentity& expected, const FileProbe& probe) {
    const std::filesystem::path from = canonical_transaction_path(source);
    const std::filesystem::path to = canonical_transaction_path(destination);
    // Both names must be in one parent, so that a single pinned parent descriptor covers the whole
    // rename.
    if (!same_transaction_path(from.parent_path(), to.parent_path())) {
        refuse("Agent transaction rename paths must share one parent.");
    }
    if (inspect_install_path(to, probe).exists) {
        refuse("Agent installation transaction path unexpectedly exists.");
    }
    // From here on the parent is held by descriptor, so every name below is looked up in this
    // folder even if its path is swapped.
    const UniqueFd parent(
        ::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) refuse("Could not pin the Agent transaction rename parent.");
    const auto parent_identity = held_identity(parent.get(), probe);
    if (!parent_identity) refuse("Agent transaction rename parent is unsafe.");

    const std::string from_name = from.filename().string();
    const std::string to_name = to.filename().string();
    // O_PATH with O_NOFOLLOW opens the name itself, so a link with the source's name yields a
    // link, and held_identity gives nothing for a link.
    const UniqueFd held(::openat(parent.get(), from_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) refuse("Could not open the Agent transaction directory for rename.");
    const auto source_identity = held_identity(held.get(), probe);
    if (!source_identity) refuse("Agent transaction rename source is unsafe.");
    if (*source_identity != expected)
        refuse("Agent transaction rename source identity was replaced.");
    // A slash in the new name would make renameat2 resolve it beyond the pinned parent's own
    // entries.
    if (to_name.empty() || to_name.find('/') != std::string::npos) {
        refuse("Agent transaction rename destination is invalid.");
    }
    // renameat2 works on names; the name must still be the object just checked.
    const UniqueFd named(
        ::openat(parent.get(), from_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A failed reopen yields nothing, which never equals the source identity, so it is refused.
    const auto named_identity = named ? held_identity(named.get(), probe) : std::nullopt;
    if (named_identity != source_identity)
        refuse("Agent transaction rename source identity was replaced.");
    // RENAME_NOREPLACE makes the kernel refuse an existing destination in the same atomic step,
    // which closes the gap after the earlier existence check. The errno value goes into the error
    // text.
    if (::renameat2(parent.get(), from_name.c_str(), parent.get(), to_name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        refuse("Could not atomically rename the Agent transaction directory; errno " +
               std::to_string(errno) + ".");
    }
    // After the move, the old name must be gone; anything found there is refused.
    if (inspect_install_path(from, probe).exists) {
        refuse("Agent installation transaction path unexpectedly exists.");
    }
    // The moved tree is walked and its object identity compared with the expected one again, now
    // under the new name.
    enumerate_tree_safely(to, probe);
    if (capture_directory_object_identity(to, probe) != expected) {
        refuse("Agent transaction directory object identity no longer matches the journal.");
    }
    // The parent is checked both through the held descriptor and by reopening its path, so the
    // call fails if the parent path now leads to a different folder, even though the rename went
    // through the descriptor.
    const UniqueFd parent_again(
        ::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held_identity(parent.get(), probe) != parent_identity || !parent_again ||
        held_identity(parent_again.get(), probe) != parent_identity) {
        refuse("Agent transaction rename parent identity changed.");
    }
}

// Walks only for the refusals the walk makes; each entry's visit does nothing.
void enumerate_tree_safely(const std::filesystem::path& root, const FileProbe& probe) {
    walk(root, probe, [](const std::filesystem::path&, PathInspection) {});
}

void walk_tree_identities(const std::filesystem::path& root, DirectoryTreeIdentity& tree,
                          const FileProbe& probe) {
    walk(root, probe, [&](const std::filesystem::path& entry, PathInspection found) {
        record_tree_entry_identity(tree, root, entry, found, probe);
    });
}

// Captures the root, then every entry, then inspects the root again. If its inspection or identity
// differs afterwards, the capture is refused, so the whole tree comes from one unchanged root
// object.
DirectoryTreeIdentity capture_directory_tree_identity(const std::filesystem::path& path,
                                                      const FileProbe& probe) {
    const PathInspection found = inspect_install_path(path, probe);
    if (!found.exists || !found.is_directory) {
        refuse("Cannot identify a missing or unsafe Agent installation directory.");
    }
    DirectoryTreeIdentity tree;
    tree.root = capture_path_identity(path, found, probe);
    walk_tree_identities(path, tree, probe);
    const PathInspection again = inspect_install_path(path, probe);
    if (again != found || capture_path_identity(path, again, probe) != tree.root) {
        refuse("Agent installation directory changed while its identity was captured.");
    }
    return tree;
}

void record_tree_entry_identity(DirectoryTreeIdentity& tree, const std::filesystem::path& root,
                                const std::filesystem::path& entry, PathInspection inspection,
                                const FileProbe& probe) {
    // Keys are relative paths with / separators. An empty key, the root itself, anything beginning
    // with two dots (which includes names such as ..x) or a key already recorded is refused, so
    // each entry appears once.
    const std::string key = entry.lexically_relative(root).generic_string();
    if (key.empty() || key == "." || key.starts_with("..") || tree.entries.contains(key)) {
        refuse("Could not capture an exact Agent installation directory identity.");
    }
    tree.entries.emplace(key, capture_path_identity(entry, inspection, probe));
}

}  // namespace brenmarlow::agent_installer
