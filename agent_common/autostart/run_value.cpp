/*
 * Snapshots, writes, deletes and restores the startup user's autostart entry. Each public step
 * enters an FsIdScope for the owner, reaches the folder through open_autostart_folder, and
 * classifies the entry with entry_kind without following a link. write_run_value and
 * delete_run_value close their scope and then re-read the entry through snapshot_run_value, which
 * opens its own scope, to verify the result. restore_run_value takes a snapshot from before a
 * change and either writes back its exact bytes or removes the entry, depending on whether the
 * entry existed.
 */
#include "agent_common/autostart/run_value.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "platform/fd_io.h"
#include "platform/folder_walk.h"
#include "platform/fs_id_scope.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::UniqueFd;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// Caps the entry size for both reading and writing.
constexpr std::size_t max_entry_bytes = 65536;
const std::string entry_name(autostart_entry_name);

// The autostart folder of the owner, walked from the home folder one name at a time without
// following a link; nothing when a folder is missing and `create` is false. Any link or other
// failure throws `failure`.
std::optional<UniqueFd> open_autostart_folder(const StartupUser& owner, bool create,
                                              const std::string& failure) {
    // O_NOFOLLOW on the home folder refuses a link there too. Each later step goes through the
    // descriptor of the previous folder.
    UniqueFd folder(::open(owner.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) refuse(failure);
    for (const char* name : {".config", "autostart"}) {
        if (create && platform::make_folder_at(folder.get(), name, 0700) != 0) refuse(failure);
        platform::FolderStep step = platform::open_folder_at(folder.get(), name);
        if (step.result == platform::FolderLookup::missing) return std::nullopt;
        if (step.result != platform::FolderLookup::opened) refuse(failure);
        folder = std::move(step.fd);
    }
    return folder;
}

// Whether the entry in `folder` is absent, a regular file, or anything else (a link included).
enum class EntryKind { absent, regular, other };
// A link, or any stat failure other than ENOENT, counts as other, which callers refuse.
EntryKind entry_kind(int folder) {
    struct stat status {};
    if (::fstatat(folder, entry_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EntryKind::absent : EntryKind::other;
    }
    return S_ISREG(status.st_mode) ? EntryKind::regular : EntryKind::other;
}

// A missing folder or a missing file gives an empty snapshot with exists false.
RunValueSnapshot snapshot_as_owner(const StartupUser& owner) {
    const auto folder = open_autostart_folder(
        owner, false, "Could not read the previous Brenmarlow Agent startup command.");
    if (!folder) return {};
    // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps a FIFO from stalling the read.
    const UniqueFd file(::openat(folder->get(), entry_name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && errno == ENOENT) return {};
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > max_entry_bytes) {
        refuse("Could not query the previous Brenmarlow Agent startup command.");
    }
    RunValueSnapshot snapshot{true, run_value_file_type, std::string(status.st_size, '\0')};
    // One byte more than the size shows a file that grew while it was read.
    snapshot.data.push_back('\0');
    // Example: for a 100-byte file the buffer is 101 bytes and exactly 100 must come back. Fewer
    // bytes mean the file shrank; 101 mean it grew.
    const std::size_t got =
        platform::read_fully(file.get(), std::as_writable_bytes(std::span(snapshot.data)));
    if (got != snapshot.data.size() - 1) {
        refuse("Could not read the previous Brenmarlow Agent startup command bytes.");
    }
    // Drops the extra byte, leaving exactly the file's bytes.
    snapshot.data.pop_back();
    return snapshot;
}

}  // namespace

RunValueSnapshot snapshot_run_value(const StartupUser& owner) {
    const platform::FsIdScope scope(
        owner.uid, owner.gid, "Could not read the previous Brenmarlow Agent startup command.");
    return snapshot_as_owner(owner);
}

void write_run_value(const StartupUser& owner, std::uint32_t type, const std::string& data) {
    // The size is checked before any folder is touched.
    if (data.size() > max_entry_bytes) refuse("Brenmarlow Agent startup command is too large.");
    const std::string save_failure = "Could not save Brenmarlow Agent startup command.";
    // The entry is a plain file: no other type can be written.
    if (type != run_value_file_type) refuse(save_failure);
    {
        const platform::FsIdScope scope(owner.uid, owner.gid,
                                        "Could not register Brenmarlow Agent startup.");
        const auto folder =
            open_autostart_folder(owner, true, "Could not register Brenmarlow Agent startup.");
        // An entry that is a link or a special file is refused rather than replaced.
        if (!folder || entry_kind(folder->get()) == EntryKind::other) refuse(save_failure);
        // The temporary name starts with a dot and carries the pid. A stale copy left by the same
        // pid is removed first, so O_EXCL can succeed.
        const std::string temporary = "." + entry_name + ".tmp-" + std::to_string(::getpid());
        ::unlinkat(folder->get(), temporary.c_str(), 0);  // left by an earlier run of this pid
        bool saved = false;
        {
            const UniqueFd file(::openat(folder->get(), temporary.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0644));
            saved = file && platform::write_fully(file.get(), std::as_bytes(std::span(data))) &&
                    ::fsync(file.get()) == 0;
        }
        // Re-checks the entry just before the rename, so a non-regular entry that appeared
        // meanwhile is not overwritten.
        saved =
            saved && entry_kind(folder->get()) != EntryKind::other &&
            ::renameat(folder->get(), temporary.c_str(), folder->get(), entry_name.c_str()) == 0;
        if (!saved) {
            ::unlinkat(folder->get(), temporary.c_str(), 0);
            refuse(save_failure);
        }
        if (::fsync(folder->get()) != 0) refuse(save_failure);
    }
    // Runs after the scope closes. The read-back must match in existence, type and bytes.
    const RunValueSnapshot written = snapshot_run_value(owner);
    if (!written.exists || written.type != type || written.data != data) {
        refuse("Brenmarlow Agent startup command verification failed.");
    }
}

// A missing folder means there is nothing to remove. An entry that vanished between the check and
// unlinkat (ENOENT) is tolerated.
void delete_run_value(const StartupUser& owner) {
    {
        const std::string failure =
            "Could not restore the absent Brenmarlow Agent startup command.";
        const platform::FsIdScope scope(owner.uid, owner.gid, failure);
        const auto folder = open_autostart_folder(owner, false, failure);
        if (folder) {
            const EntryKind kind = entry_kind(folder->get());
            if (kind == EntryKind::other ||
                (kind == EntryKind::regular &&
                 ::unlinkat(folder->get(), entry_name.c_str(), 0) != 0 && errno != ENOENT)) {
                refuse("Could not remove the failed Brenmarlow Agent startup command.");
            }
            // The folder is flushed only when a file was actually removed.
            if (kind == EntryKind::regular && ::fsync(folder->get()) != 0) {
                refuse("Could not remove the failed Brenmarlow Agent startup command.");
            }
        }
    }
    if (snapshot_run_value(owner).exists) {
        refuse("Could not verify removal of the failed Brenmarlow Agent startup command.");
    }
}

// Picks write or delete from the snapshot, so an absent entry is restored as absent.
void restore_run_value(const StartupUser& owner, const RunValueSnapshot& snapshot) {
    if (snapshot.exists) {
        write_run_value(owner, snapshot.type, snapshot.data);
    } else {
        delete_run_value(owner);
    }
}

}  // namespace brenmarlow::agent_installer
