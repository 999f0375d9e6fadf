#pragma once
// What the launcher-children tests share: a LauncherChildren whose log lines are kept, stand-in
// programs written as scripts into a launcher folder, and a private network namespace with
// loopback up for tests that need the relay's fixed port to themselves.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/owned_processes.h"
#include "launcher/text_utilities.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {

// Children of a launcher living in `folder`: data in folder/data, the launcher itself (never
// run) in folder/bin, so that programs placed in folder/bin are its siblings.
struct ChildrenFixture {
    test_support::TemporaryDirectory folder;
    std::vector<std::string> log;
    LauncherChildren children;

    explicit ChildrenFixture(BuildFlavor flavor = BuildFlavor::control) {
        children.context.flavor = flavor;
        children.context.data_directory = std::filesystem::path(folder.path()) / "data";
        children.context.executable_path = bin() / "BrenmarlowControl";
        std::filesystem::create_directories(bin());
        children.log = [this](std::u16string_view line) { log.push_back(wide_to_utf8(line)); };
        create_owned_process_job(children);
    }
    ~ChildrenFixture() { shutdown_owned_processes(children); }

    std::filesystem::path bin() const { return std::filesystem::path(folder.path()) / "bin"; }

    // A program beside the launcher: a link to a built one, or a shell script.
    void link_program(const std::string& name, const std::string& target) const {
        std::filesystem::create_symlink(target, bin() / name);
    }
    void script_program(const std::string& name, const std::string& body) const {
        folder.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0700);
    }

    bool logged(const std::string& text) const {
        for (const std::string& line : log) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

inline std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls `done` every 10 ms up to `limit`, by default long enough for a loaded machine (it only
// guards against a hang).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct NamespaceRun {
    bool permitted = true;
    std::string error;
};

// Runs `body` on a fresh thread inside a network namespace of its own with loopback up: the
// relay's fixed port is then this test's alone. Children started there die with the thread.
inline NamespaceRun run_in_network_namespace(const std::function<void()>& body) {
    NamespaceRun run;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            run.permitted = false;
            run.error = std::strerror(errno);
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq flags{};
        std::strcpy(flags.ifr_name, "lo");
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &flags) != 0) {
            run.error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
        } else {
            flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP | IFF_RUNNING);
            if (::ioctl(fd, SIOCSIFFLAGS, &flags) != 0) {
                run.error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
            }
        }
        if (fd >= 0) ::close(fd);
        if (run.error.empty()) body();
    });
    thread.join();
    return run;
}

#define RUN_IN_NETWORK_NAMESPACE(...)                                                       \
    do {                                                                                    \
        const NamespaceRun run = run_in_network_namespace(__VA_ARGS__);                     \
        if (!run.permitted) {                                                               \
            GTEST_SKIP() << "creating a network namespace is not permitted (run as root): " \
                         << run.error;                                                      \
        }                                                                                   \
        ASSERT_EQ(run.error, "") << "network namespace set-up failed";                      \
    } while (false)

}  // namespace brenmarlow::launcher
