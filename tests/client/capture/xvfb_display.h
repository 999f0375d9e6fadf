#pragma once
// An Xvfb server of the test's own (-displayfd, no TCP, no reset when the last client leaves), and
// a pattern drawn on its root window with the pixel values a capture must return.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenmarlow::client::testing {

class XvfbDisplay {
  public:
    explicit XvfbDisplay(int width = 3200, int height = 1080, std::string disabled_extension = {})
        : disabled_extension_(std::move(disabled_extension)) {
        start_in_private_range(width, height);
    }
    ~XvfbDisplay() {
        stop();
        release_number();
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N"
    const std::string& name() const { return name_; }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The display number stays reserved (an X lock file naming this live process) so that
    // another test's server cannot take it before restart().
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        reserve_number();
    }

    // Starts again on the same display number after stop(), as an X server restart does.
    void start_again() {
        if (pid_ > 0) return;
        release_number();
        start(width_, height_, name_.substr(1));
    }

    void restart() {
        stop();
        start_again();
    }

  private:
    // Servers started with -displayfd alone take the lowest free numbers, so a number this test
    // gives up for a restart could be taken by another suite's server starting meanwhile. Numbers
    // from a high range, spread at random (suites in PID namespaces of their own all have the
    // same pid), stay clear of them.
    void start_in_private_range(int width, int height) {
        constexpr int first = 300;
        constexpr int count = 600;
        const int offset = static_cast<int>(std::random_device{}() % count);
        for (int attempt = 0; attempt < 40; ++attempt) {
            try {
                start(width, height, std::to_string(first + (offset + attempt * 13) % count));
                return;
            } catch (const std::runtime_error&) {
                // That number is in use; try the next one.
            }
        }
        start(width, height);
    }

    std::string lock_path() const { return "/tmp/.X" + name_.substr(1) + "-lock"; }
    // Both places an X server claims its number: the lock file, for servers that share this
    // /tmp, and the abstract socket, for servers of other suites on the same network, which see
    // /tmp and the pids of their own namespaces.
    void reserve_number() {
        const int fd = ::open(lock_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd >= 0) {
            char text[16];
            const int length =
                std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
            reserved_ = ::write(fd, text, static_cast<std::size_t>(length)) == length;
            ::close(fd);
        }
        const std::string abstract = "/tmp/.X11-unix/X" + name_.substr(1);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
        placeholder_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
        // Bound but not listening: another server's bind fails, while a client of the stopped
        // display is refused at once, as with no server at all.
        if (placeholder_ >= 0 &&
            ::bind(placeholder_, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            ::close(placeholder_);
            placeholder_ = -1;
        }
    }
    void release_number() {
        if (reserved_) ::unlink(lock_path().c_str());
        reserved_ = false;
        if (placeholder_ >= 0) ::close(placeholder_);
        placeholder_ = -1;
    }

    void start(int width, int height, const std::string& fixed_number = {}) {
        width_ = width;
        height_ = height;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
            ::dup2(fds[1], 3);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            const std::string display = ":" + fixed_number;
            const std::vector<const char*> words = [&] {
                std::vector<const char*> list{"Xvfb"};
                if (!fixed_number.empty()) list.push_back(display.c_str());
                for (const char* word :
                     {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0"}) {
                    list.push_back(word);
                }
                list.push_back(screen.c_str());
                if (!disabled_extension_.empty()) {
                    list.push_back("-extension");
                    list.push_back(disabled_extension_.c_str());
                }
                list.push_back(nullptr);
                return list;
            }();
            ::execvp("Xvfb", const_cast<char* const*>(words.data()));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char ch = 0;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
        ::close(fds[0]);
        if (number.empty()) {
            // Ended or failed: reap it without reserving a number it never had.
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("Xvfb did not report a display");
        }
        name_ = ":" + number;
    }

    bool reserved_ = false;
    int placeholder_ = -1;
    std::string disabled_extension_;
    pid_t pid_ = -1;
    std::string name_;
    int width_ = 0;
    int height_ = 0;
};

// The colour the pattern gives pixel (x, y): 64-pixel tiles whose colour depends on the tile,
// so that any offset or scaling mistake shows.
inline std::uint32_t pattern_rgb(int x, int y, int salt = 0) {
    const int tx = x / 64;
    const int ty = y / 64;
    const auto r = static_cast<std::uint32_t>((tx * 37 + salt * 50) & 0xFF);
    const auto g = static_cast<std::uint32_t>((ty * 59 + salt * 90) & 0xFF);
    const auto b = static_cast<std::uint32_t>(((tx + ty) * 23 + 40) & 0xFF);
    return (r << 16) | (g << 8) | b;
}

// Fills the root window with the tile pattern. A connection of its own, closed at the end.
inline void draw_pattern(const std::string& display, int width, int height, int salt = 0) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("cannot connect to " + display);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    for (int ty = 0; ty * 64 < height; ++ty) {
        for (int tx = 0; tx * 64 < width; ++tx) {
            const std::uint32_t colour = pattern_rgb(tx * 64, ty * 64, salt);
            xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t tile{static_cast<std::int16_t>(tx * 64),
                                       static_cast<std::int16_t>(ty * 64), 64, 64};
            xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &tile);
        }
    }
    xcb_free_gc(connection, gc);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

}  // namespace brenmarlow::client::testing
