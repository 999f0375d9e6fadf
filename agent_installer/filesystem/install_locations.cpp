/*
 * Resolves where the installer works and who it works for: the machine install root, the asking
 * user and that user's per-user legacy root, the agent group, and the mode each installed file
 * gets. The legacy root can be checked by path or pinned as a descriptor opened folder by folder
 * from the user's home under that user's ids. pinned_folder_path names a pinned descriptor through
 * /proc/self/fd, and unpinned_path turns such a path back into the directory it points to.
 * Failures throw std::runtime_error with the texts in the source.
 */
#include "agent_installer/filesystem/install_locations.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "agent_installer/filesystem/file_safety.h"
#include "platform/folder_walk.h"
#include "platform/fs_id_scope.h"
#include "platform/process_launcher.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {
namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// The whole text must be an unsigned decimal that fits Number: "1000" gives 1000, while "1000x",
// "", "-1" or a value above Number's maximum give nothing.
template <typename Number>
std::optional<Number> number_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() ||
        value > static_cast<unsigned long long>(static_cast<Number>(-1))) {
        return std::nullopt;
    }
    return static_cast<Number>(value);
}

// The returned group's name and member pointers point into `buffer`, so the caller owns the buffer
// and must keep it alive while using the entry.
std::optional<group> group_named(const char* name, std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    buffer.assign(16384, '\0');
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

constexpr const char* agent_group_name = "brenmarlow-agent";
constexpr const char* legacy_root_parts[] = {".local", "share", "Brenmarlow", "Agent"};
constexpr std::string_view pinned_prefix = "/proc/self/fd";

}  // namespace

std::optional<std::string> raw_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::filesystem::path install_root(const platform::EnvironmentLookup& environment) {
    try {
        // Any runtime_error from the directory lookup is replaced by a fixed message, so callers
        // see one text for every way this can fail.
        return platform::machine_data_directory(environment("BRENMARLOW_PROGRAM_DATA")) / "Agent";
    } catch (const std::runtime_error&) {
        refuse("Could not resolve ProgramData for Agent installation.");
    }
}

StartupUser startup_user(const platform::EnvironmentLookup& environment) {
    // pkexec and sudo name the user who asked; a value that is not a number is ignored.
    auto uid = number_of<uid_t>(environment("PKEXEC_UID"));
    // PKEXEC_UID wins when it is a valid number; an invalid one falls through to SUDO_UID, and
    // with neither the root account (uid 0) is used, for example SUDO_UID "1000" alone yields uid
    // 1000.
    if (!uid) uid = number_of<uid_t>(environment("SUDO_UID"));
    const std::optional<StartupUser> user = user_of_uid(uid.value_or(0));
    if (!user) refuse("Could not resolve LocalAppData for Agent installation.");
    return *user;
}

std::optional<StartupUser> user_of_uid(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A user without a home, or with a relative one, counts as unknown so that later paths built
    // on the home are always absolute.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
        return std::nullopt;
    }
    return StartupUser{uid, entry.pw_gid, entry.pw_dir};
}

std::filesystem::path legacy_install_root(const platform::EnvironmentLookup& environment) {
    return legacy_install_root(startup_user(environment));
}

std::filesystem::path legacy_install_root(const StartupUser& user) {
    std::filesystem::path path = user.home;
    // Each existing level must be a real directory; the returned path is the same whether or not
    // the levels exist.
    for (const char* part : legacy_root_parts) {
        path /= part;
        // Refuses a link; a missing level ends the walk, since nothing lies below it.
        const PathInspection found = inspect_install_path(path);
        if (!found.exists) break;
        if (!found.is_directory) refuse("Agent installation path type changed during validation.");
    }
    return user.home / ".local" / "share" / "Brenmarlow" / "Agent";
}

std::optional<platform::UniqueFd> pin_legacy_install_root(const StartupUser& user) {
    // The FsIdScope is created with the user's uid and gid, and every open below happens while it
    // is alive.
    const platform::FsIdScope as_user(
        user.uid, user.gid, "Could not inspect the legacy Brenmarlow Agent installation.");
    platform::UniqueFd folder(
        ::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) refuse("Agent installation path type changed during validation.");
    for (const char* part : legacy_root_parts) {
        platform::FolderStep step = platform::open_folder_at(folder.get(), part);
        if (step.result == platform::FolderLookup::missing) return std::nullopt;
        if (step.result != platform::FolderLookup::opened) {
            refuse("Agent installation path type changed during validation.");
        }
        // Each step replaces the descriptor, so only the innermost opened folder stays open and is
        // returned.
        folder = std::move(step.fd);
    }
    return folder;
}

