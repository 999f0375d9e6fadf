#pragma once
// An Xvfb of the test's own: a free display number chosen by the server (-displayfd), or one
// the test names far above those, no TCP, stopped when the object goes. Never the user's
// display.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace brenmarlow::test_support {

class XvfbDisplay {
  public:
    // `display` names the number to take instead of the first free one.
    explicit XvfbDisplay(std::string screen = "1280x800x24", std::optional<int> display = {}) {
        // Servers starting side by side (suites run in parallel) can collide on the display
        // number one of them is still locking, and the loser ends without a word: start again.
        for (int attempt = 1;; ++attempt) {
            try {
                start(screen, display);
                return;
            } catch (const std::runtime_error&) {
                process_.reset();
                if (attempt == 5) throw;
            }
        }
    }

    const std::string& name() const { return name_; }

    // Ends the server at once, as a crash or a logout would.
    void kill() {
        if (process_) process_->stop(std::chrono::milliseconds(0));
    }

    // The standard output of a program run against this display (xdotool, say).
    std::string run(const std::string& program, std::vector<std::string> arguments) const {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        platform::ProcessLaunch launch;
        launch.executable = program;
        launch.arguments = std::move(arguments);
        launch.environment = {"DISPLAY=" + name_};
        launch.stdout_fd = fds[1];
        std::optional<platform::ChildProcess> child;
        try {
            child.emplace(platform::ChildProcess::start(launch));
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        std::string output;
        char buffer[512];
        ssize_t got;
        while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        child->wait();
        return output;
    }

  private:
    void start(const std::string& screen, std::optional<int> display) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        platform::ProcessLaunch launch;
        launch.executable = "/usr/bin/Xvfb";
        launch.arguments = {"-displayfd", "1",       "-noreset", "-nolisten",
                            "tcp",        "-screen", "0",        screen};
        if (display)
            launch.arguments.insert(launch.arguments.begin(), ":" + std::to_string(*display));
        launch.stdout_fd = fds[1];
        launch.stderr_fd = -1;
        try {
            process_.emplace(platform::ChildProcess::start(launch));
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char c = 0;
        while (c != '\n' && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{fds[0], POLLIN, 0};
            if (::poll(&readable, 1, 200) <= 0) continue;
            if (::read(fds[0], &c, 1) != 1) break;
            if (c >= '0' && c <= '9') number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
        name_ = ":" + number;
    }

    std::optional<platform::ChildProcess> process_;
    std::string name_;
};

}  // namespace brenmarlow::test_support
