/*
 * Finds a reason to show for a path that cannot be sent, checking in turn that its status can be
 * read, that it is a regular file and that it is readable.
 */
#include "file_transfer/unreadable_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brenmarlow::client {

std::string unreadable_file_reason(const std::filesystem::path& path, const std::string& fallback) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) return error.message();
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::generic_category().message(errno);
    return fallback;
}

}  // namespace brenmarlow::client
