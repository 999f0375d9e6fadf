/*
 * Runs one validated installation under a terminal-signal guard and the installer mutex. The run
 * prepares a candidate, stops the existing agents, publishes the candidate as the live root,
 * registers and starts the service, waits for a healthy topology, writes the receipt and commits
 * the directory transaction. InstallationRun keeps flags that record how far it got, and roll_back
 * reads them to undo only what changed. A failure before the commit is rolled back and rethrown,
 * or turned into one error naming the failed rollback steps; after the commit the new directory is
 * kept and the result returned.
 */
#include "agent_installer/orchestration/agent_installation.h"

#include <stdexcept>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/kill_point.h"
#include "agent_installer/filesystem/transaction_paths.h"
#include "agent_installer/orchestration/installation_steps.h"
#include "agent_installer/orchestration/installer_mutex.h"
#include "agent_installer/orchestration/service_snapshot_file.h"
#include "agent_installer/orchestration/terminal_signals.h"
#include "agent_common/autostart/run_value.h"
#include "agent_installer/transaction/journal_files.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// One installation's changing state, which the rollback reads.
struct InstallationRun {
    // Preparation runs in the constructor, which is outside the try block, so a failure there
    // throws before any rollback can run. The result starts with the prepared root, share pid 0
    // and the prepared device id.
    InstallationRun(const std::vector<agent_package::PackageFile>& package,
                    const InstallationServices& used)
        : files(package), services(used), prepared(prepare_installation(package, used.context)) {
        result = {prepared.root, 0, prepared.device_id};
    }

    // These are references to the caller's package and services, so the run must not outlive them.
    const std::vector<agent_package::PackageFile>& files;
    const InstallationServices& services;
    PreparedInstallation prepared;
    InstallationResult result;
    // These flags are set before the steps they guard, so a failure inside a step still makes the
    // rollback deal with what that step may have changed.
    bool restore_service = false;
    bool run_value_removed = false;
    // Filled in while the old agents are stopped; the rollback reads them to know what to restart.
    AgentStopReport root_report;
    AgentStopReport legacy_report;
    // Holds a value only once the run has reached the identity step, so the rollback asks for
    // removal of a new identity only then.
    std::optional<identity::PersistentDeviceIdentity> identity;

    AgentServiceControl& service() const { return services.context.service; }
    // The legacy folder found by the preparation, whatever its name leads to now.
    std::filesystem::path legacy_folder() const {
        return pinned_folder_path(prepared.legacy_pin->get());
    }
    const RecoverySettings& recovery() const { return services.context.recovery; }

    void verify_root(const std::set<std::string>& names, const std::string& personalised) const {
        verify_exact_tree(prepared.root, names);
        verify_installed_files(prepared.root, files, personalised);
    }

    // Steps from the checked candidate to the commit.
    void install() {
        const fs::path& root = prepared.root;
        const fs::path& candidate = prepared.transaction.paths.candidate_path;
        // The log starts inside the candidate and moves with it when the candidate is published,
        // which is why log_path is switched to the root afterwards.
        fs::path log_path = candidate / install_log_name;
        std::string personalised = prepared.personalised_config;
        std::set<std::string> names = prepared.expected_names;

        // The candidate is walked, its name set checked and its files verified before any running
        // agent is touched.
        enumerate_tree_safely(candidate);
        verify_exact_tree(candidate, names);
        verify_installed_files(candidate, files, personalised);
        // A backup path already present for this transaction id is refused before anything is
        // stopped.
        if (inspect_install_path(prepared.transaction.paths.backup_path).exists) {
            fail("Agent installation transaction path unexpectedly exists.");
        }
        if (prepared.root_existed) {
            enumerate_tree_safely(root);
        }

        // Until the new service is registered, a failed run restores the service only if one
        // existed before.
        restore_service = prepared.previous_service.existed;
        stop_and_disable_agent_service(service());
        BRENMARLOW_KILL_POINT("installation.services_stopped");
        stop_existing_agent_processes(root, log_path, root_report, true, recovery().stop_pacing);
        if (prepared.legacy_root_present) {
            stop_existing_agent_processes(legacy_folder(), log_path, legacy_report, true,
                                          recovery().stop_pacing);
        }
        BRENMARLOW_KILL_POINT("installation.agents_stopped");

        // The candidate guard is released only once publication has succeeded, so it no longer
        // acts on the candidate path.
        publish_candidate_directory(prepared.transaction);
        prepared.candidate_guard.release();
        BRENMARLOW_KILL_POINT("installation.published");
        log_path = root / install_log_name;
        protect_install_directory(root);
        append_installer_log(log_path, "Published exact Brenmarlow Agent installation directory.");
        verify_root(names, personalised);

        // Marked before the removal, so that a failure inside it still restores the prepared run
        // value. The removal itself restores an empty snapshot.
        run_value_removed = true;
        restore_run_value(recovery().autostart_owner, RunValueSnapshot{});
        BRENMARLOW_KILL_POINT("installation.autostart_removed");
        restore_service = true;
        install_agent_service(service(), root);
        BRENMARLOW_KILL_POINT("installation.service_registered");
        identity.emplace(identity::PersistentDeviceIdentity::load_or_create(services.identity));
        BRENMARLOW_KILL_POINT("installation.identity_loaded");
        // The config is rewritten with the device id, and personalised now holds the text that
        // later verifications expect.
        personalised = write_personalized_client_config(root, identity->device_id());
        result.device_id = identity->device_id();
        BRENMARLOW_KILL_POINT("installation.config_personalised");
        verify_installed_files(root, files, personalised);

        start_agent_service(service());
        append_installer_log(log_path, "Started the LocalSystem Brenmarlow Agent service and "
                                       "requested the active console session.");
        BRENMARLOW_KILL_POINT("installation.service_started");
        // No pid means the health window failed, and the run fails with the fixed health text.
        const std::optional<pid_t> share = services.wait_for_healthy_topology(root);
        if (!share) {
            fail(std::string(health_failure_text));
        }
        BRENMARLOW_KILL_POINT("installation.healthy");
        // The receipt records the share pid and the device id; its name then joins the expected
        // names for the final exact check.
        write_client_config(root / install_receipt_name,
                            write_install_receipt(root, files, static_cast<std::uint32_t>(*share),
                                                  result.device_id));
        BRENMARLOW_KILL_POINT("installation.receipt_written");
        append_installer_log(log_path, "LocalSystem BrenmarlowShare and BrenmarlowClient passed "
                                       "the active-session health window.");
        names.emplace(install_receipt_name);
        verify_root(names, personalised);

        result.started_share_pid = *share;
        // Once commit_transaction returns, the catch block treats any later error as post-commit
        // and keeps the new directory.
        log_commit_cleanup_note(log_path, commit_transaction(prepared.transaction));
        // Committed, with the snapshot of the state before still on disk.
        BRENMARLOW_KILL_POINT("installation.committed");
    }

