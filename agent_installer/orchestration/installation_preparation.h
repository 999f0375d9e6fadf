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
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_installer/filesystem/install_locations.h"
#include "agent_common/service/agent_service_registration.h"
#include "agent_installer/transaction/directory_transaction.h"
#include "agent_installer/transaction/transaction_recovery.h"
#include "agent_package/build_flavor_manifest.h"

namespace brenmarlow::agent_installer {

struct InstallationContext {
    AgentServiceControl& service;
    RecoverySettings recovery;  // the install root, the startup user, the stop pacing
    std::function<std::string()> new_transaction_id;
};

// While the candidate is unpublished, <machine data>/Agent.staging.v1 holds its transaction id:
// a run killed before it published leaves the candidate, which no journal records, and the next
// run removes it.
inline constexpr std::string_view staging_record_name = "Agent.staging.v1";
std::filesystem::path staging_record_path(const std::filesystem::path& install_root);

// Removes the candidate tree when it goes while engaged, and the staging record with it.
class CandidateGuard {
  public:
    CandidateGuard() = default;
    CandidateGuard(CandidateGuard&& other) noexcept
        : candidate_(std::exchange(other.candidate_, std::nullopt)),
          record_(std::exchange(other.record_, std::nullopt)) {}
    CandidateGuard& operator=(CandidateGuard&&) = delete;
    ~CandidateGuard() {
        remove_tree_quietly(candidate_);
        forget_record();
    }
    void engage(std::filesystem::path candidate, std::filesystem::path record) {
        candidate_ = std::move(candidate);
        record_ = std::move(record);
    }
    // Published: the journal records the transaction from now on.
    void release() noexcept {
        candidate_.reset();
        forget_record();
    }

  private:
    void forget_record() noexcept {
        if (!record_) return;
        std::error_code ignored;
        std::filesystem::remove(*record_, ignored);
        record_.reset();
    }
    std::optional<std::filesystem::path> candidate_;
    std::optional<std::filesystem::path> record_;
};

struct PreparedInstallation {
    std::filesystem::path root;
    std::filesystem::path legacy;
    bool root_existed = false;
    bool legacy_root_present = false;
    // While present, the legacy folder as found: root stops and restarts its agents only
    // through this (pinned_folder_path), never through its name in the user's home again.
    std::optional<platform::UniqueFd> legacy_pin;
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
