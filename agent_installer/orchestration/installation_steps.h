#pragma once
// The installation's own steps around the directory transaction: reading what is installed,
// staging and checking the candidate, the receipt, and the rollback's fixed sequence with its
// collected failures. Single-threaded. Failures are std::runtime_error with the texts in the
// source; errors of the layers below pass through unchanged.

#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_installer/transaction/directory_transaction.h"
#include "agent_package/build_flavor_manifest.h"

namespace brenmarlow::agent_installer {

inline constexpr std::string_view install_receipt_name = "install.receipt";
inline constexpr std::string_view install_log_name = "install.log";

// The text of <root>/client.public.conf; nothing when the root or the file is absent. A root that
// is no plain directory tree, or a configuration that is no regular file, is refused.
std::optional<std::string> read_existing_client_config(const std::filesystem::path& root);

// Writes every package file into the new, absent `candidate`, personalises client.public.conf
// with `device_id`, starts install.log, and checks the exact tree; the personalised text.
std::string stage_candidate_directory(const std::filesystem::path& candidate,
                                      const std::vector<agent_package::PackageFile>& files,
                                      const std::string& device_id);

// Each package file is installed under `root` byte for byte; client.public.conf instead holds
// `personalised_config` when one is given.
void verify_installed_files(const std::filesystem::path& root,
                            const std::vector<agent_package::PackageFile>& files,
                            const std::optional<std::string>& personalised_config);

// The eight LF-ended lines of install.receipt.
std::string write_install_receipt(const std::filesystem::path& root,
                                  const std::vector<agent_package::PackageFile>& files,
                                  std::uint32_t started_share_pid, const std::string& device_id,
                                  std::time_t now = std::time(nullptr));

// The commit's cleanup note, when it has one, into `log_path`, else AgentInstaller.log.
void log_commit_cleanup_note(const std::filesystem::path& log_path,
                             const CommitResult& commit_result) noexcept;

// what() of a std::exception, "unknown error" for anything else or nothing.
std::string exception_text(const std::exception_ptr& error) noexcept;

using RollbackStep = std::function<void()>;
// Runs `step`; its exception becomes the failure entry "<label>: <text>".
void run_rollback_step(std::vector<std::string>& failures, std::string_view label,
                       const RollbackStep& step);

struct RollbackSteps {
    RollbackStep preflight;
    RollbackStep stop_failed_new_agent;
    RollbackStep restore_directory;
    RollbackStep restore_run_value;
    RollbackStep restart_previous_agent;
};
// The fixed order: the directory only after a passed preflight and a stopped new agent, the
// previous agent only once the directory is back. Skipped steps leave their reason.
void run_rollback_steps(bool published, bool run_value_removed, bool previous_agent_present,
                        const RollbackSteps& steps, std::vector<std::string>& failures);

// The triggering error's text, then " Rollback also failed" and "; " + each failure.
std::string rollback_failure_text(const std::exception_ptr& error,
                                  const std::vector<std::string>& failures);

}  // namespace brenmarlow::agent_installer
