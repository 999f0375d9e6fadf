// Runs one test suite so that it cannot outlive itself, change the machine or meet what else runs
// on it: as root, the suite runs in a PID namespace of its own (its processes die with it however
// it ends, daemons included), a network namespace with only loopback (the relay a user runs
// beside the suite holds the ports the product uses by default, and other suites take them too),
// and a mount namespace with a private /tmp (where a checkout below /tmp stays visible) and whose
// /usr/local, /etc, /var and /run are overlays. Whatever the suite left in those overlays when it
// ended is reported and fails the run, and never reaches the machine. Without the right to make
// namespaces it runs the suite as it is.
//
//   brenmarlow_suite_runner <suite> [arguments...]
//
// The exit code is the suite's, or 1 when the suite passed but left a file or a process behind.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/loopback_interface.h"

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> guarded_folders = {"/usr/local", "/etc", "/var", "/run"};

// Caches that the system's own tools keep up to date as a side effect of a test's X server,
// fonts and unit checks; none of them is ours to clean up.
constexpr std::array<std::string_view, 4> system_caches = {
    "/var/lib/xkb/", "/var/cache/fontconfig/", "/var/lib/dbus/", "/run/systemd/systemd-units-load"};

struct Overlay {
    std::string target;
    fs::path upper;
    fs::path work;
    bool mounted = false;
};

volatile sig_atomic_t forward_to = 0;

void forward_signal(int number) {
    if (forward_to > 0) ::kill(forward_to, number);
}

void install_forwarding() {
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(number, &action, nullptr);
}

[[noreturn]] void exec_suite(char** argv) {
    ::execv(argv[0], argv);
    std::fprintf(stderr, "suite runner: cannot start %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The processes still alive in this PID namespace besides its init, as "pid (command)".
std::vector<std::string> live_processes() {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 1) continue;
        FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (stat == nullptr) continue;
        char line[512] = {};
        const bool read = std::fgets(line, sizeof(line), stat) != nullptr;
        std::fclose(stat);
        const char* open = std::strchr(line, '(');
        const char* close = std::strrchr(line, ')');
        if (!read || open == nullptr || close == nullptr || close[1] == '\0') continue;
        if (close[2] == 'Z' || close[2] == 'X') continue;  // dead, waiting to be reaped
        found.push_back(std::to_string(pid) + " (" + std::string(open + 1, close) + ")");
    }
    ::closedir(proc);
    return found;
}

// Returns an error text.
std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    std::string error = brenmarlow::test_support::bring_loopback_up(fd);
    if (!error.empty()) error += std::string(": ") + std::strerror(errno);
    ::close(fd);
    return error;
}

// What the suite left running once it ended. A process the suite killed on its way out gets a
// moment to finish dying; the orphans among them are reaped here.
std::vector<std::string> survivors() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        std::vector<std::string> live = live_processes();
        if (live.empty() || std::chrono::steady_clock::now() >= deadline) return live;
        ::usleep(20 * 1000);
    }
}

// A checkout below /tmp: the folder right below /tmp that holds the suite program (and with it
// the build and source trees), which the suite's own /tmp would hide. Empty for none.
std::string checkout_below_tmp(const char* suite) {
    std::error_code error;
    const fs::path program = fs::weakly_canonical(fs::absolute(suite, error), error);
    if (error) return {};
    auto part = program.begin();
    if (part == program.end() || *part != "/" || ++part == program.end() || *part != "tmp" ||
        ++part == program.end()) {
        return {};
    }
    const std::string folder = "/tmp/" + part->string();
    return fs::is_directory(folder, error) ? folder : std::string();
}

