/*
 * Opens one folder name below a parent without following links and sorts a failure into missing,
 * link or failed. It also makes a folder that may already exist.
 */
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace brenmarlow::platform {

FolderStep open_folder_at(int parent, const char* name) noexcept {
    FolderStep step;
    step.fd = UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (step.fd) {
        step.result = FolderLookup::opened;
        return step;
    }
    step.error = errno;
    // O_DIRECTORY turns a link into ENOTDIR, so look at the name itself.
    struct stat status {};
    // ELOOP is a link refused by O_NOFOLLOW. Any other errno leaves the result as failed, with
    // that errno kept.
    if (step.error == ELOOP ||
        (step.error == ENOTDIR && ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode))) {
        step.result = FolderLookup::link;
    } else if (step.error == ENOENT) {
        step.result = FolderLookup::missing;
    }
    return step;
}

int make_folder_at(int parent, const char* name, mode_t mode) noexcept {
    if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST) {
        return errno;
    }
    return 0;
}

}  // namespace brenmarlow::platform
