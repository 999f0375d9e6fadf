/*
 * Entry logic of the installer: it answers informational switches, or, when not root, relaunches
 * itself through pkexec and relays the message boxes the elevated copy prints, or, as root, reads
 * its own executable, validates the package overlay it carries and hands it to the install
 * callback. Boxes travel from the elevated child to the parent over a pipe on the child's stdout,
 * in a length-prefixed framing written by encode_installer_box and parsed incrementally by
 * InstallerBoxDecoder. installer_entry runs the work inside reporting_failures, which logs and
 * shows any std::exception as exit code 1, and holds terminal signals until the outcome has been
 * reported.
 */
#include "agent_installer/entry/installer_entry.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/installer_text.h"
#include "agent_installer/filesystem/kill_point.h"
#include "agent_installer/orchestration/terminal_signals.h"
#include "agent_package/package_overlay.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

// The process environment, passed unchanged to pkexec through posix_spawnp.
extern char** environ;

namespace brenmarlow::agent_installer {

// Shown for --help and /?.
const std::string_view installer_template_notice =
    "这个文件不是共享机安装包，只是程序内部使用的安装器模板。\r\n\r\n正确做法：\r\n"
    "1. 在群控机打开Brenmarlow群控台。\r\n2. 点击 生成共享机安装包。\r\n"
    "3. 复制生成的 BrenmarlowAgentSetup 到共享机。\r\n"
    "4. 在共享机双击运行，即可自动安装并连接到群控机。\r\n\r\n"
    "This file is only the internal installer template, not a deployable Agent installer.\r\n\r\n"
    "Correct steps:\r\n1. Open the Brenmarlow Group Control Console on the controller PC.\r\n"
    "2. Click Build Agent EXE.\r\n3. Copy the generated BrenmarlowAgentSetup to the Agent PC.\r\n"
    "4. Double-click it on the Agent PC to install and connect automatically.";

namespace {

constexpr std::string_view unknown_error_text =
    "未知的 Brenmarlow Agent 安装错误 / Unknown Brenmarlow Agent installer error.";
constexpr std::string_view approval_failed =
    "Could not request administrator approval for Agent installation; ";
// A box is a line of text or a page of it; anything larger is not from this program.
constexpr std::size_t max_box_text = 1 << 20;

// pkexec's exit statuses for a dismissed authentication dialog and for a refused or failed
// authorization.
constexpr int pkexec_dismissed = 126;
constexpr int pkexec_not_authorized = 127;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// sigabbrev_np gives "INT" for 2, so the result is "SIGINT"; a number it does not know gives
// "signal 99".
std::string signal_name(int number) {
    const char* abbreviation = ::sigabbrev_np(number);
    return abbreviation == nullptr ? "signal " + std::to_string(number)
                                   : std::string("SIG") + abbreviation;
}

// Retries on EINTR; a child ended by a signal, or a status that is not a normal exit, throws, so
// only a real exit code is returned.
int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("Could not wait for the elevated Agent installer.");
        }
    }
    if (WIFSIGNALED(status)) {
        fail("Could not read the elevated Agent installer result: it was ended by " +
             signal_name(WTERMSIG(status)) + ".");
    }
    if (!WIFEXITED(status)) {
        fail("Could not read the elevated Agent installer result.");
    }
    return WEXITSTATUS(status);
}

// Shows the boxes the child sends until it has ended. The child's own children (agents it
// started) may keep the pipe open, so the child's end, not only the pipe's, ends the relay.
void relay_boxes(int pipe, int pidfd, const ShowInstallerBox& show) {
    // The decoder keeps partial frames across reads, so a box split over two reads is still shown
    // once.
    InstallerBoxDecoder decoder;
    char buffer[4096];
    const auto read_some = [&] {
        const ssize_t got = ::read(pipe, buffer, sizeof(buffer));
        if (got > 0) {
            for (const InstallerBox& box :
                 decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
                show(box);
            }
        }
        // True means keep reading: data arrived or the read was interrupted. End of file, an
        // error, and EAGAIN once the pipe is non-blocking all give false, which is what ends the
        // drain below.
        return got > 0 || (got < 0 && errno == EINTR);
    };
    while (true) {
        // Waits with no timeout; the pidfd becomes readable when the child exits.
        pollfd fds[2] = {{pipe, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Could not wait for the elevated Agent installer.");
        }
        // The child's exit is checked first. The pipe is made non-blocking so that draining stops
        // when it is empty instead of blocking on descendants that still hold the write end.
        if ((fds[1].revents & POLLIN) != 0) {
            // Everything the child wrote is in the pipe already.
            (void)::fcntl(pipe, F_SETFL, O_NONBLOCK);
            while (read_some()) {
            }
            return;
        }
        // revents also reports POLLHUP or POLLERR; a hang-up makes read return 0, which ends the
        // relay.
        if (fds[0].revents != 0 && !read_some()) {
            return;  // the pipe has ended; waitpid waits for the child
        }
    }
}

// Logs and shows the failure of `body` as the entry does: exit code 1.
int reporting_failures(const InstallerActions& actions, const std::function<int()>& body) {
    // Only std::exception is caught; anything else propagates out of the entry.
    try {
        return body();
    } catch (const std::exception& error) {
        actions.log(std::string("ERROR: ") + error.what());
        actions.show(installer_error_box(error));
        return 1;
    }
}

int answer_switch(const std::vector<std::string>& arguments, const InstallerActions& actions) {
    // Exactly one argument is answered: --self-test and --version exit 0 with no output. Anything
    // else, several arguments included, throws std::invalid_argument, which reporting_failures
    // turns into exit code 1 with an error box.
    if (arguments.size() == 1) {
        const std::string& argument = arguments.front();
        if (argument == "--self-test" || argument == "--version") {
            return 0;
        }
        if (argument == "--help" || argument == "/?") {
            actions.show({InstallerBoxIcon::information, std::string(installer_template_notice)});
            return 0;
        }
    }
    throw std::invalid_argument("Unsupported Brenmarlow Agent installer argument.");
}

// Said after the outcome of an installation during or after which a terminal's signal came.
InstallerBox interruption_box(int signal, bool installed) {
    // Example: signal 2 after a successful installation gives "The Agent installer was interrupted
    // (SIGINT) and stopped once the installation had completed; the new installation is kept."
    const std::string interrupted =
        "The Agent installer was interrupted (" + signal_name(signal) + ") and stopped once ";
    return {InstallerBoxIcon::information,
            interrupted + (installed ? "the installation had completed; the new installation "
                                       "is kept."
                                     : "the failed installation had ended.")};
}

}  // namespace

