/*
 * Picks the folder for per-user runtime files. It tries $XDG_RUNTIME_DIR/brenmarlow first and
 * judges that folder with lstat, so a link, a foreign owner or any group or other bit rejects it.
 * Otherwise it falls back to a fresh mkdtemp folder. The reason the first choice was passed over
 * travels back in `refusal`, next to the fallback path.
 */
#include "platform/runtime_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace brenmarlow::platform {
namespace fs = std::filesystem;

std::string private_directory_refusal(const fs::path& folder) {
    struct stat status {};
    // lstat examines a symbolic link itself rather than its target, so a link at this path fails
    // the S_ISDIR test below.
    if (::lstat(folder.c_str(), &status) != 0) {
        return folder.string() + " cannot be inspected (errno " + std::to_string(errno) + ")";
    }
    if (!S_ISDIR(status.st_mode)) return folder.string() + " is not a directory";
    if (status.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
    // Any group or other bit counts: 0700 passes, while 0750 or 0701 gives "is open to other
    // users".
    if ((status.st_mode & 077) != 0) return folder.string() + " is open to other users";
    return {};
}

RuntimeDirectory user_runtime_directory(const EnvironmentLookup& environment) {
    RuntimeDirectory result;
    const std::optional<std::string> runtime = environment("XDG_RUNTIME_DIR");
    // The XDG rules ignore a relative value.
    if (runtime && fs::path(*runtime).is_absolute()) {
        const fs::path folder = (fs::path(*runtime) / "brenmarlow").lexically_normal();
        // EEXIST is accepted because an existing folder is then judged exactly like a freshly made
        // one.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            result.refusal =
                folder.string() + " cannot be created (errno " + std::to_string(errno) + ")";
        } else {
            result.refusal = private_directory_refusal(folder);
        }
        // A refusal keeps its text and falls through to the fallback below.
        if (result.refusal.empty()) {
            result.path = folder;
            return result;
        }
    }
    const std::optional<std::string> base = environment("TMPDIR");
    // An unset or relative TMPDIR gives /tmp. mkdtemp rewrites the six X characters in place,
    // hence the mutable string.
    std::string pattern = (base && fs::path(*base).is_absolute() ? *base : std::string("/tmp")) +
                          "/brenmarlow-runtime-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    result.path = fs::path(pattern).lexically_normal();
    result.temporary = true;
    return result;
}

}  // namespace brenmarlow::platform
