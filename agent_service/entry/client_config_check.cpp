/*
 * Confirms that client.public.conf in the given folder names this machine's device, throwing
 * otherwise. The file is opened without following a final symlink and must be a regular file of
 * bounded size. It is then read whole and scanned line by line for one device_id entry.
 */
#include "agent_service/entry/client_config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_service {
namespace {

// Trims spaces and tabs only; an all-blank line becomes an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

void verify_client_public_config(const std::filesystem::path& folder, std::string_view device_id) {
    const std::filesystem::path path = folder / "client.public.conf";
    // O_NOFOLLOW fails the open when the last path part is a symlink; O_NONBLOCK keeps a FIFO from
    // blocking the open, after which S_ISREG rejects it.
    const platform::UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat entry {};
    if (!file || ::fstat(file.get(), &entry) != 0 || !S_ISREG(entry.st_mode))
        throw std::runtime_error("Protected Agent client configuration is missing or unsafe.");
    // An empty file is rejected here, as is one over client_config_max_bytes.
    if (entry.st_size < 1 || static_cast<std::size_t>(entry.st_size) > client_config_max_bytes)
        throw std::runtime_error("Protected Agent client configuration has invalid size.");
    std::string text(static_cast<std::size_t>(entry.st_size), '\0');
    // A short read leaves read false, so the loop is skipped and the final check throws the
    // mismatch text.
    const bool read =
        platform::read_fully(file.get(), std::as_writable_bytes(std::span(text))) == text.size();
    std::optional<std::string> found;
    std::size_t at = 0;
    while (read && at < text.size()) {
        // A last line without a line feed gets npos from find, which min clamps to the text's end.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The comment is cut before trimming, e.g. "  device_id=abc # note" becomes
        // "device_id=abc".
        line = trimmed(line.substr(0, line.find('#')));
        // The key must begin the trimmed line exactly, so "device_id =x" is ignored as an
        // unrelated line.
        if (!line.starts_with("device_id=")) continue;
        if (found)
            throw std::runtime_error("Protected Agent client configuration duplicates device_id.");
        // 10 is the length of "device_id=", so the value is everything after the equals sign.
        found = std::string(line.substr(10));
    }
    if (!read || !found || *found != device_id)
        throw std::runtime_error(
            "Protected Agent configuration does not match its persisted P-256 device identity.");
}

}  // namespace brenmarlow::agent_service
