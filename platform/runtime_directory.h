#pragma once
// The per-user folder for runtime files (the local relay's configuration and token, sockets):
// $XDG_RUNTIME_DIR/brenmarlow, created 0700 and used only while it is a real folder (not a
// link) owned by this user and closed to everyone else; otherwise a fresh private folder from
// mkdtemp under $TMPDIR or /tmp. Never a fixed name under /tmp. Safe from any thread.

#include <filesystem>
#include <string>

#include "platform/data_directories.h"

namespace brenmarlow::platform {

struct RuntimeDirectory {
    std::filesystem::path path;
    // A mkdtemp folder of this call; its user removes it once empty.
    bool temporary = false;
    // Why $XDG_RUNTIME_DIR/brenmarlow was not used; empty when it was or the variable is unset.
    std::string refusal;
};

// Throws std::system_error when neither folder can be had.
RuntimeDirectory user_runtime_directory(const EnvironmentLookup& environment = process_environment);

// Whether `folder` is a directory, not a link, owned by the effective user, with no group or
// other permission bits; the reason when it is not.
std::string private_directory_refusal(const std::filesystem::path& folder);

}  // namespace brenmarlow::platform
