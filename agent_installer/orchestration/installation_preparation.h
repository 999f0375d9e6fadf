#pragma once
// Everything an installation does before it changes what runs: the machine folder, the previous
// service state, an interrupted run brought to its end, the existing and legacy installations
// inspected, the device id chosen, the autostart entry remembered, and the candidate staged and
// verified under a new transaction. Nothing that runs is stopped here, so a failure only needs
// the staged candidate removed, which the prepared installation does when it goes unpublished.
// Single-threaded, under the installer's lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_installer/filesystem/install_locations.h"
#include "agent_installer/service/agent_service_registration.h"
#include "agent_installer/transaction/directory_transaction.h"
#include "agent_installer/transaction/transaction_recovery.h"
#include "launcher/agent_package/build_flavor_manifest.h"

namespace brenmarlow::agent_installer {

struct InstallationContext {
    AgentServiceControl& service;
    RecoverySettings recovery;  // the install root, the startup user, the stop pacing
    std::function<std::string()> new_transaction_id;
};

// Removes the candidate tree when it goes while engaged.
class CandidateGuard {
  public:
    CandidateGuard() = default;
    CandidateGuard(CandidateGuard&& other) noexcept
        : candidate_(std::exchange(other.candidate_, std::nullopt)) {}
    CandidateGuard& operator=(CandidateGuard&&) = delete;
    ~CandidateGuard() { remove_tree_quietly(candidate_); }
    void engage(std::filesystem::path candidate) { candidate_ = std::move(candidate); }
    void release() noexcept { candidate_.reset(); }

  private:
    std::optional<std::filesystem::path> candidate_;
};

struct PreparedInstallation {
    std::filesystem::path root;
    std::filesystem::path legacy;
    bool root_existed = false;
    bool legacy_root_present = false;
    ServiceSnapshot previous_service;
    std::string device_id;
    RunValueSnapshot run_value;
    DirectoryTransaction transaction;
    std::set<std::string> expected_names;  // the package's files and install.log
    std::string personalised_config;
    CandidateGuard candidate_guard;  // engaged until the candidate is published
};

PreparedInstallation prepare_installation(const std::vector<agent_package::PackageFile>& files,
                                          const InstallationContext& context);

}  // namespace brenmarlow::agent_installer
