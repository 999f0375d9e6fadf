/*
 * Takes the machine-wide installer lock: it opens the lock file in a runtime folder, tries an
 * exclusive lock without waiting, and hands the open descriptor to a guard that keeps it for the
 * installation.
 */
#include "agent_installer/orchestration/installer_mutex.h"

#include <stdexcept>
#include <system_error>

#include "platform/data_directories.h"
#include "platform/exclusive_file_lock.h"

namespace brenmarlow::agent_installer {

InstallerMutexGuard acquire_installer_mutex(const std::filesystem::path& runtime_folder) {
    platform::UniqueFd lock;
    try {
        lock = platform::open_lock_file(runtime_folder / installer_lock_name);
    } catch (const std::system_error&) {
        throw std::runtime_error("Could not create the global Brenmarlow Agent installer mutex.");
    }
    bool taken = false;
    try {
        // A failing lock call and a lock already held elsewhere fail in different ways: the first
        // with the lock's own text, the second as another running installer.
        taken = platform::try_lock_exclusive(lock.get());
    } catch (const std::system_error&) {
        throw std::runtime_error("Could not acquire the global Brenmarlow Agent installer mutex.");
    }
    if (!taken) {
        throw std::runtime_error("Another Brenmarlow Agent installer is already running.");
    }
    return InstallerMutexGuard(std::move(lock), true);
}

InstallerMutexGuard acquire_installer_mutex() {
    const auto program_data = platform::process_environment("BRENMARLOW_PROGRAM_DATA");
    return acquire_installer_mutex(platform::ensure_machine_runtime_directory(
        program_data ? std::optional<std::string_view>(*program_data) : std::nullopt));
}

}  // namespace brenmarlow::agent_installer
