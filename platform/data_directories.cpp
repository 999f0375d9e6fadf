/*
 * Resolves the per-user and machine-wide Brenmarlow folders from the environment and the user
 * database, and creates the machine runtime folder after checking who can write it. The user
 * functions read the environment through an EnvironmentLookup, where empty counts as unset. The
 * machine functions read BRENMARLOW_PROGRAM_DATA raw, so a set but empty value is reported as an
 * error. Each machine function has an overload taking that value, and the argument-less overload
 * feeds it the environment's value.
 */
#include "platform/data_directories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace brenmarlow::platform {

namespace fs = std::filesystem;

std::optional<std::string> process_environment(std::string_view name) {
    // The copy supplies the NUL-terminated name getenv needs from a string_view.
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
    // A relative BRENMARLOW_DATA_DIR resolves against the current folder; "." and ".." parts are
    // removed, so "a/../b" becomes <cwd>/b.
    return fs::absolute(folder).lexically_normal();
}

namespace {

constexpr char program_data_variable[] = "BRENMARLOW_PROGRAM_DATA";

std::optional<std::string_view> program_data_from_environment() {
    // Read raw: an empty value is a mistake to report, not the same as unset.
    const char* value = std::getenv(program_data_variable);
    // Nothing only when unset; a set but empty value is passed on for machine_data_directory to
    // reject.
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

fs::path machine_data_directory(std::optional<std::string_view> program_data) {
    if (!program_data) return "/var/lib/brenmarlow";
    const fs::path folder(*program_data);
    if (program_data->empty() || !folder.is_absolute()) {
        throw std::runtime_error("Could not resolve ProgramData for the Agent service.");
    }
    // "/srv/./bm" becomes "/srv/bm".
    return folder.lexically_normal();
}

fs::path machine_data_directory() {
    return machine_data_directory(program_data_from_environment());
}

fs::path machine_runtime_directory(std::optional<std::string_view> program_data) {
    if (!program_data) return "/run/brenmarlow";
    // A relocated "/srv/bm" gives "/srv/bm/run"; an invalid value throws from
    // machine_data_directory.
    return machine_data_directory(program_data) / "run";
}

fs::path machine_runtime_directory() {
    return machine_runtime_directory(program_data_from_environment());
}

fs::path ensure_machine_runtime_directory(std::optional<std::string_view> program_data) {
    const fs::path folder = machine_runtime_directory(program_data);
    // Only a relocated data folder is created; /run is expected to exist already.
    if (program_data) fs::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0755) == 0) {
        // Readable by everyone whatever the umask: session users reach the control socket here.
        ::chmod(folder.c_str(), 0755);
    } else if (errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
    }
    struct stat status {};
    // Also runs for a folder that already existed; lstat makes a link fail the S_ISDIR test.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (status.st_uid != 0 && status.st_uid != ::geteuid())) {
        throw std::runtime_error("The machine runtime folder " + folder.string() + " is unsafe.");
    }
    return folder;
}

fs::path ensure_machine_runtime_directory() {
    return ensure_machine_runtime_directory(program_data_from_environment());
}

}  // namespace brenmarlow::platform
