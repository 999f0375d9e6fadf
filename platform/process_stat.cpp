/*
 * Reads whole files under /proc and splits a process's stat line into its command name and the
 * fields after it, giving nothing rather than an error when the process is gone.
 */
#include "platform/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/unique_fd.h"

namespace brenmarlow::platform {

std::optional<std::string> read_process_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        // An interrupted read is retried; any other failure counts as gone.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<ProcessStat> read_process_stat(pid_t pid, const std::filesystem::path& proc_root) {
    const auto text = read_process_file(proc_root / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat stat;
    // With "42 (a) b) R 1 ..." the name is "a) b", fields[0] is "R" and the parent is 1.
    stat.name = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    for (std::string field; rest >> field;) stat.fields.push_back(std::move(field));
    // At least the state and parent fields must be there and the state must be one character;
    // otherwise the text counts as cut short. A parent that is not a number reads as 0.
    if (stat.fields.size() < 2 || stat.fields[0].size() != 1) return std::nullopt;
    stat.state = stat.fields[0][0];
    stat.parent = static_cast<pid_t>(std::strtol(stat.fields[1].c_str(), nullptr, 10));
    return stat;
}

}  // namespace brenmarlow::platform
