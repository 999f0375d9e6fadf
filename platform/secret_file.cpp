/*
 * Reads and writes small secret files without following links. Reads open with O_NOFOLLOW and
 * accept only regular files. Writes go to a randomly named 0600 file beside the target, which is
 * synced and then renamed over it. FileCloser and WipedBuffer tie closing and wiping to scope, so
 * every early throw from `fail` still cleans up.
 */
#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/fd_io.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;

// Closes its descriptor on scope exit; a negative value means there is nothing to close.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Wipes the gathered file content on every exit, including a throw from `fail`.
struct WipedBuffer {
    std::string text;
    ~WipedBuffer() { wipe_secret(text); }
};

[[noreturn]] void fail(std::string_view verb, std::string_view noun,
                       std::string_view tail = " file.") {
    // fail("Cannot read", "token") throws "Cannot read the token file."; with the other tail it
    // reads "Cannot close the token file after writing.".
    throw std::runtime_error(std::string(verb) + " the " + std::string(noun) + std::string(tail));
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// 16 random hex digits, so concurrent writers never pick the same temporary name.
std::string temporary_suffix() {
    std::array<unsigned char, 8> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        // getrandom may fill fewer bytes than asked, so the loop continues from `filled` until all
        // 8 are set; EINTR retries.
        const ssize_t count = ::getrandom(random.data() + filled, random.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(count);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char byte : random) {
        // Each byte gives two digits, high nibble first: 0x3c becomes "3c", so 8 bytes become 16
        // characters.
        suffix += digits[byte >> 4];
        suffix += digits[byte & 0x0F];
    }
    return suffix;
}

}  // namespace

void wipe_secret(std::string& text) noexcept {
    // Growing to capacity covers bytes past the current length left by earlier, longer contents.
    // clear then leaves an empty string over a zeroed buffer.
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

void create_private_directories(const fs::path& folder) {
    fs::path current;
    // An absolute path yields "/" first, so `current` runs "/", "/a", "/a/b". EEXIST is skipped,
    // so existing folders keep their modes.
    for (const fs::path& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            throw fs::filesystem_error("create_directories", folder,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

std::string read_secret_file(const fs::path& path, std::string_view noun) {
    // O_NONBLOCK keeps open from hanging on a FIFO placed at the path, which fstat then rejects as
    // not regular. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A link (ELOOP) reads like a missing file: the writer replaces it, nobody follows it.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return {};
        }
        fail("Cannot open", noun);
    }
    const FileCloser closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        fail("Cannot inspect", noun);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    WipedBuffer content;
    std::array<char, 512> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        // On a read error the stack chunk is zeroed before `fail` throws; WipedBuffer wipes the
        // text gathered so far as the stack unwinds.
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::explicit_bzero(buffer.data(), buffer.size());
            fail("Cannot read", noun);
        }
        content.text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::explicit_bzero(buffer.data(), buffer.size());
    // Trimming works on a view, so only the returned copy outlives the wiped buffer. "abc\n"
    // returns "abc", and a file holding only white space reads as empty.
    std::string_view text = content.text;
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

void replace_secret_file(const fs::path& path, std::string_view content, std::string_view noun) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        create_private_directories(folder);
    }
    // "token" becomes "token.tmp-" plus 16 hex digits. The file sits in the same folder, so the
    // rename stays on one file system.
    const fs::path temporary = path.string() + ".tmp-" + temporary_suffix();
    // O_EXCL with O_NOFOLLOW fails on anything already at the temporary name, link or file,
    // instead of opening it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("Cannot create", noun);
    }
    try {
        // The umask may have narrowed the mode further; never wider than 0600 either way.
        if (::fchmod(fd, 0600) != 0) {
            fail("Cannot create", noun);
        }
        if (!write_fully(fd, std::as_bytes(std::span(content)))) {
            fail("Cannot write", noun);
        }
        if (::fsync(fd) != 0) {
            fail("Cannot write", noun);
        }
        // fd is cleared before close, so the catch block does not close it a second time when
        // close fails.
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            fail("Cannot close", noun, " file after writing.");
        }
        // rename swaps the entry at `path`, a symbolic link included, and leaves any link target
        // untouched.
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            fail("Cannot create", noun);
        }
    } catch (...) {
        // Closes the descriptor if it is still open and unlinks the temporary name before
        // rethrowing, so no .tmp- file remains.
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        throw;
    }
    // Durability of the rename; the new file is already in place if this fails.
    const int folder_fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // "." covers a bare file name; a folder that cannot be opened or synced is passed over
    // silently.
    if (folder_fd >= 0) {
        (void)::fsync(folder_fd);
        ::close(folder_fd);
    }
}

}  // namespace brenmarlow::platform
