/*
 * Prepares, launches and tears down the agent front end inside the active user session.
 * installed_agent_start_settings gathers the executable, data folder, agent group and passed
 * environment. start_agent_in_session checks the host lease, creates the per-user folders, opens
 * the authorization channel and starts the child suspended with fixed credentials and environment.
 * It then checks the lease again and only after that resumes the child. stop_supervised_agent ends
 * the child's session and process group, drops the channel and closes the handles. The helpers in
 * the unnamed namespace turn each system-call failure into a runtime_error naming the step.
 */
#include "agent_service/supervision/agent_start.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent_service/context/service_paths.h"
#include "platform/agent_control_socket.h"
#include "platform/folder_walk.h"
#include "platform/process_session.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_service {
namespace {

using platform::UniqueFd;

// Every folder failure throws the same message shape. For example, step "chown 1000" with EPERM
// reads "Could not prepare the Agent session folder (chown 1000): Operation not permitted."
[[noreturn]] void folder_failure(const std::string& step, int error) {
    throw std::runtime_error("Could not prepare the Agent session folder (" + step +
                             "): " + std::generic_category().message(error) + ".");
}

// `name` below `parent`, made if missing, never through a link, owned by `uid`:`gid` with `mode`.
UniqueFd own_folder(int parent, const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    // Any nonzero result from make_folder_at is taken as the error number and ends the
    // preparation.
    if (const int error = platform::make_folder_at(parent, name.c_str(), mode))
        folder_failure("mkdir " + name, error);
    platform::FolderStep step = platform::open_folder_at(parent, name.c_str());
    // A symbolic link in place of the folder is refused with ELOOP rather than followed, so the
    // chown and chmod below can only reach a real directory opened by descriptor.
    if (step.result == platform::FolderLookup::link) folder_failure("open " + name, ELOOP);
    if (step.result != platform::FolderLookup::opened) folder_failure("open " + name, step.error);
    // Ownership and mode are set through the opened descriptor, not the name, so a rename between
    // the open and these calls cannot redirect them. They are reapplied on every start.
    if (::fchown(step.fd.get(), uid, gid) != 0) folder_failure("chown " + name, errno);
    if (::fchmod(step.fd.get(), mode) != 0) folder_failure("chmod " + name, errno);
    return std::move(step.fd);
}

std::vector<gid_t> groups_of(const platform::ActiveSession& session) {
    // When the user has more groups than `count`, getgrouplist fails and sets `count` to the
    // number needed, and the second call uses a buffer of exactly that size. For example, a user
    // in 70 groups makes the first call fail with count 70; the vector grows to 70 and the second
    // call succeeds.
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(session.user_name.c_str(), session.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(session.user_name.c_str(), session.gid, groups.data(), &count) < 0)
            throw std::runtime_error("Could not read the groups of the Agent session user.");
    }
    // Trims the buffer to the groups actually returned, which include the primary gid passed in.
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

void require_plain_front_end(const std::filesystem::path& front_end) {
    struct stat entry {};
    // lstat, not stat, so a symbolic link at the front end's path fails the check just like a
    // missing file or a directory.
    if (::lstat(front_end.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
        throw std::runtime_error("BrenmarlowShare is missing from the protected Agent directory.");
}

}  // namespace

std::optional<gid_t> agent_group_id() {
    // The environment variable wins over the group database and must be all digits within gid_t
    // range. "1234" gives 1234, while "", "12a" or an out-of-range number throws instead of
    // falling back to the group name.
    if (const char* variable = std::getenv("BRENMARLOW_AGENT_GID")) {
        const std::string_view text(variable);
        gid_t gid = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), gid);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            throw std::runtime_error("BRENMARLOW_AGENT_GID must be a group number.");
        return gid;
    }
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    // A lookup error, an entry too large for the 16384-byte buffer, or a missing group all give no
    // agent group rather than an exception.
    if (::getgrnam_r(agent_group_name, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

AgentStartSettings installed_agent_start_settings() {
    AgentStartSettings settings;
    settings.front_end = service_executable_path().parent_path() / agent_front_end_name;
    settings.data_directory = service_data_directory();
    settings.agent_group = agent_group_id();
    // The front end and its host reach this service's socket wherever the machine folder is.
    settings.passed_environment.push_back(std::string(platform::agent_control_socket_variable) +
                                          "=" + platform::agent_control_socket_path());
    return settings;
}

std::filesystem::path prepare_session_folders(const std::filesystem::path& data_directory,
                                              uid_t uid, gid_t gid) {
    // The data folder is opened without following a link, and each level below is reached from its
    // parent's descriptor, so no path component can be swapped for a link between steps.
    const UniqueFd data(
        ::open(data_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!data) folder_failure("open " + data_directory.string(), errno);
    // Root's 0755 on Sessions lets each user pass through to their own folder, while the 0700
    // folders below keep users out of one another's.
    const UniqueFd sessions = own_folder(data.get(), "Sessions", 0, 0, 0755);
    const std::string user = std::to_string(uid);
    const UniqueFd user_folder = own_folder(sessions.get(), user, uid, gid, 0700);
    // The Agent folder's descriptor is dropped at once; what matters is that the folder exists,
    // because it becomes the child's working directory.
    own_folder(user_folder.get(), "Agent", uid, gid, 0700);
    // For example, uid 1000 gives <data>/Sessions/1000, which the child receives as
    // BRENMARLOW_DATA_DIR.
    return data_directory / "Sessions" / user;
}

std::vector<std::string> agent_environment(const platform::ActiveSession& session,
                                           const std::filesystem::path& user_data,
                                           const std::vector<std::string>& passed) {
    // Built from scratch and passed with exact_environment, so nothing from the service's own
    // environment reaches the user's process.
    std::vector<std::string> environment{
        "DISPLAY=" + session.display,
        "HOME=" + session.home.string(),
        "USER=" + session.user_name,
        "LOGNAME=" + session.user_name,
        std::string("PATH=") + agent_child_path,
        "BRENMARLOW_DATA_DIR=" + user_data.string(),
    };
    // Optional entries are left out entirely when empty, rather than set to an empty value.
    if (!session.xauthority.empty()) environment.push_back("XAUTHORITY=" + session.xauthority);
    if (!session.runtime_directory.empty())
        environment.push_back("XDG_RUNTIME_DIR=" + session.runtime_directory);
    environment.insert(environment.end(), passed.begin(), passed.end());
    return environment;
}

std::unique_ptr<SupervisedAgent> start_agent_in_session(
    const platform::ActiveSession& session, AgentAuthority& authority,
    const AgentStartSettings& settings, const std::function<void(std::string_view)>& log) {
    // The first lease check needs at least agent_start_lease_margin (5 s) of life left, so a lease
    // about to expire is not handed to a new front end.
    const auto lease = authority.current_lease_id(agent_start_lease_margin);
    if (!lease)
        throw std::logic_error("A valid HostLease is required before Agent process startup.");
    require_plain_front_end(settings.front_end);
    // Refused before any folder is made, so a root session leaves nothing under Sessions.
    if (session.uid == 0) throw std::logic_error("The Agent never runs as root.");
    const auto user_data =
        prepare_session_folders(settings.data_directory, session.uid, session.gid);

    auto agent = std::make_unique<SupervisedAgent>();
    // The channel is opened before the child so that its end can become the child's descriptor 0.
    agent->channel = authority.open_agent_channel();
    platform::ChildStart start;
    start.executable = settings.front_end.string();
    start.arguments = {"--agent-authorized"};
    start.stdin_fd = agent->channel->child_end();
    start.environment = agent_environment(session, user_data, settings.passed_environment);
    start.exact_environment = true;
    start.working_directory = (user_data / "Agent").string();
    start.credentials = platform::ChildCredentials{session.uid, session.gid, groups_of(session)};
    // The agent group only as the effective group: the front end and its host read the secrets
    // with it, and every program they start for the user gives it up before exec (a
    // supplementary group could not be given up).
    start.effective_gid = settings.agent_group;
    start.new_session = true;
    // Suspended: the child exists with its credentials but does not run the front end until
    // resume(), which leaves room for the second lease check.
    start.suspended = true;
    agent->process = agent->job.start(start);
    // Once started, the child holds its own copy of the channel end, so the service closes its
    // copy.
    agent->channel->release_child_end();
    agent->process_id = agent->process.pid();

    // Used only when the second lease check fails. It kills the whole group, waits up to
    // agent_stop_limit (5 s) and closes the job before the throw.
    const auto kill_unstarted = [&agent] {
        agent->process.kill_group();
        agent->process.wait_exit(agent_stop_limit);
        agent->job.close();
    };
    std::optional<std::string> again;
    try {
        again = authority.current_lease_id(agent_start_lease_margin);
    } catch (const std::exception&) {
        again.reset();
    }
    // The lease must have the same id, not merely exist: a lease replaced under a new id during
    // startup also aborts the start.
    if (!again || *again != *lease) {
        kill_unstarted();
        throw std::logic_error(
            "HostLease expired or changed while preparing Agent process startup.");
    }
    // The session and lease recorded here are what later rounds compare against to decide on a
    // restart.
    agent->process.resume();
    agent->session = session;
    agent->lease_id = *lease;
    // An empty session id is logged as "-".
    log("agent_started / 共享端已启动 session=" +
        (session.id.empty() ? std::string("-") : session.id) +
        " share_pid=" + std::to_string(agent->process_id) + " account=" + session.user_name);
    return agent;
}

void stop_supervised_agent(std::unique_ptr<SupervisedAgent>& agent, std::string_view reason,
                           const std::function<void(std::string_view)>& log) noexcept {
    if (!agent) return;
    // Moving the pointer out first leaves the caller's pointer empty even if a later step fails,
    // and a second call returns at once.
    std::unique_ptr<SupervisedAgent> stopping = std::move(agent);
    try {
        log("agent_stopping / 正在停止共享端 reason=" + std::string(reason) +
            " share_pid=" + std::to_string(stopping->process_id));
    } catch (...) {
        // A line that cannot be built is lost, as a line that cannot be written.
    }
    // Only a valid handle is killed. kill_session ends the child's session within
    // agent_stop_limit, and then the process group is killed and reaped.
    if (stopping->process.valid()) {
        platform::kill_session(stopping->process_id, agent_stop_limit);
        stopping->process.kill_group();
        stopping->process.wait_exit(agent_stop_limit);
    }
    // The channel stops before the child's handle goes, so no request is served for a front
    // end that is gone.
    stopping->channel.reset();
    stopping->process.close();
    stopping->job.close();
}

}  // namespace brenmarlow::agent_service
