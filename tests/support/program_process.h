#pragma once
// One run of a built program as a child process, with its standard output and error captured.
// The environment is the test's, without a display and without BRENMARLOW_, NOTIFY_SOCKET and
// DBUS_SYSTEM_BUS_ADDRESS settings, plus the extra entries given (which replace the test's own
// entries of the same names, HOME say). The destructor kills and reaps a child that is still
// running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wait_time.h"

extern char** environ;

namespace brenmarlow::test_support {

// How long a whole agent setup may take before a test calls it hung: it reads, writes and checks
// every program of the agent several times, which under the sanitizers on a loaded machine takes
// minutes.
inline constexpr std::chrono::milliseconds setup_program_limit = std::chrono::minutes(5);

class ProgramProcess {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto wait_limit = std::chrono::seconds(30);

    // `input` (when >= 0) becomes standard input, else /dev/null. It stays open in the caller.
    ProgramProcess(const std::string& binary, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& extra_environment = {}, int input = -1) {
        std::vector<std::string> words{binary};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        const auto overridden = [&extra_environment](std::string_view text) {
            for (const std::string& extra : extra_environment) {
                const std::size_t name_end = extra.find('=');
                if (name_end != std::string::npos &&
                    text.starts_with(extra.substr(0, name_end + 1))) {
                    return true;
                }
            }
            return false;
        };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            // No display and no system bus: nothing under test reaches the real desktop.
            if (!overridden(text) && !text.starts_with("NOTIFY_SOCKET=") &&
                !text.starts_with("BRENMARLOW_") && !text.starts_with("DISPLAY=") &&
                !text.starts_with("WAYLAND_DISPLAY=") && !text.starts_with("QT_QPA_PLATFORM=") &&
                !text.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) {
                environment.emplace_back(text);
            }
        }
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        std::vector<char*> argv = pointers(words);
        std::vector<char*> envp = pointers(environment);

        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            const int source = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
            ::dup2(source, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // The program gets the stop signals as a user's shell would give them, whatever
            // the test runner blocked or ignored.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
                ::signal(number, SIG_DFL);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        close_pipes();
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ASSERT_EQ(::kill(pid_, number), 0); }

    // Reads output until `done` holds for (stdout, stderr) or the time is up.
    bool wait_for_output(const std::function<bool(const std::string&, const std::string&)>& done) {
        const auto deadline = Clock::now() + wait_limit;
        while (!done(out_text_, err_text_)) {
            if (!read_some(deadline)) {
                return done(out_text_, err_text_);
            }
        }
        return true;
    }
    bool wait_for_stdout(const std::string& text) {
        return wait_for_output([&](const std::string& out, const std::string&) {
            return out.find(text) != std::string::npos;
        });
    }
    bool wait_for_stderr(const std::string& text) {
        return wait_for_output([&](const std::string&, const std::string& err) {
            return err.find(text) != std::string::npos;
        });
    }

    // Takes in what the program has written so far without waiting, so that a program that
    // writes much never blocks on a full pipe while the test watches something else.
    void read_available() {
        while (read_some(Clock::now())) {
        }
    }

    // Reads to the end of both streams and reaps the child: its exit code, or -1 when it did
    // not end within `limit` or was ended by a signal.
    int wait_exit(std::chrono::milliseconds limit = wait_limit) {
        const auto deadline = Clock::now() + limit;
        while (out_ >= 0 || err_ >= 0) {
            if (!read_some(deadline)) {
                return -1;
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether the program has ended, without reaping it: wait_exit still gives its code. Takes
    // in its output meanwhile.
    bool has_ended() {
        read_available();
        siginfo_t info{};
        return pid_ <= 0 ||
               (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_);
    }

    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

  private:
    static std::vector<char*> pointers(std::vector<std::string>& words) {
        std::vector<char*> result;
        for (std::string& word : words) {
            result.push_back(word.data());
        }
        result.push_back(nullptr);
        return result;
    }

    static int remaining_ms(Clock::time_point deadline) {
        return protocol::wait_ms_until(deadline, Clock::now());
    }

    // One wait for output; false when the deadline passed or both streams have ended.
    bool read_some(Clock::time_point deadline) {
        pollfd waits[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) {
            return false;
        }
        const int ready = ::poll(waits, 2, remaining_ms(deadline));
        if (ready <= 0) {
            return false;
        }
        drain(out_, waits[0].revents, out_text_);
        drain(err_, waits[1].revents, err_text_);
        return true;
    }
    static void drain(int& descriptor, short events, std::string& text) {
        if (descriptor < 0 || events == 0) {
            return;
        }
        char buffer[4096];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    void close_pipes() {
        for (int* descriptor : {&out_, &err_}) {
            if (*descriptor >= 0) {
                ::close(*descriptor);
                *descriptor = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
};

}  // namespace brenmarlow::test_support
