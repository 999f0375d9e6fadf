#pragma once
// The startup user's autostart entry, the counterpart of the per-user Run value "Brenmarlow
// Agent": ~/.config/autostart/brenmarlow-agent.desktop of that user. A snapshot holds whether it
// exists, its type (always 1, a plain file, when it exists) and its exact bytes.
//
// Every step runs with the user's file-system rights (FsIdScope) and walks from the home folder
// one name at a time without following a link, so a link the user planted at the entry or at any
// folder above it is refused, and nothing is read or written that the user could not. Writes go
// to a temporary beside the entry, are flushed and renamed over it, and the folder is flushed.
//
// The owner is the startup user (startup_user.h); tests give a stand-in in their own root.
// Single-threaded (the fs-id scope is per thread). Failures are std::runtime_error with the
// texts in the source.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent_common/autostart/startup_user.h"

namespace brenmarlow::agent_installer {

struct RunValueSnapshot {
    bool exists = false;
    std::uint32_t type = 0;
    std::string data;
    bool operator==(const RunValueSnapshot&) const = default;
};

inline constexpr std::uint32_t run_value_file_type = 1;
inline constexpr std::string_view autostart_entry_name = "brenmarlow-agent.desktop";

RunValueSnapshot snapshot_run_value(const StartupUser& owner);
void write_run_value(const StartupUser& owner, std::uint32_t type, const std::string& data);
void restore_run_value(const StartupUser& owner, const RunValueSnapshot& snapshot);
// Removes the entry when present (the migration of the per-user startup), verified afterwards.
void delete_run_value(const StartupUser& owner);

}  // namespace brenmarlow::agent_installer
