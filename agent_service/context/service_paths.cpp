/*
 * Resolves where the running program lives, gives the machine data folder, and quotes command-line
 * arguments. read_executable_link reads /proc/self/exe into a buffer that starts at 260 bytes and
 * doubles until the link's text fits with room to spare.
 */
#include "agent_service/context/service_paths.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/data_directories.h"

namespace brenmarlow::agent_service {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t first_buffer_bytes = 260;
constexpr std::size_t longest_path_bytes = 32768;
}  // namespace

fs::path read_executable_link(const fs::path& link) {
    // readlink truncates silently; a result that fills the buffer may have been cut.
    for (std::size_t size = first_buffer_bytes;; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        // A failed read and an empty link are both treated as unresolvable.
        if (length <= 0) {
            throw std::runtime_error("Could not resolve the Agent service executable path.");
        }
        // Only a result strictly shorter than the buffer proves readlink did not cut it.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        }
        // Sizes run 260, 520, … 16640, 33280; a filled 33280-byte buffer is the first at or past
        // the limit, so it throws.
        if (size >= longest_path_bytes) {
            throw std::runtime_error("The Agent service executable path is too long.");
        }
    }
}

fs::path service_executable_path() { return read_executable_link("/proc/self/exe"); }

fs::path service_data_directory() { return platform::machine_data_directory(); }

std::string always_quote_command_line_argument(std::string_view argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there they double, and one more escapes it.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted.push_back('"');
    return quoted;
}

}  // namespace brenmarlow::agent_service
