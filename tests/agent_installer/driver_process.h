#pragma once
// Runs a harness's driver program to its end, as an installer the harness may kill.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brenmarlow::agent_installer::test_driver {

// `words` (the program first) with exactly `environment`; the exit code, or minus the signal
// that ended it.
inline int run_to_end(std::vector<std::string> words, std::vector<std::string> environment) {
    std::vector<char*> arguments, variables;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    for (std::string& entry : environment) variables.push_back(entry.data());
    variables.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(arguments[0], arguments.data(), variables.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace brenmarlow::agent_installer::test_driver
