/*
 * Reads files holding secrets or settings and limits where copies of their bytes remain.
 * read_private_file opens without following links and checks the opened file's type and mode
 * before reading. read_descriptor then appends its contents, growing the buffer by copying and
 * wiping the old storage. read_secret_file trims white space and refuses an empty result. Also
 * trims setting text and resolves paths relative to a configuration file's folder.
 */
#include "protocol/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::protocol {
namespace {

std::string octal_mode(mode_t mode) {
    char text[8];
    // Keeps the permission and special bits as four octal digits, such as 0644.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// Empty or all-white-space text gives an empty view. Any other result views the same buffer, so it
// is valid only while text is.
std::string_view trim_white_space(std::string_view text) {
    const std::size_t first = text.find_first_not_of(setting_white_space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(setting_white_space) - first + 1);
}

// Absolute paths are returned unchanged. A relative one is joined to the config file's folder and
// normalized: "etc/app.conf" with "../key" gives "key". With "app.conf" there is no folder, so the
// path is returned as given.
std::string resolve_config_relative_path(std::string_view config_path, std::string_view path) {
    const std::filesystem::path value(path);
    if (value.is_absolute()) {
        return std::string(path);
    }
    const std::filesystem::path folder = std::filesystem::path(config_path).parent_path();
    if (folder.empty()) {
        return std::string(path);
    }
    return (folder / value).lexically_normal().string();
}

ScopedDescriptor::~ScopedDescriptor() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// Appends until end of file and retries reads interrupted by signals. On a read error it returns
// false and may leave partial data in out.
bool read_descriptor(int descriptor, std::string& out) {
    struct stat status {};
    // Reserves the file size plus one, so a regular file normally fits without the buffer ever
    // growing.
    std::size_t capacity = 4096;
    if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
        capacity = static_cast<std::size_t>(status.st_size) + 1;
    }
    out.reserve(out.size() + capacity);
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            secure_wipe(chunk, sizeof chunk);
            return false;
        }
        if (count == 0) {
            break;
        }
        const auto length = static_cast<std::size_t>(count);
        // Rather than letting append reallocate and drop the old buffer unwiped, copies into a
        // buffer twice the needed size and wipes the old one before the swap.
        if (out.size() + length > out.capacity()) {
            std::string larger;
            larger.reserve((out.size() + length) * 2);
            larger.assign(out);
            wipe_text(out);
            out.swap(larger);
        }
        out.append(chunk, length);
    }
    // The stack chunk held file bytes too.
    secure_wipe(chunk, sizeof chunk);
    return true;
}

void read_private_file(const std::string& path, std::string_view label, std::string& out) {
    const std::string name(label);
    // O_NOFOLLOW: a link could point a privileged reader at another user's file. O_NONBLOCK: a
    // FIFO put in the file's place must not stall start-up; it is refused below.
    const ScopedDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The system's reason follows the path: "No such file or directory", "Permission denied".
    const auto cannot_open = [&name, &path](int code) {
        return std::runtime_error("Cannot open " + name + ": " + path + " (" +
                                  std::generic_category().message(code) + ")");
    };
    if (file.get() < 0) {
        if (errno == ELOOP) {
            throw std::invalid_argument(name + " must not be a symbolic link: " + path);
        }
        throw cannot_open(errno);
    }
    // fstat on the open descriptor checks the very file that will be read, even if the path is
    // replaced afterwards.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw cannot_open(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::invalid_argument(name + " must be a regular file: " + path);
    }
    // Mode 0640 passes; 0644 fails because others can read, and 0660 fails because the group can
    // write.
    if ((status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
        throw std::invalid_argument(name + " " + path + " has mode " + octal_mode(status.st_mode) +
                                    "; a secret file must not be readable by others or "
                                    "writable by anyone but its owner (use mode 0600 or 0640).");
    }
    // A read error reports only the path, with no system reason.
    if (!read_descriptor(file.get(), out)) {
        throw std::runtime_error("Cannot open " + name + ": " + path);
    }
}

std::string read_secret_file(const std::string& path, std::string_view label) {
    WipedText content;
    read_private_file(path, label, content.text);
    // Only the trimmed part of the raw text is copied into the returned string.
    const std::string_view secret = trim_white_space(content.text);
    if (secret.empty()) {
        throw std::invalid_argument(std::string(label) + " cannot be empty: " + path);
    }
    return std::string(secret);
}

// Resizing to the capacity first makes the wipe cover the bytes past the current size as well.
void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());
    secure_wipe(text);
}

}  // namespace brenmarlow::protocol
