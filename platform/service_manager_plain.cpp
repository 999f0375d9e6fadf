// The service manager for machines without systemd. Per service, in its folder:
//   <name>.conf    the registration (key=value lines, one "argument=" line per argv word),
//   <name>.pid     "<pid> <start time> <keeper pid> <keeper start time> running|stopping"
//                  (start times from /proc, so a reused pid is not taken for ours),
//   <name>.status  "<pid> ready|stopping|exited <code>", written by the service's keeper.
// The keeper is a small process of ours that stays the service's parent: it reads the service's
// notify socket (READY=1, STOPPING=1, from the main pid only) and records its exit status, which
// nobody else could learn once the starter is gone. Start type and account are recorded, not
// enforced: nothing starts the service at boot here, and it runs as whoever starts it, with only
// the environment a service manager would give it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/exec_support.h"
#include "platform/files_at.h"
#include "platform/process_job.h"
#include "platform/process_stat.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace brenmarlow::platform {
namespace {

using exec_support::open_pidfd;
using exec_support::pointers_to;
using exec_support::send_through_pidfd;

[[noreturn]] void fail(const std::string& what, int code) { throw ServiceManagerError(what, code); }

const char* start_type_text(ServiceStartType type) {
    switch (type) {
        case ServiceStartType::automatic:
            return "automatic";
        case ServiceStartType::demand:
            return "demand";
        case ServiceStartType::disabled:
            return "disabled";
    }
    return "automatic";
}

ServiceStartType start_type_of(std::string_view text) {
    if (text == "demand") return ServiceStartType::demand;
    if (text == "disabled") return ServiceStartType::disabled;
    return ServiceStartType::automatic;
}

void require_single_line(const std::string& value) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        fail("A service registration value cannot hold a line break.", EINVAL);
    }
}

std::string encode_definition(const ServiceDefinition& definition) {
    std::string text;
    const auto line = [&text](std::string_view key, const std::string& value) {
        require_single_line(value);
        text.append(key).append("=").append(value).append("\n");
    };
    line("display_name", definition.display_name);
    line("description", definition.description);
    line("account", definition.account);
    line("start_type", start_type_text(definition.start_type));
    for (const std::string& word : definition.command) line("argument", word);
    return text;
}

ServiceDefinition decode_definition(const std::string& text) {
    ServiceDefinition definition;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "display_name") definition.display_name = value;
        if (key == "description") definition.description = value;
        if (key == "account") definition.account = value;
        if (key == "start_type") definition.start_type = start_type_of(value);
        if (key == "argument") definition.command.push_back(value);
    }
    return definition;
}

// /proc/<pid>/stat's start time (field 22), nothing when the process is gone or a zombie.
std::optional<unsigned long long> process_start_time(pid_t pid) {
    const auto stat = read_process_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->fields.size() <= 22 - 3) {
        return std::nullopt;
    }
    unsigned long long start_time = 0;
    const std::string& field = stat->fields[22 - 3];
    const auto [end, parsed] =
        std::from_chars(field.data(), field.data() + field.size(), start_time);
    if (parsed != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return start_time;
}

// What the keeper sends back before its report pipe closes: the service's pid, or the errno of
// the step that failed.
struct KeeperReport {
    int kind;  // 1 service started, 2 failed, 3 the keeper's own pid
    int value;
    int step;  // 1 fork, 2 descriptors, 3 chdir, 4 execve
};

void report(int fd, KeeperReport message) {
    [[maybe_unused]] auto written = ::write(fd, &message, sizeof message);
}