std::string encode_installer_box(const InstallerBox& box) {
    // Example: an error box with text "abc" becomes "box e 3\nabc"; the length counts bytes, not
    // characters.
    return std::string("box ") + (box.icon == InstallerBoxIcon::error ? "e" : "i") + " " +
           std::to_string(box.text.size()) + "\n" + box.text;
}

std::vector<InstallerBox> InstallerBoxDecoder::feed(std::string_view bytes) {
    std::vector<InstallerBox> boxes;
    // Once the stream is broken, all further input is ignored.
    if (broken_) {
        return boxes;
    }
    pending_.append(bytes);
    while (true) {
        const std::size_t line_end = pending_.find('\n');
        if (line_end == std::string::npos) {
            // A header is at most 14 characters ("box e " and 8 digits), so more than 32 bytes
            // without a newline cannot be one.
            broken_ = pending_.size() > 32;
            break;
        }
        const std::string_view header(pending_.data(), line_end);
        std::size_t length = 0;
        // One to eight digits from position 6 to the end; this guarantees that stoul below neither
        // throws nor overflows.
        const bool digits = header.size() > 6 && header.size() <= 6 + 8 &&
                            header.find_first_not_of("0123456789", 6) == std::string_view::npos;
        // Short-circuit order matters: length is assigned only after the prefix, icon letter and
        // space have passed.
        if (!digits || !header.starts_with("box ") || (header[4] != 'i' && header[4] != 'e') ||
            header[5] != ' ' ||
            (length = std::stoul(std::string(header.substr(6)))) > max_box_text) {
            broken_ = true;
            break;
        }
        // The body has not fully arrived; the header stays pending for the next feed.
        if (pending_.size() - line_end - 1 < length) {
            break;
        }
        boxes.push_back({header[4] == 'e' ? InstallerBoxIcon::error : InstallerBoxIcon::information,
                         pending_.substr(line_end + 1, length)});
        // The consumed frame is removed and the loop continues, so one chunk can yield several
        // boxes.
        pending_.erase(0, line_end + 1 + length);
    }
    // Boxes decoded before the break are still returned; only the remaining bytes are dropped.
    if (broken_) {
        pending_.clear();
    }
    return boxes;
}

void write_installer_box_to_stderr(const InstallerBox& box) noexcept {
    try {
        // Plain "caption: text" for a person reading the terminal, not the framed form.
        const std::string line = std::string(installer_box_caption) + ": " + box.text + "\n";
        (void)platform::write_fully(STDERR_FILENO, std::as_bytes(std::span(line)));
    } catch (...) {
    }
}

void write_installer_box_to_stdout(const InstallerBox& box) noexcept {
    try {
        // The framed form that relay_boxes decodes when the stdout belongs to an elevated child.
        const std::string message = encode_installer_box(box);
        (void)platform::write_fully(STDOUT_FILENO, std::as_bytes(std::span(message)));
    } catch (...) {
    }
}

std::string installer_error_text(const std::exception& error) noexcept {
    try {
        // The message is used only if installer_utf8_to_wide accepts it; the conversion result
        // itself is discarded. If anything throws, the fixed bilingual unknown-error text is used.
        std::string text = error.what();
        (void)installer_utf8_to_wide(text);
        return text;
    } catch (...) {
        return std::string(unknown_error_text);
    }
}

