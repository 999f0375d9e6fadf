#pragma once
// Recovery of a pending directory transaction: before its commit point it is undone (the old
// folder live again, or for a first installation the new one removed, the autostart entry put
// back for the machine install root, the journal cleared); past it, finished (the old folder
// moved to the recovery name and removed, the journal cleared). One checked step a transition,
// the journal re-read and every folder re-identified by identity and tree digest before each,
// and at most 12 transitions. A state it does not recognise stops it before anything moves.
//
// Single-threaded, under the installer's lock. Failures are std::runtime_error with the texts in
// the source or in the operations called.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent_installer/filesystem/install_locations.h"
#include "agent_installer/processes/agent_processes.h"
#include "agent_installer/transaction/transaction_journal.h"

namespace brenmarlow::agent_installer {

enum class LiveDirectoryState { absent = 0, candidate = 1, previous = 2 };

struct TransactionTreeState {
    LiveDirectoryState live_state = LiveDirectoryState::absent;
    bool candidate_found = false;
    bool backup_found = false;
    bool recovery_found = false;
    bool operator==(const TransactionTreeState&) const = default;
};

// What recovery acts with: the machine install root (whose rollback restores the autostart
// entry), this run's startup user, the pause between agent stop passes, and how the user a
// journal names is found. A rolled-back entry goes back only into the home of the user the
// journal names (looked up when it is restored, unless it is this run's startup user); one whose
// user is gone, or whose journal names none, is dropped with a line in AgentInstaller.log.
struct RecoverySettings {
    std::filesystem::path machine_install_root;
    StartupUser autostart_owner;
    AgentStopPacing stop_pacing;
    std::function<std::optional<StartupUser>(uid_t)> find_user = user_of_uid;
};
// install_root() and startup_user() of this process's environment.
RecoverySettings default_recovery_settings();

inline constexpr int recovery_max_transitions = 12;

TransactionTreeState inspect_transaction_trees(const TransactionJournal& journal);
void check_tree_state_rules(const TransactionJournal& journal, const TransactionTreeState& state);
void rollback_preflight(const std::filesystem::path& live_path,
                        const std::optional<std::string>& expected_id);
void stop_agents_in_directory(const std::filesystem::path& directory,
                              const AgentStopPacing& pacing = {});
void recover_transaction(const std::filesystem::path& live_path,
                         const std::optional<std::string>& expected_id,
                         const RecoverySettings& settings);

}  // namespace brenmarlow::agent_installer
