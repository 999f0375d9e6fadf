#pragma once
// One local file turned into the frames that send it: a file-start, numbered file-chunks and a
// file-complete. A source is used by one sending thread alone and is not reused; its phase is
// atomic so that a progress reader may look at it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"

namespace brenmarlow::client {

inline constexpr std::uint32_t viewer_file_chunk_bytes = 262144;

// An atomic phase word that a source can still be returned by value with.
class FileTransferPhase {
  public:
    explicit FileTransferPhase(std::uint32_t value) : value_(value) {}
    FileTransferPhase(FileTransferPhase&& other) noexcept : value_(other.load()) {}
    FileTransferPhase& operator=(FileTransferPhase&& other) noexcept {
        store(other.load());
        return *this;
    }
    std::uint32_t load() const { return value_.load(); }
    void store(std::uint32_t value) { value_.store(value); }

  private:
    std::atomic<std::uint32_t> value_;
};

struct FileTransferSource {
    enum Phase : std::uint32_t {
        start_pending = 0,
        sending_chunks = 1,
        chunks_done = 2,
        finished = 3
    };

    std::filesystem::path path;
    platform::UniqueFd input;
    std::string id;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t chunk_size = 0;
    std::uint32_t chunks = 0;
    std::uint64_t timestamp_ms = 0;  // Unix time when opened
    std::optional<file_transfer::FileDropPoint> drop_point;
    std::uint64_t bytes_sent = 0;
    std::uint32_t next_sequence = 0;
    FileTransferPhase phase{start_pending};
};

// Opens the file for reading. std::invalid_argument "File transfer chunk size must be greater
// than 0." or "File transfer has too many chunks."; std::runtime_error "Failed to open file
// transfer source."; std::system_error for a name that is not UTF-8 (EILSEQ) or a size or time
// that cannot be read.
FileTransferSource open_file_transfer_source(
    const std::filesystem::path& path, std::uint32_t chunk_size,
    std::optional<file_transfer::FileDropPoint> drop_point = std::nullopt);

// The next frame to send, or nothing once the file-complete went out. std::runtime_error
// "Failed to read file transfer chunk." when the file got shorter.
std::optional<protocol::Frame> next_file_transfer_frame(FileTransferSource& source);

// "ft-" and the 64-bit FNV-1a of the absolute path, size, chunk size and last-write time (100 ns
// units since 1601), as 16 lower-case hex digits: an unchanged file always gets the same id.
std::string make_file_transfer_id(const std::filesystem::path& path, std::uint64_t size,
                                  std::uint32_t chunk_size);

}  // namespace brenmarlow::client
