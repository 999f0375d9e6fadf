#pragma once
// The installer program's entry: one optional argument, root or a relaunch through pkexec, the
// package read from the program's own file, the installation, and one box per outcome.
//
// Boxes: a process run as root opens no display. The elevated child ("--elevated-install" as
// root) writes each box to standard output in `encode_installer_box` form; the parent that
// waits for it shows them (with Qt where a display is available). Root started directly writes
// its boxes to standard error. Single-threaded.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_installer/orchestration/agent_installation.h"
#include "agent_package/build_flavor_manifest.h"

namespace brenmarlow::agent_installer {

inline constexpr std::string_view installer_box_caption = "Brenmarlow共享端";
inline constexpr std::string_view elevated_install_argument = "--elevated-install";

enum class InstallerBoxIcon : std::uint8_t { information, error };
struct InstallerBox {
    InstallerBoxIcon icon = InstallerBoxIcon::information;
    std::string text;  // UTF-8
    bool operator==(const InstallerBox&) const = default;
};
using ShowInstallerBox = std::function<void(const InstallerBox&)>;

extern const std::string_view installer_template_notice;
inline constexpr std::string_view installer_success_text = "安装成功 / Installation successful.";

// A box as the elevated child sends it to its parent: "box <i|e> <byte count>\n" and the text.
std::string encode_installer_box(const InstallerBox& box);
// Collects boxes from a stream of bytes fed in any pieces. A malformed header ends decoding:
// what follows is not from this program.
class InstallerBoxDecoder {
  public:
    std::vector<InstallerBox> feed(std::string_view bytes);

  private:
    std::string pending_;
    bool broken_ = false;
};

// "Brenmarlow共享端: " + text + LF on standard error; a failure is not reported.
void write_installer_box_to_stderr(const InstallerBox& box) noexcept;
// The box in `encode_installer_box` form on standard output, for the waiting parent; a failure
// is not reported.
void write_installer_box_to_stdout(const InstallerBox& box) noexcept;

// The box text of an exception: its what() when it is valid UTF-8, else the fixed unknown-error
// text. Never throws.
std::string installer_error_text(const std::exception& error) noexcept;
// "安装失败 / Installation failed:\r\n" followed by installer_error_text.
InstallerBox installer_error_box(const std::exception& error);

// Effective user id 0.
bool is_elevated_administrator();
// The running program's file, from /proc/self/exe.
std::filesystem::path installer_image_path();

// Runs `pkexec <image> --elevated-install` (pkexec found on PATH), shows each box the child
// sends, and returns the child's exit code once it has ended. pkexec's 126 (approval declined)
// and 127 (no approval could be had) and a pkexec that cannot be started throw
// std::runtime_error with the user's texts.
int relaunch_elevated(const std::filesystem::path& image, const ShowInstallerBox& show);

// Installs a package that passed every check; nothing when it produced no result.
using InstallValidatedPackage = std::function<std::optional<InstallationResult>(
    const std::vector<agent_package::PackageFile>&)>;

// Reads the program's own image, checks its package and installs it; the success box on
// success. Throws on every failure.
void run_installer(const InstallValidatedPackage& install, const ShowInstallerBox& show);

// What the entry does, replaceable for tests.
struct InstallerActions {
    std::function<bool()> is_elevated;
    std::function<int()> relaunch_elevated;
    std::function<void()> run_installer;
    ShowInstallerBox show;
    std::function<void(std::string_view)> log;  // best effort, never throws
};
// The dispatch over the arguments after the program name; the process exit code. Every
// std::exception is logged as "ERROR: " + what(), shown as the error box, and gives 1.
// While it installs or waits for the elevated child, until the outcome has been shown, a
// terminal's signals are held (terminal_signals.h) and then taken: an installation run here
// that one interrupted adds an information box saying so after its outcome.
int installer_entry(const std::vector<std::string>& arguments, const InstallerActions& actions);

}  // namespace brenmarlow::agent_installer
