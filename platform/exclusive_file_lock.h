#pragma once
// One holder at a time across processes: an exclusive, non-blocking flock on a lock file. The
// kernel drops the lock with its holder's last descriptor, so a holder that died leaves the lock
// free for the next one; there is nothing "abandoned" to clean up. The descriptor is
// close-on-exec, so no child keeps the lock after its holder has gone. Any thread.

#include <filesystem>

#include "platform/unique_fd.h"

namespace brenmarlow::platform {

// The lock file, opened for locking (created 0600 when missing, never through a link); throws
// std::system_error.
UniqueFd open_lock_file(const std::filesystem::path& path);
// Whether the lock was taken; false when another process holds it. Throws std::system_error for
// any other failure.
bool try_lock_exclusive(int lock_file);

// Both: the open, locked file (created 0600 when missing, never through a link), or an empty
// descriptor when another process holds the lock. Throws std::system_error when the file cannot
// be opened or locked for any other reason.
UniqueFd try_exclusive_file_lock(const std::filesystem::path& path);

}  // namespace brenmarlow::platform
