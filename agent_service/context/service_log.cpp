#include "agent_service/context/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/data_directories.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_service {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

const std::string previous_name =
    std::string(service_log_file_name) + std::string(service_log_previous_suffix);

// Rotation inside the pinned Logs folder; a link or anything but a file at the name is left be.
void rotate_at(int folder, const char* name, const char* previous) noexcept {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) < service_log_rotation_bytes) {
        return;
    }
    // rename replaces the older file in one step; a failure only keeps the log growing.
    (void)::renameat(folder, name, folder, previous);
}

// Makes an opened folder or file ours with exactly `mode`, whatever it was left with; false
// when it cannot be, so nothing is written where others may read or change it.
bool make_private(int fd, mode_t mode) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    if (status.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
        return false;
    }
    return (status.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// The Logs folder, made 0700 when missing (and put right when it exists otherwise), opened
// without following a link at any step below the data folder.
UniqueFd open_log_folder(const fs::path& data_directory) {
    std::error_code ignored;
    fs::create_directories(data_directory, ignored);
    const UniqueFd data(
        ::open(data_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) {
        return UniqueFd();
    }
    const std::string folder(service_log_folder_name);
    if (::mkdirat(data.get(), folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return UniqueFd();
    }
    UniqueFd logs(
        ::openat(data.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!logs || !make_private(logs.get(), 0700)) {
        return UniqueFd();
    }
    return logs;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t cut = limit;
    // Step back over continuation bytes so a multi-byte character is kept whole or dropped.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

}  // namespace

fs::path service_log_path(const fs::path& data_directory) {
    return data_directory / std::string(service_log_folder_name) /
           std::string(service_log_file_name);
}

std::string format_service_log_line(std::chrono::system_clock::time_point now, pid_t pid,
                                    std::string_view event) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto since_second = now - std::chrono::system_clock::from_time_t(seconds);
    if (since_second < std::chrono::system_clock::duration::zero()) {
        since_second += std::chrono::seconds(1);
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_second).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d service_pid=%ld ",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(millis), static_cast<long>(pid));
    std::string line(stamp);
    line.append(event);
    line.append("\r\n");
    return line;
}

void write_service_log(std::string_view event) noexcept {
    try {
        write_service_log(platform::machine_data_directory(), event,
                          std::chrono::system_clock::now());
    } catch (...) {
        // The data folder cannot be resolved: the line is lost, the service goes on.
    }
}

void write_service_log(const fs::path& data_directory, std::string_view event,
                       std::chrono::system_clock::time_point now) noexcept {
    try {
        const UniqueFd folder = open_log_folder(data_directory);
        if (!folder) {
            return;
        }
        const std::string name(service_log_file_name);
        rotate_at(folder.get(), name.c_str(), previous_name.c_str());
        const std::string line = format_service_log_line(now, ::getpid(), event);
        // O_NONBLOCK: a FIFO planted at the name must not hang the service.
        const UniqueFd file(::openat(folder.get(), name.c_str(),
                                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                                         O_NONBLOCK | O_NOCTTY,
                                     0600));
        struct stat status {};
        if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            !make_private(file.get(), 0600)) {
            return;
        }
        // One write per line: a short write leaves a partial line, which is as lost as any.
        (void)::write(file.get(), line.data(), line.size());
    } catch (...) {
        // Allocation failures lose the line too.
    }
}

void rotate_service_log(const fs::path& log_path) noexcept {
    try {
        const UniqueFd folder(::open(log_path.parent_path().c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            return;
        }
        const std::string name = log_path.filename().string();
        const std::string previous = name + std::string(service_log_previous_suffix);
        rotate_at(folder.get(), name.c_str(), previous.c_str());
    } catch (...) {
    }
}

std::string quoted_log_text(std::string_view text) {
    text = text.substr(0, utf8_cut(text, service_log_quoted_text_limit_bytes));
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted.append(escaped);
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::string windows_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may not be the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    const std::string unknown = "Unknown error " + std::to_string(code);
    if (text == nullptr || *text == '\0' || unknown == text) {
        return "errno " + std::to_string(code);
    }
    std::string message(text);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return message + " (" + std::to_string(code) + ")";
}

}  // namespace brenmarlow::agent_service