// Decimal text into `out` without allocating (the keeper is a fork of a threaded process).
std::size_t format_int(int value, char* out) {
    char digits[16];
    std::size_t count = 0;
    unsigned magnitude =
        value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

// Everything the forked processes need, made before fork.
struct PreparedService {
    std::vector<std::string> argument_texts, environment_texts;
    std::vector<char*> argv, envp;
    std::string folder, status_name, status_temp;
    UniqueFd null_device, report_read, report_write, notify, directory;
    char service_pid_text[16] = {};

    void write_status(const char* state, int code, bool with_code) const {
        char line[64];
        std::size_t length = 0;
        for (const char* c = service_pid_text; *c != '\0'; ++c) line[length++] = *c;
        line[length++] = ' ';
        for (const char* c = state; *c != '\0'; ++c) line[length++] = *c;
        if (with_code) {
            line[length++] = ' ';
            length += format_int(code, line + length);
        }
        line[length++] = '\n';
        const int fd = ::openat(directory.get(), status_temp.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length);
        ::fsync(fd);
        ::close(fd);
        if (written)
            ::renameat(directory.get(), status_temp.c_str(), directory.get(), status_name.c_str());
    }
};

// What a service gets of its starter's environment, as systemd would give it: a fixed PATH, the
// language, the variables that relocate a test or relocated install (the machine folder, the
// control socket, the data folders its uninstall entry goes to), and what a machine without
// systemd and logind can tell its services only this way (the system bus, the session's display,
// user and release settings, each checked again where it is used). Nothing else of a user's
// environment reaches a program that may run as root.
std::vector<std::string> service_environment() {
    std::vector<std::string> entries{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name :
         {"LANG", "BRENMARLOW_PROGRAM_DATA", "BRENMARLOW_AGENT_CONTROL_SOCKET", "XDG_DATA_DIRS",
          "BRENMARLOW_SERVICE_MANAGER", "BRENMARLOW_AGENT_GID", "BRENMARLOW_RELEASE_CONFIG",
          "DBUS_SYSTEM_BUS_ADDRESS", "DISPLAY", "XAUTHORITY", "BRENMARLOW_SESSION_UID"}) {
        if (const char* value = std::getenv(name))
            entries.push_back(std::string(name) + "=" + value);
    }
    return entries;
}

// Closes every descriptor above 2 except `kept`; async-signal-safe.
void close_all_but(std::initializer_list<int> kept) {
    unsigned from = 3;
    for (;;) {
        unsigned lowest_kept = ~0U;
        for (const int k : kept) {
            if (k >= 0 && static_cast<unsigned>(k) >= from &&
                static_cast<unsigned>(k) < lowest_kept) {
                lowest_kept = static_cast<unsigned>(k);
            }
        }
        if (lowest_kept == ~0U) {
            ::close_range(from, ~0U, 0);
            return;
        }
        if (lowest_kept > from) ::close_range(from, lowest_kept - 1, 0);
        from = lowest_kept + 1;
    }
}

[[noreturn]] void run_service(const PreparedService& prepared) {
    const int report_fd = prepared.report_write.get();
    for (int i = 0; i < 3; ++i) {
        if (::dup2(prepared.null_device.get(), i) < 0) {
            report(report_fd, {2, errno, 2});
            ::_exit(127);
        }
    }
    if (::chdir(prepared.folder.c_str()) != 0) {
        report(report_fd, {2, errno, 3});
        ::_exit(127);
    }
    close_all_but({report_fd});
    ::execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
    report(report_fd, {2, errno, 4});
    ::_exit(127);
}

// True when the datagram holds `line` as one of its lines.
bool holds_line(const char* data, std::size_t length, std::string_view line) {
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = start;
        while (end < length && data[end] != '\n') ++end;
        if (std::string_view(data + start, end - start) == line) return true;
        start = end + 1;
    }
    return false;
}

