#pragma once
// Why a file the user asked to send cannot be sent, in words a user can act on.

#include <filesystem>
#include <string>

namespace brenmarlow::client {

// The system's text for a path that cannot be read ("No such file or directory", "Permission
// denied"), "not a regular file" for folders and devices, else `fallback`.
std::string unreadable_file_reason(const std::filesystem::path& path, const std::string& fallback);

}  // namespace brenmarlow::client
