#pragma once
// A helper process started from an argv vector for a test (never through a shell), killed and
// reaped when the owner is destroyed; it also dies with the test process.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brenmarlow::test_support {

class ChildProcess {
  public:
    // `keep_fd` (if >= 0) stays open in the child under the same number; every other
    // descriptor above 2 is closed, and 0-2 are /dev/null.
    explicit ChildProcess(const std::vector<std::string>& argv, int keep_fd = -1) {
        std::vector<char*> args;
        for (const std::string& word : argv) {
            args.push_back(const_cast<char*>(word.c_str()));
        }
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != keep_fd) {
                    ::close(fd);
                }
            }
            if (keep_fd >= 0) {
                ::fcntl(keep_fd, F_SETFD, 0);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace brenmarlow::test_support
