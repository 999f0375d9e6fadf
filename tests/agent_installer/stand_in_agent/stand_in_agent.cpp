// A stand-in for the agent's two programs. Copied into a folder as BrenmarlowShare it starts the
// BrenmarlowClient beside it as its child; as either it then waits until it is killed. With
// "--detach" the Share first leaves its parent's session (double fork), as the service's would.

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 2;
    std::string path(self, static_cast<std::size_t>(length));
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name == "BrenmarlowShare") {
        if (argc > 1 && std::strcmp(argv[1], "--detach") == 0) {
            const pid_t first = ::fork();
            if (first < 0) return 3;
            if (first > 0) {
                int status = 0;
                ::waitpid(first, &status, 0);
                return 0;
            }
            ::setsid();
            if (::fork() != 0) ::_exit(0);
        }
        const std::string client = path.substr(0, path.rfind('/') + 1) + "BrenmarlowClient";
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(client.c_str(), client.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (argc > 2 && std::strcmp(argv[2], "--ready") == 0) {
            // Tells the starter the pair is up once the client runs its own image; a client that
            // ended first leaves the starter without "ready", so it fails rather than goes on.
            for (;;) {
                char exe[4096] = {};
                const std::string link = "/proc/" + std::to_string(child) + "/exe";
                if (::readlink(link.c_str(), exe, sizeof exe - 1) > 0 &&
                    std::string(exe).ends_with("/BrenmarlowClient")) {
                    break;
                }
                if (::waitpid(child, nullptr, WNOHANG) == child) return 5;
                ::usleep(1000);
            }
            if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 4;
        }
    }
    for (;;) ::pause();
}
