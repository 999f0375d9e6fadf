#include "server/entry/server_entry.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "server/entry/server_config.h"
#include "server/relay_server.h"
#include "server/server_options.h"
#include "server/window/run_lan_relay_window.h"

namespace brenmarlow::server {
namespace {

// How often the watcher looks whether the relay listens yet, until it does.
constexpr int readiness_poll_ms = 10;

[[noreturn]] void throw_errno(std::string_view step) {
    throw std::runtime_error(net::socket_error_message(step, errno));
}

class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// SIGTERM and SIGINT, blocked for the process and read from a signalfd instead, so that the
// relay is stopped by an ordinary thread rather than inside a signal handler. Created on the
// main thread before any other thread, which then all inherit the blocked mask.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGINT);
        if (const int code = pthread_sigmask(SIG_BLOCK, &signals_, &previous_); code != 0) {
            throw std::runtime_error(net::socket_error_message("pthread_sigmask", code));
        }
        descriptor_ = ::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (descriptor_ < 0) {
            const int code = errno;
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
            throw std::runtime_error(net::socket_error_message("signalfd", code));
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Signals that came while stopping are consumed here; unblocking them would otherwise end
    // the process after a clean stop.
    ~StopSignals() {
        while (take()) {
        }
        ::close(descriptor_);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

    int descriptor() const { return descriptor_; }

    // Consumes one pending signal; false when none was pending.
    bool take() noexcept {
        signalfd_siginfo info{};
        ssize_t count;
        do {
            count = ::read(descriptor_, &info, sizeof info);
        } while (count < 0 && errno == EINTR);
        return count == static_cast<ssize_t>(sizeof info);
    }

  private:
    sigset_t signals_{};
    sigset_t previous_{};
    int descriptor_ = -1;
};

// Called on the watcher thread; either may throw, which stops the relay and fails the run.
struct LifecycleHooks {
    std::function<void()> listening;  // once, when the relay first listens
    std::function<void()> stopping;   // once, when a signal asks the relay to stop
};

// Runs the relay on the calling thread until a stop signal or its own end.
//
// Threading: one watcher thread ("relay-signals") waits on the signalfd and on an eventfd that
// the calling thread writes when run() has returned; it reports readiness, calls the hooks and
// calls relay.stop(), which is safe from any thread. The calling thread joins it before
// returning. A hook's failure reaches the caller as an exception_ptr, after the relay stopped.
void run_until_stopped(RelayServer& relay, StopSignals& signals, const LifecycleHooks& hooks) {
    const Descriptor finished(::eventfd(0, EFD_CLOEXEC));
    if (finished.get() < 0) {
        throw_errno("eventfd");
    }
    std::exception_ptr watcher_error;
    std::thread watcher([&] {
        pthread_setname_np(pthread_self(), "relay-signals");
        bool ready_reported = !hooks.listening;
        bool stopping = false;
        try {
            for (;;) {
                pollfd waits[2] = {{signals.descriptor(), POLLIN, 0}, {finished.get(), POLLIN, 0}};
                const int ready = ::poll(waits, 2, ready_reported ? -1 : readiness_poll_ms);
                if (ready < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw_errno("poll");
                }
                if (waits[1].revents != 0) {
                    return;
                }
                if (waits[0].revents != 0 && signals.take() && !stopping) {
                    stopping = true;
                    if (hooks.stopping) {
                        hooks.stopping();
                    }
                    relay.stop();
                }
                if (!ready_reported && !stopping && relay.listening_port() != 0) {
                    ready_reported = true;
                    hooks.listening();
                }
            }
        } catch (...) {
            watcher_error = std::current_exception();
            relay.stop();
        }
    });

    std::exception_ptr run_error;
    try {
        relay.run();
    } catch (...) {
        run_error = std::current_exception();
    }
    const std::uint64_t one = 1;
    if (::write(finished.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // Without the wake-up the watcher would wait forever; this cannot fail on a fresh
        // eventfd, so treat it as the end of the process.
        std::terminate();
    }
    watcher.join();
    if (run_error) {
        std::rethrow_exception(run_error);
    }
    if (watcher_error) {
        std::rethrow_exception(watcher_error);
    }
}

void notify_service_manager(const char* state) {
    const int result = sd_notify(0, state);
    if (result < 0) {
        throw std::runtime_error(std::string("sd_notify ") + state + " failed with errno " +
                                 std::to_string(-result));
    }
    if (result == 0) {
        throw std::runtime_error(std::string("sd_notify ") + state +
                                 " found no service manager to notify.");
    }
}

int run_console(ServerOptions options) {
    StopSignals signals;
    RelayServer relay(std::move(options));
    run_until_stopped(relay, signals, {});
    return 0;
}

int run_service(ServerOptions options) {
    const char* notify_socket = std::getenv("NOTIFY_SOCKET");
    if (notify_socket == nullptr || notify_socket[0] == '\0') {
        throw std::runtime_error(
            "--service must be started by systemd as a Type=notify service (NOTIFY_SOCKET is "
            "not set); leave out --service to run the relay in the console.");
    }
    try {
        StopSignals signals;
        RelayServer relay(std::move(options));
        LifecycleHooks hooks;
        hooks.listening = [] { notify_service_manager("READY=1"); };
        hooks.stopping = [] { notify_service_manager("STOPPING=1"); };
        run_until_stopped(relay, signals, hooks);
    } catch (const std::exception& error) {
        std::cerr << "BrenmarlowServer service fatal error: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

int run_interactive_server_window(int argc, const char* const* argv) {
    // The window copies its arguments; only QApplication's signature lacks the const.
    return run_lan_relay_window(argc, const_cast<char**>(argv));
}

void print_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        std::cerr << "[BrenmarlowServer] " << warning << '\n';
    }
}

}  // namespace

int run_server_program(int argc, const char* const* argv) {
    try {
        if (argc <= 1) {
            return run_interactive_server_window(argc, argv);
        }
        std::vector<std::string> warnings;
        ServerOptions options;
        try {
            options = parse_server_options(argc, argv, warnings);
        } catch (...) {
            print_warnings(warnings);
            throw;
        }
        print_warnings(warnings);
        if (options.run_as_service) {
            return run_service(std::move(options));
        }
        return run_console(std::move(options));
    } catch (const std::invalid_argument& error) {
        std::cerr << "BrenmarlowServer argument error: " << error.what() << '\n'
                  << server_usage_text;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "BrenmarlowServer fatal error: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace brenmarlow::server
