#pragma once
// The agent's uninstall: the user-started steps (confirmation, pkexec), the helper that does the
// removal once its parent has ended, and the desktop entry the service writes at every start.
// Failures throw std::runtime_error with the texts the boxes show.
//
// Threading: one thread; the helper's session-user step takes that user's file-system ids on
// the calling thread for its duration.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_service/uninstall/message_presenter.h"
#include "platform/active_session.h"
#include "platform/service_manager.h"

namespace brenmarlow::agent_service {

inline constexpr char service_program_name[] = "BrenmarlowAgentService";
inline constexpr char uninstall_desktop_entry_name[] = "brenmarlow-agent-uninstall.desktop";
inline constexpr std::chrono::milliseconds uninstall_parent_wait{30000};
inline constexpr std::chrono::milliseconds uninstall_stop_wait{30000};
inline constexpr int pkexec_dismissed = 126;

inline constexpr char uninstall_caption[] = "Brenmarlow被控端 / Brenmarlow Agent";
inline constexpr char uninstall_confirm_caption[] = "卸载被控端 / Uninstall Agent";
inline constexpr char uninstall_confirm_text[] =
    "确定卸载Brenmarlow被控端吗？\n\n卸载后该电脑将无法再被远程控制；如需再次使用，必须重新安装被控"
    "端。\n\n"
    "Uninstall Brenmarlow Agent? This computer cannot be controlled again until the Agent is "
    "reinstalled.";
inline constexpr char uninstall_success_text[] = "卸载成功 / Uninstall succeeded.";
inline constexpr char uninstall_failure_prefix[] = "卸载失败 / Uninstall failed:\n\n";

// What the uninstall reaches outside itself; tests put their own in.
struct UninstallContext {
    std::function<std::unique_ptr<platform::ServiceManager>()> service_manager = [] {
        return platform::make_service_manager();
    };
    std::function<std::optional<platform::ActiveSession>()> active_session;  // default: logind/env
    std::filesystem::path executable;                                        // default: our own
    std::filesystem::path data_directory;  // default: the machine's
    std::string control_socket;            // default: its path
    std::filesystem::path own_home;        // default: ours
    bool elevated = false;                 // default: root
};
// The defaults above, filled in.
UninstallContext installed_uninstall_context();

// First folder of $XDG_DATA_DIRS (default /usr/local/share), then "applications".
std::filesystem::path uninstall_desktop_entry_path();
// <data>/agent-uninstall-entries: every desktop entry the service wrote, one absolute path a
// line, so that an uninstaller whose $XDG_DATA_DIRS differs from the service's removes them.
inline constexpr char uninstall_entry_record_name[] = "agent-uninstall-entries";
// The recorded entries that carry the entry's own name; other lines are ignored.
std::vector<std::filesystem::path> recorded_uninstall_entries(
    const std::filesystem::path& data_directory);
std::string uninstall_desktop_entry_text(const std::filesystem::path& executable);
// Verifies the executable, records the entry's path, then writes the entry atomically (made
// beside, renamed).
void register_uninstall_entry(const std::filesystem::path& executable,
                              const std::filesystem::path& data_directory);
// Throws unless `executable` is <data>/Agent/BrenmarlowAgentService, a plain file.
void verify_protected_service_executable(const std::filesystem::path& executable,
                                         const std::filesystem::path& data_directory);

struct AgentUninstallPaths {
    std::vector<std::filesystem::path> targets;             // removed one by one, never followed
    std::vector<std::filesystem::path> parent_directories;  // removed only when empty
};
AgentUninstallPaths agent_uninstall_paths(const std::filesystem::path& data_directory);
void remove_uninstall_target(const std::filesystem::path& path);

// The user-started uninstall; returns the exit code.
int run_uninstall(bool interactive, bool elevated_request, UninstallContext& context,
                  MessagePresenter& presenter);
// Starts the helper (the installed program) outside every service.
void launch_uninstall_helper(pid_t parent_pid, bool interactive, UninstallContext& context);
void run_uninstall_helper(pid_t parent_pid, UninstallContext& context);

// A program found on $PATH as an absolute path; nothing when no folder holds it.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace brenmarlow::agent_service
