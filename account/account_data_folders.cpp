/*
 * Builds and checks the per-account folder tree below the user data folder.
 * prepare_account_data_directories validates the id and resolves the data root once with
 * weakly_canonical, so links above the root are followed. It then descends root, accounts, id and
 * each subfolder by descriptor, making each level with make_folder before open_folder opens it
 * without following links. Without create, the walk stops quietly at the first missing level and
 * still returns the computed paths.
 */
#include "account/account_data_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/folder_walk.h"
#include "platform/secret_file.h"
#include "platform/unique_fd.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::account {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// The four folders made and checked under the account folder; the returned record names only three
// of them, so logs is only created and checked here.
constexpr const char* account_subfolders[] = {"lan-wall", "generated", "received", "logs"};

// Link handler for the accounts folder and the subfolders; the account folder itself passes a
// lambda with its own message.
[[noreturn]] void reparse_point() {
    throw std::runtime_error("Brenmarlow account data path contains a reparse point.");
}

// Reads errno when called, so it must run before anything else can overwrite it.
std::system_error errno_error() { return {errno, std::generic_category()}; }

// Opens `name` below `parent` as a folder, never through a link. An empty descriptor when it is
// missing and missing is acceptable.
UniqueFd open_folder(int parent, const char* name, const fs::path& path, bool missing_ok,
                     void (*on_link)()) {
    platform::FolderStep step = platform::open_folder_at(parent, name);
    // Both callers pass handlers that throw, so a link is reported before the missing check, even
    // when missing_ok is true.
    if (step.result == platform::FolderLookup::link) {
        on_link();
    }
    if (step.result == platform::FolderLookup::missing && missing_ok) {
        return UniqueFd();
    }
    if (step.result != platform::FolderLookup::opened) {
        throw fs::filesystem_error("open", path, std::error_code(step.error, std::generic_category()));
    }
    // The descriptor is moved out of the step, leaving the caller its only owner.
    return std::move(step.fd);
}

void make_folder(int parent, const char* name, const fs::path& path, const char* operation) {
    // Each level is made 0700; the `operation` text only labels the thrown error.
    if (const int error = platform::make_folder_at(parent, name, 0700); error != 0) {
        throw fs::filesystem_error(operation, path, std::error_code(error, std::generic_category()));
    }
}

}  // namespace

fs::path account_data_root(const platform::EnvironmentLookup& environment) {
    return platform::user_data_directory(environment);
}

AccountDataDirectories prepare_account_data_directories(
    std::string_view account_id, bool create, const platform::EnvironmentLookup& environment) {
    // Checked before any disk access, so the id can only ever be one plain path component.
    if (!strict_json::is_canonical_uuid_v4(account_id)) {
        throw std::invalid_argument("Brenmarlow account id must be a canonical UUIDv4.");
    }
    const fs::path data_root = account_data_root(environment);
    if (create) {
        // The root is created first so weakly_canonical below resolves an existing path.
        platform::create_private_directories(data_root);
    }
    // The data folder may sit behind links the administrator made (/home on another disk);
    // below it, nothing may be a link.
    std::error_code error;
    // weakly_canonical resolves links only in the part that exists, so a missing root still yields
    // a lexical path and the open below reports ENOENT.
    const fs::path canonical_root = fs::weakly_canonical(data_root, error);
    if (error) {
        throw fs::filesystem_error("weakly_canonical", data_root, error);
    }
    const fs::path accounts_root = canonical_root / "accounts";
    const fs::path account_dir = accounts_root / std::string(account_id);
    // All paths are computed before any folder is opened, so every early return still hands back
    // the full record.
    AccountDataDirectories result{account_dir,
                                  account_dir / "control.profile",
                                  account_dir / "screen-wall-workspace.txt",
                                  account_dir / "lan-wall",
                                  account_dir / "generated",
                                  account_dir / "received"};

    // O_NOFOLLOW makes a link at the last component fail instead of being followed.
    const UniqueFd root_fd(
        ::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) {
        // A missing root is passed over only when merely checking; after
        // create_private_directories it is an error.
        if (errno == ENOENT && !create) {
            return result;
        }
        throw fs::filesystem_error("open", canonical_root, errno_error().code());
    }
    if (create) {
        make_folder(root_fd.get(), "accounts", accounts_root, "create_directories");
    }
    // missing_ok is !create: when creating, the folder just made must be there.
    const UniqueFd accounts_fd =
        open_folder(root_fd.get(), "accounts", accounts_root, !create, reparse_point);
    if (!accounts_fd) {
        return result;
    }
    const std::string id(account_id);
    if (create) {
        make_folder(accounts_fd.get(), id.c_str(), account_dir, "create_directory");
    }
    const UniqueFd account_fd =
        open_folder(accounts_fd.get(), id.c_str(), account_dir, !create, [] {
            throw std::runtime_error("Brenmarlow account data path escaped the accounts root.");
        });
    if (!account_fd) {
        return result;
    }
    for (const char* name : account_subfolders) {
        const fs::path path = account_dir / name;
        if (create) {
            make_folder(account_fd.get(), name, path, "create_directories");
        }
        // The descriptor is dropped at once; opening it only proves the subfolder is a real folder
        // and not a link.
        open_folder(account_fd.get(), name, path, !create, reparse_point);
    }
    return result;
}

}  // namespace brenmarlow::account
