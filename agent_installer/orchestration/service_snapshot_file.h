#pragma once
// The agent service as it was before an installation touched it, kept on disk from just before
// the service is stopped until the installation commits or rolls back cleanly. A run that was
// killed in between leaves it, and the next run takes it as the previous state: by then the
// service itself may be the half-installed new one. A snapshot names the run it belongs to, and
// is the previous state only while that run is open (see installation_preparation.h): once the
// run has passed its commit point, its "before" is history. Single-threaded, under the
// installer's lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_common/service/agent_service_registration.h"

namespace brenmarlow::agent_installer {

inline constexpr std::string_view service_snapshot_file_name = "Agent.service-snapshot.v1";

// <machine data>/Agent.service-snapshot.v1, beside the install root.
std::filesystem::path service_snapshot_path(const std::filesystem::path& install_root);

// The owner of the state before a run that a later run found interrupted and is putting back:
// it stays the previous state until a new run begins its own transaction.
inline constexpr std::string_view interrupted_run_owner = "interrupted";

struct SavedServiceSnapshot {
    std::string owner;  // the transaction id of its run, or interrupted_run_owner
    ServiceSnapshot snapshot;
    bool operator==(const SavedServiceSnapshot&) const = default;
};

std::string format_service_snapshot(const SavedServiceSnapshot& saved);
// std::runtime_error "The saved Agent service state is invalid." for anything but the form above.
SavedServiceSnapshot parse_service_snapshot(std::string_view text);

// Nothing when no file is there.
std::optional<SavedServiceSnapshot> load_service_snapshot(
    const std::filesystem::path& install_root);
// Written 0600 and flushed with its folder.
void save_service_snapshot(const std::filesystem::path& install_root,
                           const SavedServiceSnapshot& saved);
// Best effort: a file left behind only makes the next run restore the same state.
void remove_service_snapshot(const std::filesystem::path& install_root) noexcept;

}  // namespace brenmarlow::agent_installer
