#pragma once
// The host's end of a file transfer: file-start, numbered file-chunks and a file-complete (or a
// file-cancel) become one file in the receive folder or in the folder under the viewer's drop
// point, and every frame gets a FileStatus answer.
//
// Every file operation goes through one descriptor of the target folder with a single name, so
// no link is followed and the folder cannot be swapped underneath. The bytes go into an
// exclusive "<name>.part" (0600); completion renames it to the first free name of "name.ext",
// "name (2).ext", ... without replacing anything. An abort removes only the partial file this
// transfer created (checked by device and inode), so existing files stay byte-identical.
//
// Threading: one receiver per host session, used by the receive thread only; no lock. Access
// scopes are created and released on that thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/file_transfer.h"
#include "protocol/frame.h"

namespace brenmarlow::client {

// While an object lives, file operations of the thread that made it act with the rights the
// scope grants (the desktop user's, for a drop into that user's folders).
class FileTransferAccessScope {
  public:
    virtual ~FileTransferAccessScope() = default;
};

using FileTransferAccessScopeFactory = std::function<std::unique_ptr<FileTransferAccessScope>()>;

struct FileTransferDestination {
    std::filesystem::path directory;
    FileTransferAccessScopeFactory access_scope_factory;  // may be empty
};

struct FileTransferReceiveResult {
    file_transfer::FileStatus status;
    std::optional<std::filesystem::path> last_completed_path;
    bool placed_at_drop_target = false;
};

// Longest file name the receiver creates, in bytes.
inline constexpr std::size_t max_received_name_bytes = 255;

// Name a received file is stored under: a leading "." gets "_" in front so that the file cannot
// hide or configure a shell. `copy_number` 1 is the plain name, 2 and up add " (N)" before the
// extension; the stem is cut at a character boundary so the name and any ".part" suffix fit.
std::string received_file_name_candidate(const std::string& name, std::uint32_t copy_number);

class FileTransferReceiver {
  public:
    using DestinationResolver =
        std::function<std::optional<FileTransferDestination>(const file_transfer::FileStart&)>;

    // std::invalid_argument "File transfer receive directory cannot be empty."; the folder and
    // its parents are created (std::filesystem::filesystem_error on failure).
    explicit FileTransferReceiver(const std::filesystem::path& receive_directory,
                                  DestinationResolver resolver = {});
    ~FileTransferReceiver();
    FileTransferReceiver(const FileTransferReceiver&) = delete;
    FileTransferReceiver& operator=(const FileTransferReceiver&) = delete;

    // Handles one frame of type 7 to 10. Never throws: protocol and check failures answer
    // "rejected", file-system failures "failed", with the sentence as `reason`.
    FileTransferReceiveResult handle_message(const protocol::Frame& frame);

    const std::filesystem::path& receive_directory() const { return receive_directory_; }
    bool has_active_transfer() const { return active_ != nullptr; }

  private:
    struct ActiveTransfer;

    void start(const file_transfer::FileStart& start);
    void write_chunk(const file_transfer::FileChunk& chunk);
    void complete(const file_transfer::FileComplete& complete);
    void abort_active() noexcept;

    std::filesystem::path receive_directory_;
    DestinationResolver resolver_;
    std::unique_ptr<ActiveTransfer> active_;
    std::optional<std::filesystem::path> last_completed_path_;
    bool placed_at_drop_target_ = false;
};

}  // namespace brenmarlow::client
