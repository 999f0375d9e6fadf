/*
 * Provides the installation's own steps around the directory transaction. It stages a candidate
 * tree from the package, checks it byte for byte twice (before and after personalisation), reads
 * an existing client configuration and builds the install receipt text. It also writes the
 * commit's cleanup note without throwing. The rollback helpers run caller-supplied steps in a
 * fixed order, turning each exception into a labelled entry of a shared failure list. Every check
 * goes through inspect_install_path rather than following the path directly.
 */
#include "agent_installer/orchestration/installation_steps.h"

#include <cstring>
#include <stdexcept>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/installer_text.h"
#include "agent_installer/filesystem/transaction_paths.h"
#include "agent_common/service/agent_service_registration.h"
#include "agent_package/package_overlay.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

// The single top-level name read from an existing installation and, during verification, the one
// package file allowed to differ from the package bytes.
constexpr std::string_view client_config_name = "client.public.conf";
const std::string not_a_directory = "Agent installation directory is missing or invalid.";
const std::string path_exists = "Agent installation transaction path unexpectedly exists.";
const std::string file_invalid = "Agent installation file is missing or invalid.";

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// A missing path yields false, like a file or other non-directory.
bool is_existing_directory(const fs::path& path) {
    const PathInspection inspection = inspect_install_path(path);
    return inspection.exists && inspection.is_directory;
}

// The installed path of a package file; its name must be valid UTF-8.
fs::path installed_path(const fs::path& root, const std::string& relative) {
    (void)installer_utf8_to_wide(relative);
    return root / relative;
}

// Takes the set by value, so the caller's package-only name set stays usable for the first tree
// check.
std::set<std::string> with_install_log(std::set<std::string> names) {
    names.emplace(install_log_name);
    return names;
}

}  // namespace

// An absent root is not an error; an existing root is enumerated through enumerate_tree_safely
// before client.public.conf inside it is looked at.
std::optional<std::string> read_existing_client_config(const fs::path& root) {
    const PathInspection inspection = inspect_install_path(root);
    if (!inspection.exists) {
        return std::nullopt;
    }
    if (!inspection.is_directory) {
        fail("Existing Brenmarlow Agent install path is not a directory.");
    }
    enumerate_tree_safely(root);
    const fs::path config = root / client_config_name;
    const PathInspection file = inspect_install_path(config);
    if (!file.exists) {
        return std::nullopt;
    }
    if (!file.is_regular_file) {
        fail("Existing Brenmarlow Agent client config is not a regular file.");
    }
    return read_client_config(config);
}

// The parent must be a directory and the candidate absent before anything is written, so leftovers
// of another run are refused rather than merged.
std::string stage_candidate_directory(const fs::path& candidate,
                                      const std::vector<agent_package::PackageFile>& files,
                                      const std::string& device_id) {
    if (!is_existing_directory(candidate.parent_path())) {
        fail(not_a_directory);
    }
    if (inspect_install_path(candidate).exists) {
        fail(path_exists);
    }
    // create_directory returns false when the path already exists, so a candidate appearing after
    // the check above also fails here.
    if (!fs::create_directory(candidate)) {
        fail("Could not create the Agent installation staging directory.");
    }
    if (!is_existing_directory(candidate)) {
        fail(not_a_directory);
    }
    for (const agent_package::PackageFile& file : files) {
        // Re-checked before every file, so a candidate directory replaced mid-loop stops staging.
        if (!is_existing_directory(candidate)) {
            fail(not_a_directory);
        }
        const fs::path target = installed_path(candidate, file.path);
        if (inspect_install_path(target).exists) {
            fail(path_exists);
        }
        write_installation_file(
            target, std::string_view(reinterpret_cast<const char*>(file.bytes.data()),
                                     file.bytes.size()));
        if (!inspect_install_path(target).is_regular_file) {
            fail(file_invalid);
        }
    }
    // The first pass, with no personalised text, demands client.public.conf exactly as packaged;
    // the second, after personalisation and install.log, demands the returned personalised text
    // instead.
    const std::set<std::string> names = expected_file_names(files);
    verify_exact_tree(candidate, names);
    verify_installed_files(candidate, files, std::nullopt);
    std::string personalised = write_personalized_client_config(candidate, device_id);
    append_installer_log(candidate / install_log_name,
                         "Brenmarlow Agent installer prepared validated staging.");
    verify_exact_tree(candidate, with_install_log(names));
    verify_installed_files(candidate, files, personalised);
    return personalised;
}

void verify_installed_files(const fs::path& root,
                            const std::vector<agent_package::PackageFile>& files,
                            const std::optional<std::string>& personalised_config) {
    for (const agent_package::PackageFile& file : files) {
        const fs::path path = installed_path(root, file.path);
        if (!inspect_install_path(path).is_regular_file) {
            fail(file_invalid);
        }
        // Sizes are compared first, and memcmp runs only on non-empty content, so two empty files
        // match without reading either buffer.
        const std::string installed = read_installation_file_bytes(path);
        // Only an entry whose path is exactly client.public.conf is exempt, and only when a
        // personalised text is given.
        if (file.path == client_config_name && personalised_config) {
            if (installed != *personalised_config) {
                fail("Agent installation verification failed: personalized client config "
                     "changed.");
            }
        } else if (installed.size() != file.bytes.size() ||
                   (!installed.empty() &&
                    std::memcmp(installed.data(), file.bytes.data(), installed.size()) != 0)) {
            fail("Agent installation verification failed: an installed file did not match the "
                 "package.");
        }
    }
}

