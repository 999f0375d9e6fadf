/*
 * Seals a short session plaintext with a protected-data key and stores it behind a fixed head, and
 * reverses that on read. On the write path, protect seals the plaintext, and the blob is framed as
 * magic, version and a little-endian u32 length, then committed through a temporary file, a rename
 * and an fsync of the folder. On the read path, read_session_file_bytes loads the whole file, the
 * frame is checked, and unprotect opens the blob. Both directions get their entropy from
 * protected_session_entropy for the purpose, so a reader must pass the same purpose the writer
 * used. Intermediate buffers are held in WipedBytes.
 */
#include "account/protected_session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/fd_io.h"
#include "platform/secret_file.h"
#include "platform/unique_fd.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::account {

namespace fs = std::filesystem;
using protocol::Bytes;
using protocol::ByteView;

namespace {

constexpr std::string_view magic = "BMDPAPI";
constexpr std::uint8_t file_version = 1;
// The head is 12 bytes: 7 of magic, 1 of version and 4 of length. This puts the version at offset
// 7 and the length at offsets 8 to 11.
constexpr std::size_t head_bytes = 12;

using protocol::WipedBytes;

// Rejects a plaintext that is empty or over 65536 bytes before sealing. Any runtime_error from the
// platform is replaced with a fixed text, so its detail is not passed up.
Bytes protect(const platform::ProtectedDataKey& key, ByteView plaintext, ByteView purpose) {
    if (plaintext.empty() || plaintext.size() > protected_plaintext_limit_bytes) {
        throw std::invalid_argument("DPAPI plaintext is outside the allowed size.");
    }
    const WipedBytes entropy{protected_session_entropy(purpose)};
    try {
        return platform::seal_protected_data(key, plaintext, entropy.bytes);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Protected data could not protect the account session.");
    }
}

// Applies the same pattern to the other direction, with a bound of 262144 bytes on the sealed
// blob.
Bytes unprotect(const platform::ProtectedDataKey& key, ByteView blob, ByteView purpose) {
    if (blob.empty() || blob.size() > protected_blob_limit_bytes) {
        throw std::invalid_argument("DPAPI protected data is outside the allowed size.");
    }
    const WipedBytes entropy{protected_session_entropy(purpose)};
    try {
        return platform::open_protected_data(key, blob, entropy.bytes);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Protected data could not unprotect the account session.");
    }
}

// Returns the whole file in one buffer, sized from fstat.
Bytes read_session_file_bytes(const fs::path& path) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the start.
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) {
            throw std::runtime_error("DPAPI session path is not a regular file.");
        }
        throw std::runtime_error("Could not open the DPAPI session file.");
    }
    struct stat status {};
    // fstat checks the object that was actually opened, not whatever the path names now.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error("DPAPI session path is not a regular file.");
    }
    // Allows at most 12 + 262144 = 262156 bytes; an empty file is refused here.
    if (status.st_size <= 0 ||
        static_cast<std::uint64_t>(status.st_size) > head_bytes + protected_blob_limit_bytes) {
        throw std::runtime_error("DPAPI session file size is invalid.");
    }
    WipedBytes bytes{Bytes(static_cast<std::size_t>(status.st_size))};
    std::size_t filled = 0;
    while (filled < bytes.bytes.size()) {
        const ssize_t count =
            ::read(fd.get(), bytes.bytes.data() + filled, bytes.bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes before the buffer is full means the file shrank after fstat, and
        // counts as a failure.
        if (count <= 0) {
            throw std::runtime_error("Could not read the DPAPI session file.");
        }
        filled += static_cast<std::size_t>(count);
    }
    return std::move(bytes.bytes);
}

}  // namespace

// The result is always 32 bytes. For example, the 20-byte label followed by a purpose is hashed as
// a single text.
Bytes protected_session_entropy(ByteView purpose) {
    if (purpose.empty() || purpose.size() > 128) {
        throw std::invalid_argument("DPAPI purpose is invalid.");
    }
    Bytes text(protected_data_label.begin(), protected_data_label.end());
    text.insert(text.end(), purpose.begin(), purpose.end());
    return protocol::sha256(text);
}

void write_protected_session_file(const fs::path& path, ByteView plaintext, ByteView purpose,
                                  const platform::ProtectedDataKey& key) {
    // The blob lives only inside the inner scope, so it is released before any file I/O begins.
    WipedBytes image;
    {
        const Bytes blob = protect(key, plaintext, purpose);
        image.bytes.assign(magic.begin(), magic.end());
        image.bytes.push_back(file_version);
        // Example: a 300-byte blob is stored as length bytes 2C 01 00 00, which makes a 312-byte
        // image.
        protocol::append_u32_le(image.bytes, static_cast<std::uint32_t>(blob.size()));
        image.bytes.insert(image.bytes.end(), blob.begin(), blob.end());
    }
    // A path with no folder part is written into the current folder.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    platform::create_private_directories(folder);
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // The process id and a millisecond tick make the name per write. O_EXCL below fails rather
    // than reuse an existing file.
    const fs::path temporary =
        path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ticks);
    bool written = false;
    {
        const platform::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            throw std::runtime_error("Could not create the DPAPI session file.");
        }
        written = platform::write_fully(fd.get(), std::as_bytes(std::span(image.bytes))) &&
                  ::fsync(fd.get()) == 0;
    }
    // rename swaps the new file in over the old one in one step. On any failure the temporary file
    // is removed, so the old file is left as it was.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("Could not commit the DPAPI session file.");
    }
    // Flushing the folder makes the rename durable. A failure here throws even though the new file
    // is already in place.
    const platform::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0) {
        throw std::runtime_error("Could not commit the DPAPI session file.");
    }
}

Bytes read_protected_session_file(const fs::path& path, ByteView purpose,
                                  const platform::ProtectedDataKey& key) {
    const WipedBytes raw{read_session_file_bytes(path)};
    const Bytes& bytes = raw.bytes;
    // The size check comes first, so bytes 0 to 11 can be indexed.
    if (bytes.size() < head_bytes || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0 ||
        bytes[magic.size()] != file_version) {
        throw std::invalid_argument("DPAPI session file has an invalid version.");
    }
    // Decodes little-endian. For example, bytes 2C 01 00 00 give 300.
    const std::uint32_t length =
        static_cast<std::uint32_t>(bytes[8]) | static_cast<std::uint32_t>(bytes[9]) << 8 |
        static_cast<std::uint32_t>(bytes[10]) << 16 | static_cast<std::uint32_t>(bytes[11]) << 24;
    // The length must cover the rest of the file exactly. A 312-byte file passes only with length
    // 300.
    if (length < 1 || length > protected_blob_limit_bytes || bytes.size() != head_bytes + length) {
        throw std::invalid_argument("DPAPI session file has an invalid payload length.");
    }
    WipedBytes plaintext{unprotect(key, ByteView(bytes).subspan(head_bytes), purpose)};
    // On read, a session plaintext must be 1 to 4096 bytes, a narrower range than the 65536
    // allowed when sealing.
    if (plaintext.bytes.empty() ||
        plaintext.bytes.size() > protected_session_plaintext_limit_bytes) {
        throw std::invalid_argument("DPAPI session plaintext has an invalid size.");
    }
    return std::move(plaintext.bytes);
}

}  // namespace brenmarlow::account
