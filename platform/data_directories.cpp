#include "platform/data_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace brenmarlow::platform {

namespace fs = std::filesystem;

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

fs::path user_home_directory(const EnvironmentLookup& environment) {
    if (std::optional<std::string> home = environment("HOME")) {
        return *home;
    }
    // A service or cron job may run without HOME; the user database still knows the folder.
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
        return entry->pw_dir;
    }
    throw std::runtime_error("HOME is unavailable; cannot resolve the Brenmarlow data folder.");
}

fs::path user_data_directory(const EnvironmentLookup& environment) {
    fs::path folder;
    if (std::optional<std::string> explicit_folder = environment("BRENMARLOW_DATA_DIR")) {
        folder = *explicit_folder;
    } else if (std::optional<std::string> xdg = environment("XDG_DATA_HOME");
               xdg && fs::path(*xdg).is_absolute()) {
        folder = fs::path(*xdg) / "Brenmarlow";
    } else {
        folder = user_home_directory(environment) / ".local" / "share" / "Brenmarlow";
    }
    return fs::absolute(folder).lexically_normal();
}

}  // namespace brenmarlow::platform
