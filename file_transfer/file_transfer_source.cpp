/*
 * Turns a local regular file into the start, chunk and complete frames that send it.
 * `open_file_transfer_source` opens and measures the file, checks that the chunk count fits 32
 * bits and stamps the source with an id from `make_file_transfer_id`. `next_file_transfer_frame`
 * is then called repeatedly; it moves the phase from start_pending through sending_chunks and
 * chunks_done to finished, reading each chunk with pread at its offset. The id mixes the absolute
 * path, size, chunk size and modification time, so an unchanged file sent with the same chunk size
 * gets the same id.
 */
#include "file_transfer/file_transfer_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "file_transfer/file_transfer_naming.h"

namespace brenmarlow::client {
namespace {

// Seconds between 1601-01-01 and 1970-01-01, the offset of the file-time epoch.
constexpr std::uint64_t file_time_epoch_offset_s = 11644473600ULL;

// Uses the standard 64-bit FNV-1a offset basis and prime: each byte is XORed in, then the hash is
// multiplied, wrapping modulo 2^64.
std::uint64_t fnv1a_64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Converts the modification time to 100 ns ticks since 1601, dropping anything finer than 100 ns.
// For example, tv_sec 0 and tv_nsec 150 give 11644473600 * 10^7 + 1.
std::uint64_t file_time_100ns(const struct stat& status) {
    const auto seconds =
        static_cast<std::uint64_t>(status.st_mtim.tv_sec) + file_time_epoch_offset_s;
    return seconds * 10000000ULL + static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 100U;
}

}  // namespace

std::string make_file_transfer_id(const std::filesystem::path& path, std::uint64_t size,
                                  std::uint32_t chunk_size) {
    // Normalizing the absolute path makes "a/./b" and "a/b", taken from the same working
    // directory, hash alike.
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    struct stat status {};
    // The time comes from a second stat by path, not from an opened descriptor; a failure throws
    // with errno.
    if (::stat(absolute.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "last_write_time");
    }
    // The fields are joined with newlines before hashing, e.g. "/home/x.txt\n600000\n262144\n"
    // followed by the tick count.
    std::string text = absolute.native();
    text += '\n' + std::to_string(size) + '\n' + std::to_string(chunk_size) + '\n' +
            std::to_string(file_time_100ns(status));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a_64(text)));
    return std::string("ft-") + hex;
}

FileTransferSource open_file_transfer_source(
    const std::filesystem::path& path, std::uint32_t chunk_size,
    std::optional<file_transfer::FileDropPoint> drop_point) {
    FileTransferSource source;
    source.path = path;
    // Non-blocking so that a path swapped for a FIFO cannot hang the send loop in open.
    source.input = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    source.name = sanitize_file_name(path);
    // This check must come before the chunk count below, which divides by chunk_size.
    if (chunk_size == 0) {
        throw std::invalid_argument("File transfer chunk size must be greater than 0.");
    }
    if (!source.input) throw std::runtime_error("Failed to open file transfer source.");
    struct stat status {};
    if (::fstat(source.input.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "file_size");
    }
    // Directories, devices and FIFOs are refused with the same message as a failed open.
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("Failed to open file transfer source.");
    source.size = static_cast<std::uint64_t>(status.st_size);
    // The count rounds up. For example, 600000 bytes at 262144 per chunk is 2 full chunks plus a
    // 75712-byte tail, so 3 chunks; an empty file gives 0.
    const std::uint64_t chunks = source.size / chunk_size + (source.size % chunk_size != 0 ? 1 : 0);
    if (chunks > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("File transfer has too many chunks.");
    }
    source.chunk_size = chunk_size;
    source.chunks = static_cast<std::uint32_t>(chunks);
    source.timestamp_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    source.drop_point = drop_point;
    source.id = make_file_transfer_id(path, source.size, chunk_size);
    return source;
}

std::optional<protocol::Frame> next_file_transfer_frame(FileTransferSource& source) {
    // Each call advances the phase and returns at most one frame, so a caller loops until nothing
    // comes back.
    switch (source.phase.load()) {
        case FileTransferSource::start_pending: {
            source.phase.store(FileTransferSource::sending_chunks);
            file_transfer::FileStart start;
            start.id = source.id;
            start.name = source.name;
            start.size = source.size;
            start.chunk_size = source.chunk_size;
            start.timestamp = source.timestamp_ms;
            start.drop_point = source.drop_point;
            return make_frame(protocol::MessageType::file_start,
                              file_transfer::encode_file_start(start));
        }
        case FileTransferSource::sending_chunks: {
            // For an empty file, bytes_sent 0 already equals size 0 on the first call here, so it
            // falls straight through to the complete frame.
            if (source.bytes_sent < source.size) {
                const std::uint64_t wanted =
                    std::min<std::uint64_t>(source.chunk_size, source.size - source.bytes_sent);
                file_transfer::FileChunk chunk;
                chunk.id = source.id;
                chunk.sequence = source.next_sequence;
                chunk.offset = source.bytes_sent;
                chunk.bytes.resize(static_cast<std::size_t>(wanted));
                std::size_t filled = 0;
                // pread may return fewer bytes than asked, so this loops until the chunk is full
                // and retries on EINTR. A zero return means the file ended early, and that throws.
                while (filled < chunk.bytes.size()) {
                    const ssize_t got = ::pread(source.input.get(), chunk.bytes.data() + filled,
                                                chunk.bytes.size() - filled,
                                                static_cast<off_t>(source.bytes_sent + filled));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) throw std::runtime_error("Failed to read file transfer chunk.");
                    filled += static_cast<std::size_t>(got);
                }
                ++source.next_sequence;
                source.bytes_sent += wanted;
                return make_frame(protocol::MessageType::file_chunk,
                                  file_transfer::encode_file_chunk(chunk));
            }
            // The file is closed as soon as the last byte is read, before the complete frame goes
            // out.
            source.input.reset();
            source.phase.store(FileTransferSource::chunks_done);
            [[fallthrough]];
        }
        case FileTransferSource::chunks_done: {
            source.phase.store(FileTransferSource::finished);
            file_transfer::FileComplete complete;
            complete.id = source.id;
            complete.size = source.size;
            complete.chunks = source.chunks;
            return make_frame(protocol::MessageType::file_complete,
                              file_transfer::encode_file_complete(complete));
        }
        // Once finished, every further call returns nothing.
        default:
            return std::nullopt;
    }
}

}  // namespace brenmarlow::client
