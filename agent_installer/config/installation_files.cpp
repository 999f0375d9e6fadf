/*
 * Reads, writes and appends the installer's files through one strict procedure, and handles the
 * device_id entry of the client configuration. write_strictly serves all three writers, which
 * differ only in truncating versus appending and in their message texts; the log helpers build
 * timestamped lines on top of append_log_file. A device id flows from read_installed_device_id
 * through choose_device_id into personalize_client_config. write_personalized_client_config reads,
 * rewrites and writes client.public.conf in place.
 */
#include "agent_installer/config/installation_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/install_locations.h"
#include "agent_package/generated_config_value.h"
#include "platform/unique_fd.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::UniqueFd;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

constexpr const char* invalid_file = "Agent installation file is missing or invalid.";
constexpr const char* invalid_folder = "Agent installation directory is missing or invalid.";

// Messages for one writer: refusing a non-regular target, failing to open or set up, failing to
// write or flush, and failing to close.
struct WriterTexts {
    const char* refusal;
    const char* open;
    const char* write;
    const char* close;
};

enum class WriteMode { truncate, append };

bool is_folder(const std::filesystem::path& path) {
    const PathInspection found = inspect_install_path(path);
    return found.exists && found.is_directory;
}

bool is_regular(const std::filesystem::path& path) {
    const PathInspection found = inspect_install_path(path);
    return found.exists && found.is_regular_file;
}

// The one procedure of every writer.
void write_strictly(const std::filesystem::path& path, std::string_view content, WriteMode mode,
                    const WriterTexts& texts) {
    // A bare file name has an empty parent, so "." stands in to be checked and opened as the
    // current folder.
    const std::filesystem::path parent =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (!is_folder(parent)) refuse(invalid_folder);
    // An existing non-regular path is refused before anything is opened.
    const PathInspection existing = inspect_install_path(path);
    if (existing.exists && !existing.is_regular_file) refuse(texts.refusal);

    // O_NOFOLLOW makes this open fail when the folder's last component is a symbolic link.
    const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) refuse(invalid_folder);
    const std::string name = path.filename().string();
    // The file name alone decides the mode and whether the agent group owns the file.
    const InstalledFileAccess access = installed_file_access(name);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (mode == WriteMode::truncate ? 0 : O_APPEND);
    // Held bare so that the result of close can be checked once everything is written.
    const int file = ::openat(folder.get(), name.c_str(), flags, access.mode);
    if (file < 0) refuse(texts.open);
    // The descriptor has no owner object, so every failure after openat closes it before throwing.
    const auto fail = [file](const char* text) {
        ::close(file);
        refuse(text);
    };
    struct stat status {};
    // The opened object is checked again, since the path may have changed between
    // inspect_install_path and openat.
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) fail(texts.refusal);
    // Truncated only once it is known to be a regular file.
    if (mode == WriteMode::truncate && ::ftruncate(file, 0) != 0) fail(texts.write);
    // Ownership is set only when the effective user is root: owner root, group root unless the
    // name calls for the agent group. A failed group lookup is reported as an open failure.
    if (::geteuid() == 0) {
        gid_t group = 0;
        try {
            if (access.agent_group) group = agent_group_id();
        } catch (const std::runtime_error&) {
            fail(texts.open);
        }
        if (::fchown(file, 0, group) != 0) fail(texts.open);
    }
    // fchmod is applied even to an existing file, because openat's mode only applies on creation
    // and is reduced by the umask.
    if (::fchmod(file, access.mode) != 0) fail(texts.open);
    std::size_t done = 0;
    // Retries on EINTR and continues after partial writes; a write of zero bytes counts as a
    // failure instead of looping forever.
    while (done < content.size()) {
        const ssize_t wrote = ::write(file, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) fail(texts.write);
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(file) != 0) fail(texts.write);
    // The close result is checked, but the folder's fsync result is ignored.
    if (::close(file) != 0) refuse(texts.close);
    ::fsync(folder.get());
    // After writing, the path must still be a regular file and its parent still a folder.
    if (!is_regular(path)) refuse(invalid_file);
    if (!is_folder(parent)) refuse(invalid_folder);
}

// Returns an empty view when the text is all blanks; otherwise it spans from the first to the last
// non-blank, so "  a b \t" gives "a b".
std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view without_trailing_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// Lines split at LF; a last line without LF counts, a final LF starts none.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto stop = end == std::string_view::npos ? text.size() : end;
        visit(text.substr(start, stop - start));
        start = stop + 1;
    }
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, hence the additions; the 19 characters and the
// terminator fit the 32-byte buffer.
std::string local_timestamp_text(std::time_t now) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec));
    return text;
}

void append_installer_log(const std::filesystem::path& log_path, std::string_view message) {
    append_log_file(log_path, local_timestamp_text() + " " + std::string(message) + "\r\n");
}

std::filesystem::path installer_log_path() {
    // The log lies in the parent folder of the install root, not inside it.
    return install_root().parent_path() / "AgentInstaller.log";
}