[[noreturn]] void run_keeper(PreparedService& prepared) {
    const pid_t service = ::fork();
    if (service < 0) {
        report(prepared.report_write.get(), {2, errno, 1});
        ::_exit(1);
    }
    if (service == 0) run_service(prepared);
    report(prepared.report_write.get(), {1, service, 0});
    report(prepared.report_write.get(), {3, ::getpid(), 0});
    ::close(prepared.report_write.get());
    format_int(service, prepared.service_pid_text);
    const int pidfd = open_pidfd(service);
    close_all_but({pidfd, prepared.notify.get(), prepared.directory.get()});
    // Without a pidfd there is no way to wait for both; the exit still gets recorded.
    while (pidfd >= 0) {
        pollfd waits[2] = {{pidfd, POLLIN, 0}, {prepared.notify.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
        if (waits[1].revents & POLLIN) {
            char data[4096];
            char control[CMSG_SPACE(sizeof(ucred))];
            iovec part{data, sizeof data};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(prepared.notify.get(), &message, MSG_DONTWAIT);
            const cmsghdr* header = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr;
            // Only the main process may speak for the service.
            if (header != nullptr && header->cmsg_type == SCM_CREDENTIALS) {
                ucred sender{};
                std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
                const auto length = static_cast<std::size_t>(got);
                if (sender.pid == service && holds_line(data, length, "STOPPING=1")) {
                    prepared.write_status("stopping", 0, false);
                } else if (sender.pid == service && holds_line(data, length, "READY=1")) {
                    prepared.write_status("ready", 0, false);
                }
            }
        }
        if (waits[0].revents & POLLIN) break;
    }
    int status = 0;
    while (::waitpid(service, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    prepared.write_status("exited", code, true);
    ::_exit(0);
}

class PlainServiceManager final : public ServiceManager {
  public:
    explicit PlainServiceManager(std::filesystem::path directory)
        : directory_(std::move(directory)) {}

    std::optional<ServiceDefinition> query_definition(const std::string& name) override {
        const auto text = read_file(name + ".conf");
        if (!text) return std::nullopt;
        return decode_definition(*text);
    }

    ServiceStatus query_status(const std::string& name) override {
        const auto main = read_pid_file(name);
        if (!main) return {};
        const auto status = read_file(name + ".status");
        std::istringstream fields(status.value_or(""));
        pid_t reported = 0;
        std::string state;
        int code = 0;
        fields >> reported >> state >> code;
        if (reported == main->pid && state == "exited") {
            return {ServiceActivity::stopped, 0, code};
        }
        // The keeper records the exit soon after the service ends; until then it is not over.
        if (!alive(main->pid, main->start_time) && !alive(main->keeper, main->keeper_start_time)) {
            return {};
        }
        ServiceActivity activity = ServiceActivity::starting;
        if (reported == main->pid && state == "ready") activity = ServiceActivity::running;
        if ((reported == main->pid && state == "stopping") || main->stopping) {
            activity = ServiceActivity::stopping;
        }
        return {activity, main->pid, 0};
    }

    void create_or_update(const std::string& name, const ServiceDefinition& definition) override {
        if (definition.command.empty() || !definition.command.front().starts_with('/')) {
            fail("A service command must start with an absolute program path.", EINVAL);
        }
        write_file(name + ".conf", encode_definition(definition));
    }

    void set_start_type(const std::string& name, ServiceStartType start_type) override {
        auto definition = query_definition(name);
        if (!definition) fail("The service " + name + " does not exist.", ENOENT);
        definition->start_type = start_type;
        write_file(name + ".conf", encode_definition(*definition));
    }

    void remove(const std::string& name) override {
        const UniqueFd folder = open_folder(false);
        if (!folder) return;
        // Judged while the keeper's record of the exit is still there to read.
        const bool stopped = query_status(name).activity == ServiceActivity::stopped;
        for (const char* suffix : {".conf", ".status", ".status.tmp"}) {
            if (::unlinkat(folder.get(), (name + suffix).c_str(), 0) != 0 && errno != ENOENT) {
                fail("Could not remove the service " + name + ".", errno);
            }
        }
        // A service still running keeps its pid file, so it can still be stopped.
        if (stopped) {
            ::unlinkat(folder.get(), (name + ".pid").c_str(), 0);
        }
        ::fsync(folder.get());
    }

    void start(const std::string& name) override {
        const auto definition = query_definition(name);
        if (!definition) fail("The service " + name + " does not exist.", ENOENT);
        const ServiceActivity activity = query_status(name).activity;
        if (activity == ServiceActivity::stopping) {
            fail("The service " + name + " is still stopping.", EBUSY);
        }
        if (activity != ServiceActivity::stopped) return;
        spawn(name, *definition);
    }

    void stop(const std::string& name) override {
        auto main = read_pid_file(name);
        const ServiceActivity activity = query_status(name).activity;
        if (!main || activity == ServiceActivity::stopped ||
            activity == ServiceActivity::stopping) {
            return;
        }
        const UniqueFd pidfd(open_pidfd(main->pid));
        // Checked again through the pidfd's process: the pid cannot be reused under it now.
        if (!pidfd || !alive(main->pid, main->start_time)) return;
        if (send_through_pidfd(pidfd.get(), SIGTERM) != 0 && errno != ESRCH) {
            fail("Could not stop the service " + name + ".", errno);
        }
        main->stopping = true;
        write_pid_file(name, *main);
    }

    pid_t start_detached(const std::vector<std::string>& argv) override {
        if (argv.empty()) fail("A detached start needs a program.", EINVAL);
        ChildStart start;
        start.executable = argv.front();
        start.arguments.assign(argv.begin() + 1, argv.end());
        return platform::start_detached(start);
    }

  private:
    struct MainProcess {
        pid_t pid = 0;
        unsigned long long start_time = 0;
        pid_t keeper = 0;
        unsigned long long keeper_start_time = 0;
        bool stopping = false;
    };

    static bool alive(pid_t pid, unsigned long long start_time) {
        const auto now = process_start_time(pid);
        return now && start_time != 0 && *now == start_time;
    }

    // The folder's registrations name programs run as whoever starts them (root, for the
    // agent), so a folder that anyone else owns or may write in is refused.
    UniqueFd open_folder(bool create) const {
        if (create) {
            std::error_code ignored;
            std::filesystem::create_directories(directory_.parent_path(), ignored);
            ::mkdir(directory_.c_str(), 0755);
        }
        UniqueFd folder(::open(directory_.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder && (create || errno != ENOENT)) {
            fail("Could not open the service folder " + directory_.string() + ".", errno);
        }
        struct stat status {};
        if (folder && ::fstat(folder.get(), &status) != 0) {
            fail("Could not open the service folder " + directory_.string() + ".", errno);
        }
        if (folder && (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)))) {
            fail("The service folder " + directory_.string() +
                     " is unsafe: it must be owned by this user and writable by no one else.",
                 EPERM);
        }
        return folder;
    }

    std::optional<std::string> read_file(const std::string& name) const {
        const UniqueFd folder = open_folder(false);
        if (!folder) return std::nullopt;
        try {
            return read_file_at(folder.get(), name);
        } catch (const std::system_error& failure) {
            fail("Could not read the service file " + name + ".", failure.code().value());
        }
    }

    void write_file(const std::string& name, const std::string& text) const {
        const UniqueFd folder = open_folder(true);
        try {
            replace_file_at(folder.get(), name, text, 0644);
        } catch (const std::system_error& failure) {
            fail("Could not write the service file " + name + ".", failure.code().value());
        }
    }

    std::optional<MainProcess> read_pid_file(const std::string& name) const {
        const auto text = read_file(name + ".pid");
        if (!text) return std::nullopt;
        std::istringstream fields(*text);
        MainProcess main;
        std::string marker;
        if (!(fields >> main.pid >> main.start_time >> main.keeper >> main.keeper_start_time) ||
            main.pid <= 0) {
            return std::nullopt;
        }
        fields >> marker;
        main.stopping = marker == "stopping";
        return main;
    }

    void write_pid_file(const std::string& name, const MainProcess& main) const {
        write_file(name + ".pid", std::to_string(main.pid) + " " + std::to_string(main.start_time) +
                                      " " + std::to_string(main.keeper) + " " +
                                      std::to_string(main.keeper_start_time) +
                                      (main.stopping ? " stopping\n" : " running\n"));
    }

    void spawn(const std::string& name, const ServiceDefinition& definition) {
        PreparedService prepared;
        prepared.directory = open_folder(true);
        prepared.status_name = name + ".status";
        prepared.status_temp = name + ".status.tmp";
        ::unlinkat(prepared.directory.get(), prepared.status_name.c_str(), 0);

        prepared.notify = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        unsigned char random[12];
        if (!prepared.notify || ::getrandom(random, sizeof random, 0) != sizeof random) {
            fail("Could not make the service's notify socket.", errno);
        }
        std::string abstract = "brenmarlow-notify-";
        for (const unsigned char byte : random) {
            abstract += "0123456789abcdef"[byte >> 4];
            abstract += "0123456789abcdef"[byte & 15];
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
        const int on = 1;
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
        if (::bind(prepared.notify.get(), reinterpret_cast<const sockaddr*>(&address), length) !=
                0 ||
            ::setsockopt(prepared.notify.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            fail("Could not make the service's notify socket.", errno);
        }

        prepared.argument_texts = definition.command;
        prepared.environment_texts = service_environment();
        prepared.environment_texts.push_back("NOTIFY_SOCKET=@" + abstract);
        prepared.argv = pointers_to(prepared.argument_texts);
        prepared.envp = pointers_to(prepared.environment_texts);
        prepared.folder = exec_support::folder_of(definition.command.front());
        prepared.null_device = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        int pipe_ends[2];
        if (!prepared.null_device || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
            fail("Could not start the service " + name + ".", errno);
        }
        prepared.report_read = UniqueFd(pipe_ends[0]);
        prepared.report_write = UniqueFd(pipe_ends[1]);

        const pid_t middle = ::fork();
        if (middle < 0) fail("Could not start the service " + name + ".", errno);
        if (middle == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            for (int number = 1; number < NSIG; ++number) ::sigaction(number, &defaults, nullptr);
            // A session of its own; the keeper below is handed to init when this one ends.
            ::setsid();
            // The keeper lives as long as the service: it must not hold the starter's output
            // open (a reader waiting for its end would wait for ever) nor pin its folder.
            for (int i = 0; i < 3; ++i) {
                if (::dup2(prepared.null_device.get(), i) < 0) {
                    report(prepared.report_write.get(), {2, errno, 2});
                    ::_exit(1);
                }
            }
            if (::chdir("/") != 0) {
                report(prepared.report_write.get(), {2, errno, 3});
                ::_exit(1);
            }
            const pid_t keeper = ::fork();
            if (keeper < 0) report(prepared.report_write.get(), {2, errno, 1});
            if (keeper == 0) run_keeper(prepared);
            ::_exit(0);
        }
        prepared.report_write.reset();
        std::optional<pid_t> service;
        pid_t keeper = 0;
        std::optional<KeeperReport> failure;
        for (;;) {
            KeeperReport message{};
            const ssize_t got = ::read(prepared.report_read.get(), &message, sizeof message);
            if (got < 0 && errno == EINTR) continue;
            if (got != static_cast<ssize_t>(sizeof message)) break;
            if (message.kind == 1) service = message.value;
            if (message.kind == 3) keeper = message.value;
            if (message.kind == 2 && !failure) failure = message;
        }
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (failure) {
            static constexpr const char* steps[] = {"", "fork", "dup2", "chdir", "execve"};
            const int step = failure->step >= 1 && failure->step <= 4 ? failure->step : 0;
            fail("Could not start the service " + name + ": " + steps[step] + " " +
                     std::strerror(failure->value) + ".",
                 failure->value);
        }
        if (!service) fail("Could not start the service " + name + ".", ECHILD);
        // A service that has already ended has no start time; its keeper records the exit.
        write_pid_file(name, {*service, process_start_time(*service).value_or(0), keeper,
                              process_start_time(keeper).value_or(0), false});
    }

    std::filesystem::path directory_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_plain_service_manager(std::filesystem::path directory) {
    return std::make_unique<PlainServiceManager>(std::move(directory));
}

}  // namespace brenmarlow::platform
