// A stand-in for a service program, for tests of service registration: it behaves as its first
// argument says and then waits to be stopped.
//   ready        reports READY=1 on NOTIFY_SOCKET, ends on SIGTERM with 0
//   silent       never reports, ends on SIGTERM with 0
//   stubborn     reports READY=1 and ignores SIGTERM (only SIGKILL ends it)
//   exit <code>  ends at once with that code
// Further arguments are ignored, so a test can tell two registrations apart by them.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 1;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (mode == "stubborn") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    if (mode == "ready" || mode == "stubborn") sd_notify(0, "READY=1");
    if (mode == "stubborn") {
        for (;;) ::pause();
    }
    int received = 0;
    sigwait(&term, &received);
    sd_notify(0, "STOPPING=1");
    return 0;
}
