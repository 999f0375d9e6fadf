#pragma once
// A private Xvfb for one fixture: `Xvfb -displayfd <fd> -nolisten tcp`, its display name read
// back from the pipe (never a fixed display number).

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/child_process.h"

namespace brenmarlow::test_support {

class Xvfb {
  public:
    explicit Xvfb(const std::string& screen = "640x480x24") {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset",
                                     "-nolisten", "tcp", "-screen", "0", screen},
            fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) == 1) {
            char chunk[16];
            const ssize_t count = ::read(fds[0], chunk, sizeof chunk);
            if (count <= 0) {
                break;
            }
            number.append(chunk, static_cast<std::size_t>(count));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            throw std::runtime_error("Xvfb did not report its display");
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    const std::string& display() const { return display_; }

  private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace brenmarlow::test_support
