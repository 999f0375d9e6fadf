#pragma once
// The folder under a viewer's drop point on the host's X11 screen, found as the desktop user.
// Error codes: 0 success, 5 access refused while acting as the user, 13 point outside the
// picture, 31 no X display, 534 coordinate overflow, 574 unexpected failure, 1168 no usable
// folder under the point, 1312 no desktop user.
//
// Threading: everything runs on the calling thread. A scope changes only that thread's
// file-system user and group, and must be released on the thread that made it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "file_transfer/file_transfer_receiver.h"
#include "protocol/file_transfer.h"

namespace brenmarlow::client {

struct RemoteFileDropResolveResult {
    std::optional<FileTransferDestination> destination;
    std::string kind;  // "explorer" or "desktop"
    std::uint32_t error = 0;
};

// The user whose folders a drop goes into.
struct DropUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;
};

// Our own user, or seat0's active user when running as root; else the error code (1312 for no
// user at the console).
std::variant<DropUser, std::uint32_t> interactive_drop_user();

using DropUserLookup = std::function<std::variant<DropUser, std::uint32_t>()>;

// While the returned scope lives, file operations of this thread run with the user's
// file-system ids. std::system_error "Could not impersonate the interactive user for a file
// drop" when the ids cannot be switched.
std::unique_ptr<FileTransferAccessScope> drop_user_access_scope(const DropUser& user);

// The user's desktop folder: XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs, else ~/Desktop; it
// must be an existing folder. Call inside the user's scope.
std::optional<std::filesystem::path> desktop_folder_for_user(const DropUser& user);

// A file manager's folder from a window title: the title, or the title less a trailing
// " - App" / " — App", when that is an absolute or "~/" path of an existing folder.
std::optional<std::filesystem::path> folder_of_window_title(const std::string& title,
                                                            const DropUser& user);

// Never throws. `display_name` empty: $DISPLAY.
RemoteFileDropResolveResult ResolveRemoteFileDropTarget(const file_transfer::FileDropPoint& point,
                                                        int left, int top, int width, int height,
                                                        const std::string& display_name = {});
RemoteFileDropResolveResult resolve_remote_file_drop_target(
    const file_transfer::FileDropPoint& point, int left, int top, int width, int height,
    const std::string& display_name, const DropUserLookup& user_lookup);

}  // namespace brenmarlow::client
