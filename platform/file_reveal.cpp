/*
 * Asks the session bus's FileManager1 service to show one file. When that call fails, it looks for
 * xdg-open on PATH and runs it on the parent folder in a detached grandchild. reveal makes the
 * path absolute first, since both the URI and the folder come from it. file_uri percent-encodes
 * the path so it travels as one string inside the ShowItems call.
 */
#include "platform/file_reveal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/exec_support.h"

extern char** environ;

namespace brenmarlow::platform {
namespace {

bool show_items_on_session_bus(const std::filesystem::path& file) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return false;
    }
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const auto timeout_us =
        std::chrono::duration_cast<std::chrono::microseconds>(file_reveal_bus_timeout).count();
    // The timeout is set on the bus before the call, so a missing or hung file manager costs at
    // most file_reveal_bus_timeout. If the timeout cannot be set, the call is skipped.
    bool shown = sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout_us)) >= 0;
    if (shown) {
        const std::string uri = file_uri(file);
        // ShowItems takes an array of URIs, here exactly one, and a startup id, passed empty.
        shown = sd_bus_call_method(bus, "org.freedesktop.FileManager1",
                                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                   "ShowItems", &error, &reply, "ass", 1, uri.c_str(), "") >= 0;
    }
    // These releases run whether or not the method call was made.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return shown;
}

// Searches each PATH folder in order for an executable `program` and returns the first full path,
// or an empty string when no folder has it.
std::string find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    // Without PATH, a fixed default list is searched instead.
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty entry is skipped rather than meaning the working directory. For example,
        // "/usr/bin::/bin" checks /usr/bin/xdg-open, then /bin/xdg-open.
        if (!folder.empty()) {
            const std::string candidate = std::string(folder) + "/" + std::string(program);
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        // The last folder has no colon after it, so once it is checked the search ends.
        if (colon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(colon + 1);
    }
}

// A grandchild in its own session, so it outlives us and leaves no zombie behind; everything
// it needs is prepared before the fork, since only async-signal-safe calls may follow it.
bool open_folder_detached(const std::filesystem::path& folder) {
    const std::string program = find_on_path("xdg-open");
    if (program.empty()) {
        return false;
    }
    // argv points into these two locals, which stay alive in the child's copy of memory until
    // execve.
    std::string argument0 = program;
    std::string argument1 = folder.string();
    std::vector<char*> argv{argument0.data(), argument1.data(), nullptr};
    // With O_CLOEXEC the parent's copy reaches no other program. The copies dup2 makes on 0 to 2
    // in the grandchild lose that flag and survive execve.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        // A failed group drop ends the child with 127 before anything runs, so reveal reports
        // false.
        if (exec_support::drop_effective_group() != 0) {
            ::_exit(127);
        }
        // The first child exits right after this fork, and that exit is what the waitpid below
        // collects.
        if (::fork() != 0) {
            ::_exit(0);
        }
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::close_range(3, ~0U, 0);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    ::close(null_fd);
    // A failed fork leaves nothing to wait for.
    if (child < 0) {
        return false;
    }
    int status = 0;
    // waitpid is retried on EINTR.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit of 0 from the first child says only that it reached its second fork, not that
    // xdg-open started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool SystemFileReveal::reveal(const std::filesystem::path& file) {
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    // The folder fallback runs only when the bus call fails.
    return show_items_on_session_bus(absolute) || open_folder_detached(absolute.parent_path());
}

std::string file_uri(const std::filesystem::path& absolute_path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Unreserved ASCII and '/' are copied as they are. Every other byte becomes %XX, and that
    // includes each byte of a multibyte UTF-8 character.
    for (const unsigned char byte : absolute_path.string()) {
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~' || byte == '/';
        if (plain) {
            uri += static_cast<char>(byte);
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0x0F];
        }
    }
    return uri;
}

}  // namespace brenmarlow::platform
