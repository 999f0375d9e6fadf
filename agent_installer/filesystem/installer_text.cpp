/*
 * Wraps the platform UTF-8 and UTF-16 conversions so a failed strict decode becomes the
 * installer's own error, and reads a process's effective user id from its /proc status file.
 */
#include "agent_installer/filesystem/installer_text.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/text_utilities.h"

namespace brenmarlow::agent_installer {

std::u16string installer_utf8_to_wide(std::string_view text) {
    auto wide = platform::try_utf8_to_wide(text);
    if (!wide) throw std::runtime_error("Could not decode Agent package file path.");
    return std::move(*wide);
}

std::string installer_wide_to_utf8(std::u16string_view text) {
    return platform::wide_to_utf8(text);
}

bool is_local_system_process(pid_t process) noexcept {
    try {
        std::ifstream status("/proc/" + std::to_string(process) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Uid:")) continue;
            std::istringstream fields(line.substr(4));
            long real = -1, effective = -1;
            // The Uid line lists the real id, then the effective id; if that line cannot be
            // parsed, the result is false without reading later lines.
            return static_cast<bool>(fields >> real >> effective) && effective == 0;
        }
    } catch (...) {
    }
    return false;
}

}  // namespace brenmarlow::agent_installer
