#pragma once
// Folders opened and made one name at a time below a pinned parent descriptor, never through a
// symbolic link: mkdirat never follows a link at its name (a planted one makes EEXIST), and the
// open that follows refuses it. Callers walk a chain this way so that nothing is ever created or
// read through a link anywhere along it. Stateless; any thread.

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace brenmarlow::platform {

enum class FolderLookup { opened, missing, link, failed };

struct FolderStep {
    UniqueFd fd;                                 // set when opened
    FolderLookup result = FolderLookup::failed;  // link: a symbolic link sits at the name
    int error = 0;                               // errno of the failed open
};

// `name` below `parent` opened as a folder (O_DIRECTORY | O_NOFOLLOW).
FolderStep open_folder_at(int parent, const char* name) noexcept;

// mkdirat with `mode`; an existing entry of any kind counts as made (the open that follows tells
// what it is). Returns 0 or the errno.
int make_folder_at(int parent, const char* name, mode_t mode) noexcept;

}  // namespace brenmarlow::platform