    void restore_directory() {
        DirectoryTransaction& transaction = prepared.transaction;
        // Returns early when neither the disk nor the in-memory flags show that the transaction
        // began, so an early failure leaves the directory alone.
        if (!load_journal(prepared.root) && !transaction.journal && !transaction.backup_moved &&
            !transaction.published && !transaction.recovery_retained) {
            return;
        }
        check_rollback_allowed(transaction);
        recover_transaction(transaction.paths.live_path, transaction.transaction_id, recovery());
        // The in-memory state is cleared once recovery succeeds; it is left as it was if recovery
        // throws.
        transaction.backup_moved = false;
        transaction.published = false;
        transaction.recovery_retained = false;
        transaction.journal.reset();
    }

    // Puts back what the failed run changed; the failures of the steps that did not succeed.
    std::vector<std::string> roll_back() {
        std::vector<std::string> failures;
        // The old agent counts as present when a service is to be restored or when stopping
        // terminated a process at either root.
        const bool previous_agent_present = restore_service ||
                                            root_report.has_terminated_process() ||
                                            legacy_report.has_terminated_process();
        const RollbackSteps steps{
            .preflight = [this] { check_rollback_allowed(prepared.transaction); },
            .stop_failed_new_agent =
                [this] {
                    if (restore_service) {
                        stop_and_disable_agent_service(service());
                    }
                    AgentStopReport report;
                    stop_existing_agent_processes(prepared.root, installer_log_path(), report,
                                                  false, recovery().stop_pacing);
                },
            .restore_directory = [this] { restore_directory(); },
            .restore_run_value =
                [this] { restore_run_value(recovery().autostart_owner, prepared.run_value); },
            .restart_previous_agent =
                [this] {
                    if (restore_service) {
                        restore_previous_service(service(), prepared.previous_service);
                    }
                    // A service that runs again starts its own front end; a legacy start from
                    // its folder would run a second one beside it.
                    if (!prepared.previous_service.was_active) {
                        services.restore_previous_topology(prepared.root, root_report);
                    }
                    if (prepared.legacy_root_present) {
                        services.restore_previous_topology(legacy_folder(), legacy_report);
                    }
                },
        };
        // The published, run-value and agent-present flags decide which of the steps run. The
        // identity step comes after them and only when an identity was loaded.
        run_rollback_steps(prepared.transaction.published, run_value_removed,
                           previous_agent_present, steps, failures);
        if (identity) {
            run_rollback_step(failures, "remove newly created commercial Agent identity",
                              [this] { identity->remove_new_identity(); });
        }
        return failures;
    }
};

}  // namespace

InstallationResult install_validated_agent_package(
    const std::vector<agent_package::PackageFile>& files, const InstallationServices& services) {
    // From before the lock to after the commit or the rollback.
    const TerminalSignalGuard terminal_signals;
    const InstallerMutexGuard lock = acquire_installer_mutex();
    InstallationRun run(files, services);
    try {
        run.install();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // After the commit the error is only logged, and the result is returned with whatever
        // fields were filled by then.
        if (run.prepared.transaction.committed) {
            log_installer_event(
                "Agent installation crossed the irreversible commit point; preserving the "
                "validated new live directory after post-commit error: " +
                exception_text(error));
            remove_service_snapshot(run.prepared.root);
            return run.result;
        }
        // If any rollback step fails, the thrown text combines the original error with those
        // failures, and the service snapshot is left on disk. Only a complete rollback removes the
        // snapshot before the original error is rethrown.
        const std::vector<std::string> failures = run.roll_back();
        if (!failures.empty()) {
            throw std::runtime_error(rollback_failure_text(error, failures));
        }
        remove_service_snapshot(run.prepared.root);
        std::rethrow_exception(error);
    }
    remove_service_snapshot(run.prepared.root);
    return run.result;
}

}  // namespace brenmarlow::agent_installer