std::filesystem::path pinned_folder_path(int fd) {
    // Descriptor 7 gives "/proc/self/fd/7/.", a path the kernel resolves through the open
    // descriptor rather than through the original names.
    return std::filesystem::path(pinned_prefix) / std::to_string(fd) / ".";
}

std::filesystem::path unpinned_path(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (!text.starts_with(pinned_prefix)) return path;
    // The search starts after the slash that follows the prefix, so it finds the slash after the
    // descriptor number; "/proc/self/fd/7" alone has none and is returned unchanged.
    const std::size_t end = text.find('/', pinned_prefix.size() + 1);
    if (end == std::string::npos) return path;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::read_symlink(text.substr(0, end), error);
    if (error) return path;
    // For "/proc/self/fd/7/." the part below is "." and the folder the link names is returned; for
    // "/proc/self/fd/7/sub/x" it becomes that folder / "sub/x"; an unreadable link leaves the path
    // as given.
    const std::string below = std::filesystem::path(text.substr(end + 1)).lexically_normal();
    return below.empty() || below == "." ? folder : folder / below;
}

InstalledFileAccess installed_file_access(std::string_view file_name) {
    // The two secret files are group-readable (0640) and are the only names whose second value is
    // true.
    if (file_name == "server.token" || file_name == "transport.secret") return {0640, true};
    if (file_name == "AgentInstaller.log") return {0600, false};
    // The front end and its host run as the session user with the agent group: an image that user
    // cannot read makes the kernel start them non-dumpable, so that user cannot attach to them or
    // read their memory (and the agent group's secrets in it).
    if (file_name == "BrenmarlowShare" || file_name == "BrenmarlowClient") return {0711, false};
    if (file_name == "BrenmarlowAgentService") return {0755, false};
    return {0644, false};
}

gid_t agent_group_id(const platform::EnvironmentLookup& environment) {
    // A set variable overrides the lookup and must be a valid group number; any other value is
    // refused rather than ignored.
    if (const auto variable = environment("BRENMARLOW_AGENT_GID")) {
        if (const auto gid = number_of<gid_t>(variable)) return *gid;
        refuse("BRENMARLOW_AGENT_GID must be a group number.");
    }
    std::vector<char> buffer;
    if (const auto existing = group_named(agent_group_name, buffer)) return existing->gr_gid;
    platform::ProcessLaunch launch;
    // The first executable groupadd found is used; it runs with a fixed PATH rather than the
    // inherited environment.
    for (const char* candidate : {"/usr/sbin/groupadd", "/sbin/groupadd"}) {
        if (::access(candidate, X_OK) == 0) {
            launch.executable = candidate;
            break;
        }
    }
    if (launch.executable.empty()) refuse("Could not create the brenmarlow-agent group.");
    launch.arguments = {"--system", agent_group_name};
    launch.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto child = platform::ChildProcess::start(launch);
    child.wait();
    // groupadd's exit status is not consulted; the outcome is decided by whether the group can be
    // found afterwards.
    if (const auto made = group_named(agent_group_name, buffer)) return made->gr_gid;
    refuse("Could not create the brenmarlow-agent group.");
}

void protect_install_directory(const std::filesystem::path& directory) {
    const PathInspection found = inspect_install_path(directory);
    if (!found.exists || !found.is_directory)
        refuse("Agent installation directory is missing or invalid.");
    const platform::UniqueFd held(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Owner and mode are set through the descriptor opened without following a link, so they land
    // on the inspected directory even if the name is replaced after the open.
    if (!held || ::fchown(held.get(), 0, 0) != 0 || ::fchmod(held.get(), 0755) != 0) {
        refuse("Could not protect the LocalSystem Agent directory; errno " +
               std::to_string(errno) + ".");
    }
}

}  // namespace brenmarlow::agent_installer