// Produces text only; the started_share_pid line reads 0 while pairing is pending, and the hash
// covers the package manifest's bytes, not the installed tree.
std::string write_install_receipt(const fs::path& root,
                                  const std::vector<agent_package::PackageFile>& files,
                                  std::uint32_t started_share_pid, const std::string& device_id,
                                  std::time_t now) {
    const agent_package::PackageFile& manifest =
        agent_package::find_required_payload(files, agent_package::package_manifest_name);
    return "status=installed\ninstalled_at=" + local_timestamp_text(now) +
           "\ninstall_root=" + root.string() + "\nservice_name=" +
           agent_service_settings.service_name + "\nservice_account=" +
           agent_service_settings.account + "\nstarted_share_pid=" +
           std::to_string(started_share_pid) + "\ndevice_id=" + device_id +
           "\npackage_manifest_sha256=" + agent_package::sha256_hex(manifest.bytes) + "\n";
}

// Must not throw: building the line can fail, which logs a fixed message instead, and a failed
// append to log_path sends the same line to the installer event log.
void log_commit_cleanup_note(const fs::path& log_path, const CommitResult& commit_result) noexcept {
    if (commit_result.cleanup_note.empty()) {
        return;
    }
    std::string line;
    try {
        line = commit_result.cleanup_note;
        if (commit_result.retained_recovery_path) {
            line += " Recovery tree retained at " + commit_result.retained_recovery_path->string() +
                    ".";
        }
    } catch (...) {
        log_installer_event(
            "Committed Agent recovery cleanup failed; the new live installation remains "
            "authoritative.");
        return;
    }
    try {
        append_installer_log(log_path, line);
    } catch (...) {
        log_installer_event(line);
    }
}

// A null pointer, a non-std exception or a throwing what() all give "unknown error".
std::string exception_text(const std::exception_ptr& error) noexcept {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& caught) {
        try {
            return caught.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return "unknown error";
}

// For example, a step "restore previous Run value" throwing "denied" adds "restore previous Run
// value: denied"; later steps still run because nothing is rethrown.
void run_rollback_step(std::vector<std::string>& failures, std::string_view label,
                       const RollbackStep& step) {
    try {
        step();
    } catch (...) {
        failures.push_back(std::string(label) + ": " + exception_text(std::current_exception()));
    }
}

// Each step's success is judged by whether the failure count grew during it. With published set
// and the stop failing, the directory restore is skipped with a reason, the Run value is still
// restored if removed, and the previous agent's restart is skipped. A failed preflight skips the
// stop and the directory restore without any skip entry.
void run_rollback_steps(bool published, bool run_value_removed, bool previous_agent_present,
                        const RollbackSteps& steps, std::vector<std::string>& failures) {
    const std::size_t before = failures.size();
    run_rollback_step(failures, "preflight previous installation directory", steps.preflight);
    const bool preflight_ok = failures.size() == before;

    bool directory_restored = false;
    if (preflight_ok) {
        // An unpublished candidate has no new agent running from the root, so it counts as already
        // stopped.
        bool new_agent_stopped = !published;
        if (published) {
            const std::size_t count = failures.size();
            run_rollback_step(failures, "stop failed new Agent", steps.stop_failed_new_agent);
            new_agent_stopped = failures.size() == count;
        }
        if (new_agent_stopped) {
            const std::size_t count = failures.size();
            run_rollback_step(failures, "restore previous installation directory",
                              steps.restore_directory);
            directory_restored = failures.size() == count;
        } else {
            failures.emplace_back(
                "restore previous installation directory: skipped because the failed new Agent "
                "is still running");
        }
    }
    // Runs whatever happened to the directory, since the Run value does not depend on it.
    if (run_value_removed) {
        run_rollback_step(failures, "restore previous Run value", steps.restore_run_value);
    }
    if (previous_agent_present) {
        if (directory_restored) {
            run_rollback_step(failures, "restart previous Agent", steps.restart_previous_agent);
        } else {
            failures.emplace_back(
                "restart previous Agent: skipped because the previous installation directory was "
                "not restored");
        }
    }
}

// For example, "disk full" with one failure gives "disk full Rollback also failed; stop failed new
// Agent: timeout".
std::string rollback_failure_text(const std::exception_ptr& error,
                                  const std::vector<std::string>& failures) {
    std::string text = exception_text(error) + " Rollback also failed";
    for (const std::string& failure : failures) {
        text += "; " + failure;
    }
    return text;
}

}  // namespace brenmarlow::agent_installer
