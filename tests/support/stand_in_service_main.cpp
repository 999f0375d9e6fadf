// A stand-in for a service program, for tests of service registration: it behaves as its first
// argument says and then waits to be stopped.
//   ready        reports READY=1 on NOTIFY_SOCKET, ends on SIGTERM with 0
//   silent       never reports, ends on SIGTERM with 0
//   impostor <marker>  like silent, but a child of it reports READY=1 (which must not count);
//                creates <marker> once that child has ended, so its report has been sent
//   environment <file>  like ready, after writing its environment to <file>, one entry a line
//   stubborn     reports READY=1 and ignores SIGTERM (only SIGKILL ends it)
//   exit <code>  ends at once with that code
// Any other first argument ("--service" of an installed copy) takes the words of the file
// stand-in.mode beside the program instead ("ready" without that file). Further arguments are
// ignored, so a test can tell two registrations apart by them.
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    std::string code = argc > 2 ? argv[2] : "1";
    if (mode != "ready" && mode != "silent" && mode != "stubborn" && mode != "exit" &&
        mode != "impostor" && mode != "environment") {
        const std::string program = argv[0];
        std::ifstream file(program.substr(0, program.rfind('/') + 1) + "stand-in.mode");
        if (!(file >> mode)) {
            mode = "ready";  // an installed copy without instructions runs as a service would
        }
        file >> code;
    }
    if (mode == "exit") return std::atoi(code.c_str());
    if (mode == "environment") {
        std::ofstream out(code);
        for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << '\n';
        mode = "ready";
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (mode == "stubborn") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    if (mode == "ready" || mode == "stubborn") sd_notify(0, "READY=1");
    if (mode == "impostor") {
        const pid_t child = ::fork();
        if (child == 0) {
            sd_notify(0, "READY=1");
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
        if (argc > 2) std::ofstream(argv[2]) << "sent\n";
    }
    if (mode == "stubborn") {
        for (;;) ::pause();
    }
    int received = 0;
    sigwait(&term, &received);
    sd_notify(0, "STOPPING=1");
    return 0;
}
