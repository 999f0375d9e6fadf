#pragma once
// One installation at a time on a machine: an exclusive flock on
// "AgentInstaller.Install.v1.lock" in the machine runtime folder, taken without waiting and held
// for the whole installation. A crashed installer's lock is free again, so the next installer
// takes it over and its recovery finds the crashed run's journal. Single-threaded.

#include <filesystem>
#include <string_view>

#include "agent_installer/transaction/directory_transaction.h"

namespace brenmarlow::agent_installer {

inline constexpr std::string_view installer_lock_name = "AgentInstaller.Install.v1.lock";

// The held lock in `runtime_folder`. Throws std::runtime_error "Another Brenmarlow Agent
// installer is already running." while another process holds it, and the lock's own texts when
// it cannot be made or taken.
InstallerMutexGuard acquire_installer_mutex(const std::filesystem::path& runtime_folder);
// The same in the machine runtime folder (made when missing, refused when unsafe).
InstallerMutexGuard acquire_installer_mutex();

}  // namespace brenmarlow::agent_installer
