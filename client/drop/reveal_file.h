#pragma once
// Shows a received file in the desktop user's file manager: the freedesktop FileManager1
// ShowItems call on the user's session bus, else `xdg-open` on its folder. When we run as root
// the helper runs as the user (setpriv), with a fixed PATH and the user's bus.
//
// Threading: runs on the calling thread; an `xdg-open` that keeps running is reaped by a
// detached waiter thread, so the caller never blocks on the file manager.

#include <cstdint>
#include <filesystem>
#include <string>

#include "client/drop/remote_file_drop_target.h"

namespace brenmarlow::client {

struct RevealFileResult {
    bool launched = false;
    bool as_interactive_user = false;
    std::uint32_t error = 0;  // 2 no such file, 1312 no desktop user, 574 unexpected, else errno
};

// Programs used to reveal; tests point them at recording scripts.
struct RevealPrograms {
    std::string dbus_send = "/usr/bin/dbus-send";
    std::string xdg_open = "/usr/bin/xdg-open";
    std::string setpriv = "/usr/bin/setpriv";
};

// Never throws.
RevealFileResult RevealFileInExplorer(const std::filesystem::path& file);
RevealFileResult reveal_file(const std::filesystem::path& file, const DropUserLookup& user_lookup,
                             const RevealPrograms& programs);

// "file://" and the path with every byte outside [A-Za-z0-9/._~-] percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace brenmarlow::client