// PID 1 of the new namespaces: mounts, brings up loopback, starts the suite, reaps every orphan
// until the suite ends.
[[noreturn]] void run_as_init(char** argv, std::vector<Overlay>& overlays,
                              const fs::path& private_tmp, const std::string& checkout) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The mounts are this namespace's alone, so the runner outside still sees the machine's
    // folders when it compares them with the overlays.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "suite runner: cannot set up the suite's namespaces: %s\n",
                     std::strerror(errno));
        ::_exit(125);
    }
    if (const std::string error = loopback_up(); !error.empty()) {
        std::fprintf(stderr, "suite runner: cannot bring up the suite's loopback: %s\n",
                     error.c_str());
        ::_exit(125);
    }
    for (Overlay& overlay : overlays) {
        const std::string options = "lowerdir=" + overlay.target +
                                    ",upperdir=" + overlay.upper.string() +
                                    ",workdir=" + overlay.work.string();
        if (::mount("overlay", overlay.target.c_str(), "overlay", 0, options.c_str()) != 0) {
            std::fprintf(stderr, "suite runner: %s is not guarded (overlay: %s)\n",
                         overlay.target.c_str(), std::strerror(errno));
        }
    }
    // A /tmp of its own, on the machine's file system (whose limits the tests know), mounted
    // after the overlays whose layers lie in the machine's /tmp: an X server's lock file names a
    // pid of this namespace, which another suite's X server would take for a dead one and steal
    // the display.
    // The checkout goes into that /tmp first, as a mount of its own that comes along with it.
    if (!checkout.empty()) {
        const fs::path place = private_tmp / fs::path(checkout).filename();
        if (::mkdir(place.c_str(), 0755) != 0 ||
            ::mount(checkout.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            std::fprintf(stderr, "suite runner: cannot show %s in the suite's own /tmp: %s\n",
                         checkout.c_str(), std::strerror(errno));
            ::_exit(125);
        }
    }
    if (::mount(private_tmp.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        std::fprintf(stderr, "suite runner: cannot give the suite its own /tmp: %s\n",
                     std::strerror(errno));
        ::_exit(125);
    }
    const pid_t suite = ::fork();
    if (suite < 0) ::_exit(125);
    if (suite == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        exec_suite(argv);
    }
    forward_to = suite;
    install_forwarding();
    int suite_status = 0;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, 0);
        if (reaped == suite) {
            suite_status = status;
            break;
        }
        if (reaped < 0 && errno != EINTR) break;
    }
    int code = exit_code(suite_status);
    const std::vector<std::string> left = survivors();
    for (const std::string& process : left) {
        std::fprintf(stderr, "suite runner: %s left process %s running; it is killed now\n",
                     argv[0], process.c_str());
    }
    if (!left.empty() && code == 0) code = 1;
    ::_exit(code);
}

bool is_whiteout(const struct stat& status) {
    return S_ISCHR(status.st_mode) && major(status.st_rdev) == 0 && minor(status.st_rdev) == 0;
}

bool is_system_cache(const std::string& path) {
    for (const std::string_view cache : system_caches) {
        if (path.starts_with(cache)) return true;
    }
    return false;
}

// What the suite changed under one guarded folder: new, changed and removed entries (a directory
// that already existed is only the overlay's copy of it).
std::vector<std::string> changes(const Overlay& overlay) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(overlay.upper, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string machine_path =
            overlay.target + "/" + fs::relative(it->path(), overlay.upper).string();
        struct stat upper {};
        if (::lstat(it->path().c_str(), &upper) != 0) continue;
        struct stat lower {};
        const bool existed = ::lstat(machine_path.c_str(), &lower) == 0;
        if (S_ISDIR(upper.st_mode) && existed && S_ISDIR(lower.st_mode)) continue;
        if (is_system_cache(machine_path)) continue;
        const char* what = is_whiteout(upper) ? "removed" : existed ? "changed" : "left";
        found.push_back(std::string(what) + " " + machine_path);
        if (S_ISDIR(upper.st_mode)) it.disable_recursion_pending();
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: brenmarlow_suite_runner <suite> [arguments...]\n");
        return 2;
    }
    char** suite_argv = argv + 1;
    if (::geteuid() != 0) exec_suite(suite_argv);

    char scratch_template[] = "/tmp/brenmarlow-suite-XXXXXX";
    if (::mkdtemp(scratch_template) == nullptr) exec_suite(suite_argv);
    const fs::path scratch = scratch_template;
    std::vector<Overlay> overlays;
    for (const std::string_view folder : guarded_folders) {
        if (!fs::is_directory(folder)) continue;
        Overlay overlay;
        overlay.target = folder;
        const fs::path base = scratch / std::to_string(overlays.size());
        overlay.upper = base / "upper";
        overlay.work = base / "work";
        fs::create_directories(overlay.upper);
        fs::create_directories(overlay.work);
        overlays.push_back(std::move(overlay));
    }
    const fs::path private_tmp = scratch / "tmp";
    fs::create_directory(private_tmp);
    fs::permissions(private_tmp, fs::perms(01777));
    const std::string checkout = checkout_below_tmp(suite_argv[0]);

    if (::unshare(CLONE_NEWPID) != 0) {
        std::fprintf(stderr, "suite runner: running %s unguarded (unshare: %s)\n", suite_argv[0],
                     std::strerror(errno));
        fs::remove_all(scratch);
        exec_suite(suite_argv);
    }
    const pid_t init = ::fork();
    if (init < 0) {
        std::perror("suite runner: fork");
        return 125;
    }
    if (init == 0) run_as_init(suite_argv, overlays, private_tmp, checkout);

    forward_to = init;
    install_forwarding();
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    int code = exit_code(status);

    std::vector<std::string> left;
    for (const Overlay& overlay : overlays) {
        for (std::string& change : changes(overlay)) left.push_back(std::move(change));
    }
    for (const std::string& change : left) {
        std::fprintf(stderr, "suite runner: %s %s outside its throwaway folders\n", suite_argv[0],
                     change.c_str());
    }
    if (!left.empty() && code == 0) code = 1;
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    // No exit handlers: a leak checker's at-exit pass would fork into the PID namespace whose init
    // has ended, which the kernel refuses.
    std::fflush(nullptr);
    ::_exit(code);
}
