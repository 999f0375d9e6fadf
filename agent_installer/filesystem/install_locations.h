#pragma once
// Where the agent is installed, whose earlier per-user installation the installer migrates, and
// the owners and modes of what it installs.
//
// Install root: <machine data>/Agent (/var/lib/brenmarlow/Agent, or under
// $BRENMARLOW_PROGRAM_DATA). The startup user, whose per-user agent is migrated, is the user who
// asked for the installation: $PKEXEC_UID, else $SUDO_UID, else root. Their legacy root is
// <home>/.local/share/Brenmarlow/Agent, found without following any link below the home folder
// (the user controls everything there).
//
// Modes: the machine folder, the install root and every folder in it 0755 root; the service
// program 0755; the front end and host programs 0711, so that the processes the session user runs
// with the agent group are non-dumpable from their start (see installed_file_access); server.token
// and transport.secret 0640 root:brenmarlow-agent (the group the service gives its front end);
// AgentInstaller.log 0600; everything else 0644.
//
// Single-threaded; failures are std::runtime_error with the texts in the source.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_common/autostart/startup_user.h"
#include "platform/data_directories.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {

// The process's variables as they stand: unlike platform::process_environment, a variable set
// to "" is "", so a relocation mistake is refused instead of reaching the real machine folder.
std::optional<std::string> raw_environment(std::string_view name);

std::filesystem::path install_root(const platform::EnvironmentLookup& environment = raw_environment);

StartupUser startup_user(
    const platform::EnvironmentLookup& environment = platform::process_environment);
// The user of `uid` as the password database has it now; nothing when it has no such user (or
// no absolute home).
std::optional<StartupUser> user_of_uid(uid_t uid);

// Refuses, with the inspection's texts, a link at any level below the user's home.
std::filesystem::path legacy_install_root(
    const platform::EnvironmentLookup& environment = platform::process_environment);
std::filesystem::path legacy_install_root(const StartupUser& user);

// The legacy root held by a descriptor, opened from the home one name at a time with the user's
// rights and never through a link; nothing when a level is missing. Root acts on the folder
// through `pinned_folder_path` from then on, so a folder swapped for a link later is not
// followed. Failures: "Agent installation path type changed during validation.".
std::optional<platform::UniqueFd> pin_legacy_install_root(const StartupUser& user);
// "/proc/self/fd/<fd>/.": the pinned folder itself as a path, whatever its name now leads to.
std::filesystem::path pinned_folder_path(int fd);
// A path below a pinned folder's path with the folder's present name in its place (for what
// another process must be told); any other path as it is.
std::filesystem::path unpinned_path(const std::filesystem::path& path);

struct InstalledFileAccess {
    mode_t mode = 0644;
    bool agent_group = false;  // group brenmarlow-agent instead of root's
};
// The owner and mode of an installed file, by its name.
InstalledFileAccess installed_file_access(std::string_view file_name);

// The group of the agent's secret files: $BRENMARLOW_AGENT_GID (relocated and test installs),
// else brenmarlow-agent, made as a system group when the machine has none. A value that is not a
// group number, "" included, is refused.
gid_t agent_group_id(const platform::EnvironmentLookup& environment = raw_environment);

// Makes the folder root's, 0755, through a descriptor that did not follow a link.
void protect_install_directory(const std::filesystem::path& directory);

}  // namespace brenmarlow::agent_installer
