#include "agent_installer/orchestration/installation_preparation.h"

#include <stdexcept>
#include <string_view>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/transaction_paths.h"
#include "agent_installer/orchestration/installation_steps.h"
#include "agent_installer/orchestration/service_snapshot_file.h"
#include "agent_common/autostart/run_value.h"
#include "agent_installer/transaction/journal_files.h"
#include "platform/fs_id_scope.h"
#include "platform/secret_file.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A journal left by an interrupted run: the service is stopped while its directory is put back,
// and returned to the state before that run whatever happens.
void finish_interrupted_run(const fs::path& root, const InstallationContext& context,
                            const ServiceSnapshot& previous) {
    if (!load_journal(root)) {
        recover_transaction(root, std::nullopt, context.recovery);
        return;
    }
    try {
        stop_and_disable_agent_service(context.service);
        recover_transaction(root, std::nullopt, context.recovery);
        if (previous.existed) {
            restore_previous_service(context.service, previous);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!previous.existed) {
            throw;
        }
        try {
            restore_previous_service(context.service, previous);
        } catch (...) {
            throw std::runtime_error(exception_text(error) +
                                     " Restoring the previous Agent service also failed: " +
                                     exception_text(std::current_exception()));
        }
        throw;
    }
}

constexpr std::string_view staging_record_noun = "Agent staging record";

// The transaction id in the staging record, when one is there and well formed.
std::optional<std::string> staged_transaction_id(const fs::path& root) {
    const fs::path record = staging_record_path(root);
    if (!inspect_install_path(record).is_regular_file) return std::nullopt;
    std::string id = platform::read_secret_file(record, staging_record_noun);
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    return id;
}

// A run killed before it published leaves its staged candidate, which no journal records, and
// the staging record naming it.
void remove_abandoned_candidate(const fs::path& root) {
    const fs::path record = staging_record_path(root);
    if (!inspect_install_path(record).exists) return;
    if (const std::optional<std::string> id = staged_transaction_id(root)) {
        remove_tree_quietly(derive_transaction_paths(root, *id).candidate_path);
    }
    fs::remove(record);
}

// The saved state before a run that is still open: its staging record or its journal short of
// the commit point names it, or an earlier run found it interrupted. The snapshot of a run that
// passed its commit point describes a state that run replaced, so it goes: restoring it after
// a later failure would undo a committed installation.
std::optional<ServiceSnapshot> open_run_snapshot(const fs::path& root) {
    const std::optional<SavedServiceSnapshot> saved = load_service_snapshot(root);
    if (!saved) return std::nullopt;
    std::optional<std::string> open;
    if (const std::optional<LoadedJournal> journal = load_journal(root)) {
        if (!is_past_commit_point(journal->record.phase)) open = journal->record.transaction_id;
    } else {
        open = staged_transaction_id(root);
    }
    if (saved->owner == interrupted_run_owner || saved->owner == open) return saved->snapshot;
    remove_service_snapshot(root);
    return std::nullopt;
}

}  // namespace

fs::path staging_record_path(const fs::path& install_root) {
    return install_root.parent_path() / staging_record_name;
}

PreparedInstallation prepare_installation(const std::vector<agent_package::PackageFile>& files,
                                          const InstallationContext& context) {
    PreparedInstallation prepared;
    prepared.root = context.recovery.machine_install_root;
    const fs::path& root = prepared.root;

    const fs::path machine_folder = root.parent_path();
    fs::create_directories(machine_folder);
    const PathInspection folder = inspect_install_path(machine_folder);
    if (!folder.exists || !folder.is_directory) {
        fail("Agent installation directory is missing or invalid.");
    }
    protect_install_directory(machine_folder);

    // A snapshot left by an interrupted run holds the state before that run. It stays the
    // previous state while that run is put back, even when this run is killed meanwhile.
    const std::optional<ServiceSnapshot> saved = open_run_snapshot(root);
    prepared.previous_service = saved ? *saved : snapshot_agent_service(context.service);
    if (saved || load_journal(root)) {
        save_service_snapshot(root,
                              {std::string(interrupted_run_owner), prepared.previous_service});
    }
    finish_interrupted_run(root, context, prepared.previous_service);
    remove_abandoned_candidate(root);

    const PathInspection live = inspect_install_path(root);
    prepared.root_existed = live.exists;
    if (live.exists) {
        if (!live.is_directory) {
            fail("Existing Brenmarlow Agent install path is not a directory.");
        }
        enumerate_tree_safely(root);
    }
    std::optional<std::string> existing_config = read_existing_client_config(root);

    {
        // The user controls everything below their home: it is looked at and read with their
        // rights, so a link swapped in after a check reaches nothing they could not read.
        const StartupUser& owner = context.recovery.autostart_owner;
        const platform::FsIdScope as_owner(
            owner.uid, owner.gid, "Could not inspect the legacy Brenmarlow Agent installation.");
        prepared.legacy = legacy_install_root(owner);
        const PathInspection legacy = inspect_install_path(prepared.legacy);
        prepared.legacy_root_present =
            legacy.exists && !same_transaction_path(prepared.legacy, root);
        if (prepared.legacy_root_present && !legacy.is_directory) {
            fail("Legacy Brenmarlow Agent install path is not a directory.");
        }
        if (!existing_config && prepared.legacy_root_present) {
            existing_config = read_existing_client_config(prepared.legacy);
        }
    }
    if (prepared.legacy_root_present) {
        prepared.legacy_pin = pin_legacy_install_root(context.recovery.autostart_owner);
        if (!prepared.legacy_pin) fail("Agent installation path type changed during validation.");
    }
    prepared.device_id = choose_device_id(existing_config);
    prepared.run_value = snapshot_run_value(context.recovery.autostart_owner);

    const std::string id = context.new_transaction_id();
    const TransactionPaths paths = derive_transaction_paths(root, id);
    for (const fs::path* path : {&paths.candidate_path, &paths.backup_path, &paths.recovery_path}) {
        if (inspect_install_path(*path).exists) {
            fail("Agent installation transaction path unexpectedly exists.");
        }
    }
    // The secret files are staged with the agent's group, so it must exist first.
    (void)agent_group_id();
    platform::replace_secret_file(staging_record_path(root), id, staging_record_noun);
    prepared.candidate_guard.engage(paths.candidate_path, staging_record_path(root));
    prepared.personalised_config =
        stage_candidate_directory(paths.candidate_path, files, prepared.device_id);
    prepared.expected_names = expected_file_names(files);
    prepared.expected_names.emplace(install_log_name);
    prepared.transaction =
        begin_directory_transaction(root, paths.candidate_path, paths.backup_path, id,
                                    prepared.run_value, context.recovery.autostart_owner.uid);
    save_service_snapshot(root, {id, prepared.previous_service});
    return prepared;
}

}  // namespace brenmarlow::agent_installer
