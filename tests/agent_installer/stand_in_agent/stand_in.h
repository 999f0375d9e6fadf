#pragma once
// Starts the stand-in agent (stand_in_agent.cpp) from a folder, for the installer's tests.
// STAND_IN_AGENT names the built program.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace brenmarlow::test_support {

// Copies the stand-in into `folder` as BrenmarlowShare and BrenmarlowClient.
inline void install_stand_in(const std::filesystem::path& folder, const std::string& program) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    for (const char* name : {"BrenmarlowShare", "BrenmarlowClient"}) {
        fs::copy_file(program, folder / name, fs::copy_options::overwrite_existing);
        fs::permissions(folder / name, fs::perms(0755));
    }
}

// Runs <folder>/BrenmarlowShare and returns once its client runs. The Share stays this process's
// child (its pid is returned) unless `detach`, where it leaves for a session of its own (0).
inline pid_t start_stand_in(const std::filesystem::path& folder, bool detach) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const std::string program = (folder / "BrenmarlowShare").string();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execl(program.c_str(), program.c_str(), detach ? "--detach" : "--stay", "--ready",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buffer[8] = {};
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    if (detach) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    if (got != 6) throw std::runtime_error("the stand-in agent did not start");
    return detach ? 0 : child;
}

// True while `pid` runs (a zombie counts as gone).
inline bool process_alive(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(stat.c_str(), "r");
    if (file == nullptr) return false;
    char state = 0;
    const int read = std::fscanf(file, "%*d (%*[^)]) %c", &state);
    std::fclose(file);
    return read == 1 && state != 'Z' && state != 'X';
}

}  // namespace brenmarlow::test_support
