#pragma once
// The agent's secret as the session user's processes meet it (root only): a token file of mode
// 0640, root's and the agent group's; a folder of the user's (65534) for stand-in programs that
// record whether they could read the token; and a forked process that runs as that user with the
// agent group as its effective and saved group only, as the agent service starts its front end.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/temporary_directory.h"

namespace brenmarlow::test_support {

class AgentGroupSecret {
  public:
    static constexpr uid_t user = 65534;
    // A group no user of the machine has.
    static constexpr gid_t group = 64123;

    // What run_as_agent_process returns besides the body's own 0 (true) and 1 (false).
    static constexpr int no_credentials = 2;
    static constexpr int token_unreadable = 3;

    AgentGroupSecret() {
        if (::chmod(directory_.path().c_str(), 0755) != 0 ||
            ::chown(directory_.write("server.token", "agent-secret\n", 0640).c_str(), 0, group) !=
                0 ||
            ::mkdir(user_folder().c_str(), 0755) != 0 ||
            ::chown(user_folder().c_str(), user, user) != 0)
            throw std::runtime_error("cannot lay out the agent's secret");
    }

    std::filesystem::path token() const { return directory_.file("server.token"); }
    std::filesystem::path user_folder() const { return directory_.folder() / "user"; }

    // A program of the user's named `name` that writes "<uid> readable" or "<uid> refused" to
    // its record, then exits with `exit_code`. Its shell keeps a group it was started with (-p),
    // as a program of the user's own would.
    std::string probe(const std::string& name, int exit_code) const {
        const auto path = user_folder() / name;
        const auto record = user_folder() / (name + ".record");
        std::ofstream(path) << "#!/bin/sh -p\nif /bin/cat '" << token().string()
                            << "' >/dev/null 2>&1; then r=readable; else r=refused; fi\n"
                            << "echo \"$(/usr/bin/id -u) $r\" > '" << record.string() << ".tmp'\n"
                            << "/bin/mv '" << record.string() << ".tmp' '" << record.string()
                            << "'\nexit " << exit_code << "\n";
        if (::chown(path.c_str(), user, user) != 0 || ::chmod(path.c_str(), 0755) != 0)
            throw std::runtime_error("cannot place " + path.string());
        return path.string();
    }

    // The record the probe `name` left, waited for up to `wait` (programs may run detached).
    std::string record_of(const std::string& name,
                          std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        const auto path = user_folder() / (name + ".record");
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }

    // Runs `body` in a forked process as the user, with HOME the user's folder and the agent
    // group effective only, once that process has read the token itself; its exit code.
    int run_as_agent_process(const std::function<bool()>& body) const {
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            const gid_t own = user;
            if (::setgroups(1, &own) != 0 || ::setresgid(user, group, group) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(no_credentials);
            if (!std::ifstream(token()).is_open()) ::_exit(token_unreadable);
            ::setenv("HOME", user_folder().c_str(), 1);
            bool done = false;
            try {
                done = body();
            } catch (...) {
            }
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    TemporaryDirectory directory_;
};

}  // namespace brenmarlow::test_support
