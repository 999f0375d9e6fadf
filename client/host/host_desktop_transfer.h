#pragma once
// The host session's clipboard and received files on this X11 desktop: the CLIPBOARD selection
// kept in step with the viewers through ClipboardSync, and the file receiver whose drop points
// resolve to the folder under the point, with files that went to the receive folder shown in the
// desktop user's file manager.
//
// Threading: the clipboard sink is used under the session's clipboard mutex (clipboard and
// receive threads); the file receiver sink only on the receive thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/drop/remote_file_drop_target.h"
#include "client/host/host_session.h"
#include "client/host/host_session_hooks.h"
#include "client/host/host_session_state.h"
#include "stream/client_options.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

struct HostDesktopTransferSettings {
    std::string display_name;  // empty: $DISPLAY
    // Empty: the desktop user's file manager.
    std::function<FileRevealOutcome(const std::filesystem::path&)> reveal;
    // Whose folders a drop goes into; empty: our own user, or the console's when we are root.
    DropUserLookup drop_user;
};

// Null, with "host clipboard unavailable: " and the reason logged, when the display's clipboard
// cannot be used: the session then runs without clipboard synchronisation.
std::unique_ptr<ClipboardSink> make_x11_clipboard_sink(const ClientOptions& options, StreamLog& log,
                                                       const std::string& display_name);

// Throws when receive_dir cannot be created.
std::unique_ptr<FileReceiverSink> make_desktop_file_receiver(
    const ClientOptions& options, SharedCaptureBounds& capture_bounds, StreamLog& log,
    const HostDesktopTransferSettings& settings);

// Sets make_clipboard and make_file_receiver; the receiver exists only with a receive_dir.
void add_desktop_transfer_services(HostSessionServices& services,
                                   HostDesktopTransferSettings settings = {});

}  // namespace brenmarlow::client