void log_installer_event(std::string_view message) noexcept {
    // Any exception, including a failed path lookup, is swallowed to keep the noexcept promise.
    try {
        append_installer_log(installer_log_path(), message);
    } catch (...) {
    }
}

std::string read_client_config(const std::filesystem::path& path) {
    // The path is checked before opening and again after reading; a failed open and a failed fstat
    // share one message.
    if (!is_regular(path)) refuse(invalid_file);
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) refuse("Could not read Agent client config.");
    if (!S_ISREG(status.st_mode)) refuse(invalid_file);
    std::string text;
    char buffer[4096];
    // Reads to end of file in 4096-byte chunks, retrying on EINTR.
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse("Could not finish reading Agent client config.");
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!is_regular(path)) refuse(invalid_file);
    return text;
}

void write_installation_file(const std::filesystem::path& path, std::string_view bytes) {
    write_strictly(path, bytes, WriteMode::truncate,
                   {"Refusing to replace a non-regular Agent installation file.",
                    "Could not write Agent installation file.",
                    "Could not finish writing Agent installation file.",
                    "Could not close Agent installation file after writing."});
}

void write_client_config(const std::filesystem::path& path, std::string_view text) {
    write_strictly(
        path, text, WriteMode::truncate,
        {"Refusing to replace a non-regular Agent text file.",
         "Could not write Agent client config.", "Could not finish writing Agent client config.",
         "Could not close Agent client config after writing."});
}

void append_log_file(const std::filesystem::path& path, std::string_view text) {
    write_strictly(path, text, WriteMode::append,
                   {"Refusing to append to a non-regular Agent log file.",
                    "Could not append Brenmarlow Agent installer log.",
                    "Could not finish appending Brenmarlow Agent installer log.",
                    "Could not close Brenmarlow Agent installer log after appending."});
}

// Each line loses any '#' comment and surrounding blanks, and blanks around the key and the value
// are allowed: "  device_id = host-1 # x" gives "host-1". Lines without '=' or with another key
// are skipped. No match gives nullopt; an empty value or a second match throws std::runtime_error.
std::optional<std::string> read_installed_device_id(std::string_view config_text) {
    constexpr std::string_view blanks = " \t\r\n";
    std::optional<std::string> found;
    for_each_line(config_text, [&](std::string_view line) {
        line = trim(line.substr(0, line.find('#')), blanks);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos ||
            trim(line.substr(0, equals), blanks) != "device_id") {
            return;
        }
        const std::string_view value = trim(line.substr(equals + 1), blanks);
        if (value.empty()) refuse("Installed Agent client config has an empty device_id.");
        if (found) refuse("Installed Agent client config has duplicate device_id entries.");
        found = std::string(value);
    });
    return found;
}

// A config without a device_id line also gets a new id, while an empty or duplicated one throws
// instead of being replaced.
std::string choose_device_id(const std::optional<std::string>& existing_config_text) {
    if (existing_config_text) {
        if (auto id = read_installed_device_id(*existing_config_text)) return std::move(*id);
    }
    return "host-" + protocol::random_hex_nonce();
}

// A line counts only when, after any line ends and a '#' comment are cut and leading whitespace is
// skipped, it starts with exactly "device_id=". "  device_id=x" counts; "device_id =x" and "#
// device_id=x" do not.
bool is_device_id_line(std::string_view line) {
    line = without_trailing_line_ends(line);
    line = without_trailing_line_ends(line.substr(0, line.find('#')));
    const auto first = line.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return false;
    return line.substr(first).starts_with("device_id=");
}

std::string personalize_client_config(std::string_view config_text, const std::string& device_id) {
    // An empty id is refused with std::invalid_argument before the generated-value check runs.
    if (device_id.empty()) throw std::invalid_argument("device_id cannot be empty.");
    agent_package::check_generated_config_value(device_id, "device_id");
    const std::string replacement = "device_id=" + device_id;
    std::string result;
    bool replaced = false;
    // Every kept line is rewritten with a bare LF, so CR LF endings become LF. The first device_id
    // line is replaced in place, later ones are dropped, and the entry is appended when there is
    // none. Example: "a=1\r\ndevice_id=old\ndevice_id=x" with "new" gives "a=1\ndevice_id=new\n".
    for_each_line(config_text, [&](std::string_view line) {
        line = without_trailing_line_ends(line);
        if (is_device_id_line(line)) {
            if (replaced) return;
            replaced = true;
            result += replacement + "\n";
            return;
        }
        result.append(line).append("\n");
    });
    if (!replaced) result += replacement + "\n";
    return result;
}

std::string write_personalized_client_config(const std::filesystem::path& folder,
                                             const std::string& device_id) {
    const std::filesystem::path path = folder / "client.public.conf";
    // A missing file is refused here rather than created, so only an unpacked configuration is
    // personalized.
    if (!is_regular(path)) refuse(invalid_file);
    const std::string text = personalize_client_config(read_client_config(path), device_id);
    write_client_config(path, text);
    return text;
}

}  // namespace brenmarlow::agent_installer
