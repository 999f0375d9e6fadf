#pragma once
// Shows a file to the user in the desktop's file manager. The file manager's D-Bus service is
// asked first, so the file comes up selected; without one the containing folder is opened with
// xdg-open. The path always travels as one argument (a URI or an argv element), never through a
// shell. Any thread; the D-Bus call waits at most file_reveal_bus_timeout.

#include <chrono>
#include <filesystem>
#include <string>

namespace brenmarlow::platform {

inline constexpr std::chrono::milliseconds file_reveal_bus_timeout{2000};

class FileReveal {
  public:
    virtual ~FileReveal() = default;
    // True when a file manager was asked to show the file.
    virtual bool reveal(const std::filesystem::path& file) = 0;
};

// The session bus's file manager, else xdg-open of the folder, detached.
class SystemFileReveal final : public FileReveal {
  public:
    bool reveal(const std::filesystem::path& file) override;
};

// "file://" and the absolute path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace brenmarlow::platform