InstallerBox installer_error_box(const std::exception& error) {
    return {InstallerBoxIcon::error,
            "安装失败 / Installation failed:\r\n" + installer_error_text(error)};
}

bool is_elevated_administrator() { return ::geteuid() == 0; }

std::filesystem::path installer_image_path() {
    std::error_code error;
    // Resolves the link target of this process's executable; an error or an empty result throws.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) {
        fail("Could not resolve Agent installer path.");
    }
    return path;
}

int relaunch_elevated(const std::filesystem::path& image, const ShowInstallerBox& show) {
    int ends[2];
    // Both ends are close-on-exec, so pkexec receives only the stdout duplicate made below, which
    // dup2 creates without that flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail(std::string(approval_failed) + "errno " + std::to_string(errno) + ".");
    }
    platform::UniqueFd read_end(ends[0]);
    platform::UniqueFd write_end(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    // pkexec begins with no signal held: those this process holds while it waits are its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // argv is pkexec, this image's path and the elevated argument; posix_spawnp finds pkexec on
    // PATH.
    std::string program = "pkexec";
    std::string image_text = image.string();
    std::string argument(elevated_install_argument);
    char* argv[] = {program.data(), image_text.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "pkexec", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) {
        fail(std::string(approval_failed) + "errno " + std::to_string(spawned) + ".");
    }
    // The parent's copy of the write end is closed, so the pipe reports end of file once the child
    // and its descendants close theirs.
    write_end.reset();
    const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    relay_boxes(read_end.get(), pidfd.get(), show);  // poll skips a missing pidfd
    const int code = wait_for_exit(pid);
    // Exit codes 126 and 127 are read as pkexec's own; any other code is returned as the elevated
    // installer's result.
    if (code == pkexec_dismissed) {
        fail(
            "Administrator approval was cancelled; the lock-screen Agent service was not "
            "installed.");
    }
    if (code == pkexec_not_authorized) {
        fail(std::string(approval_failed) + "pkexec exit status 127.");
    }
    return code;
}

// The image this process runs, through the open executable itself: its path names a file in a
// folder its user may write, which could be replaced after the administrator's approval.
agent_package::Bytes read_running_image() {
    // The whole file is read, sized by fstat; a short read throws instead of returning a truncated
    // image.
    const platform::UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!file) fail("Could not read Agent installer package.");
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail("Could not read Agent installer package size.");
    }
    agent_package::Bytes bytes(static_cast<std::size_t>(status.st_size));
    const std::size_t got = platform::read_fully(
        file.get(), std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (got != bytes.size()) fail("Could not read Agent installer package bytes.");
    return bytes;
}

void run_installer(const InstallValidatedPackage& install, const ShowInstallerBox& show) {
    // A missing overlay, a manifest mismatch or an install call returning false all end in an
    // exception, so the success box follows only a completed installation.
    const auto overlay = agent_package::read_package_overlay(read_running_image());
    if (!overlay) {
        fail(
            "Agent installer package overlay is missing or invalid; generate a deployable "
            "installer from the control console.");
    }
    agent_package::validate_overlay_against_manifest(*overlay);
    if (!install(*overlay)) {
        fail("Brenmarlow Agent installer did not produce an installation result.");
    }
    // Test kill point between the finished installation and the success box.
    BRENMARLOW_KILL_POINT("installer.installed");
    show({InstallerBoxIcon::information, std::string(installer_success_text)});
}

int installer_entry(const std::vector<std::string>& arguments, const InstallerActions& actions) {
    // No argument, or exactly the elevated argument, goes to installation; any other arguments are
    // handled as switches.
    if (!arguments.empty() && arguments != std::vector{std::string(elevated_install_argument)}) {
        return reporting_failures(actions, [&] { return answer_switch(arguments, actions); });
    }
    // A terminal's signals wait until the outcome has been shown, so that an installer
    // interrupted during or after its installation still reports it (the parent its child's),
    // and are then spent: the process ends right after anyway. The child, which got the same
    // signals as its waiting parent, says that it was interrupted.
    const TerminalSignalGuard terminal_signals;
    bool installed_here = false;
    const int code = reporting_failures(actions, [&] {
        if (!actions.is_elevated()) {
            // A non-root copy given the elevated argument means elevation failed; it throws
            // instead of relaunching itself again.
            if (!arguments.empty()) {
                fail("The elevated Agent installer did not receive an administrator token.");
            }
            // The unelevated parent returns the child's exit code as its own.
            return actions.relaunch_elevated();
        }
        // Set before run_installer, so an interruption is reported after a failed installation
        // too; the relaunching parent never sets it and so never shows one.
        installed_here = true;
        actions.run_installer();
        return 0;
    });
    // take_pending gives 0 when no terminal signal arrived.
    const int interruption = terminal_signals.take_pending();
    if (installed_here && interruption != 0) {
        // Exit code 0 selects the "installation had completed" wording.
        actions.show(interruption_box(interruption, code == 0));
    }
    return code;
}

}  // namespace brenmarlow::agent_installer
