/*
 * Shows a received file in the desktop user's file manager by running helper programs as child
 * processes. reveal_file checks the path and makes it canonical, then looks up the user. It builds
 * a HelperContext holding the environment and, under root, a setpriv prefix; launch_of turns a
 * command plus that context into a ProcessLaunch. The D-Bus ShowItems call is tried first and
 * xdg-open on the folder second, and the first success ends the call.
 */
#include "client/drop/reveal_file.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/process_launcher.h"

namespace brenmarlow::client {
namespace {

constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_unexpected = 574;
constexpr std::chrono::milliseconds file_manager_reply_limit{3000};
constexpr const char* fixed_path = "PATH=/usr/local/bin:/usr/bin:/bin";

struct HelperContext {
    std::vector<std::string> environment;
    std::vector<std::string> prefix;  // runs the helper as the user when we are root
};

// Without root, the helpers get a chosen set of our own variables. Under root, the bus address is
// built from the user's runtime folder, so uid 1000 gets unix:path=/run/user/1000/bus, and only
// DISPLAY and LANG are copied from our environment.
HelperContext helper_context(const DropUser& user, const RevealPrograms& programs) {
    HelperContext context;
    if (::geteuid() != 0) {
        context.environment = platform::pick_environment(
            {"PATH", "HOME", "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
             "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "LANG"});
        return context;
    }
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    context.environment = {fixed_path, "HOME=" + user.home.string(), "XDG_RUNTIME_DIR=" + runtime,
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
    for (const auto& variable : platform::pick_environment({"DISPLAY", "LANG"})) {
        context.environment.push_back(variable);
    }
    context.prefix = {programs.setpriv, "--reuid=" + std::to_string(user.uid),
                      "--regid=" + std::to_string(user.gid), "--init-groups", "--"};
    return context;
}

// The prefix goes in front, so under root the executable is setpriv and the real helper follows
// "--" among its arguments.
platform::ProcessLaunch launch_of(const HelperContext& context, std::vector<std::string> command,
                                  const std::filesystem::path& working_directory) {
    if (!context.prefix.empty())
        command.insert(command.begin(), context.prefix.begin(), context.prefix.end());
    platform::ProcessLaunch launch;
    launch.executable = command.front();
    launch.arguments.assign(command.begin() + 1, command.end());
    launch.environment = context.environment;
    launch.working_directory = working_directory.string();
    return launch;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const unsigned char c : path.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '~' ||
                           c == '-';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

RevealFileResult reveal_file(const std::filesystem::path& file, const DropUserLookup& user_lookup,
                             const RevealPrograms& programs) {
    RevealFileResult result;
    try {
        std::error_code error;
        // A missing file maps to 2 whether or not the check set an error code; a path that exists
        // but is not a regular file also gets 2, and other file-system errors pass through as
        // their value.
        if (file.empty() || !std::filesystem::is_regular_file(file, error)) {
            result.error = error ? static_cast<std::uint32_t>(error.value()) : error_file_not_found;
            if (error == std::errc::no_such_file_or_directory) result.error = error_file_not_found;
            return result;
        }
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, error);
        if (error) {
            result.error = static_cast<std::uint32_t>(error.value());
            return result;
        }
        const auto user_or_error = user_lookup();
        if (const auto* code = std::get_if<std::uint32_t>(&user_or_error)) {
            result.error = *code;
            return result;
        }
        const HelperContext context = helper_context(std::get<DropUser>(user_or_error), programs);
        // True only when we run as root and the helpers go through setpriv.
        result.as_interactive_user = !context.prefix.empty();
        // Both helpers run with the file's folder as working directory; xdg-open opens that
        // folder, not the file.
        const std::filesystem::path folder = canonical.parent_path();

        try {
            auto ask = platform::ChildProcess::start(
                launch_of(context,
                          {programs.dbus_send, "--session", "--print-reply", "--reply-timeout=2000",
                           "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1.ShowItems",
                           "array:string:" + file_uri(canonical), "string:"},
                          folder));
            // dbus-send gives up after 2000 ms on its own, and the 3000 ms wait covers that plus
            // start-up. No exit status, or a failed one, falls through to xdg-open.
            const auto exit = ask.wait_for(file_manager_reply_limit);
            if (exit && exit->success()) {
                result.launched = true;
                result.error = 0;
                return result;
            }
        } catch (const std::system_error& e) {
            // A failed start is recorded but not returned, so xdg-open still gets its chance; if
            // it starts, its success overwrites this code.
            result.error = static_cast<std::uint32_t>(e.code().value());
        }

        try {
            auto opener = platform::ChildProcess::start(
                launch_of(context, {programs.xdg_open, folder.string()}, folder));
            // xdg-open may stay until the file manager returns; reap it without holding the caller.
            std::thread([child = std::move(opener)]() mutable { child.wait(); }).detach();
            // launched means xdg-open was started, not that a window appeared.
            result.launched = true;
            result.error = 0;
        } catch (const std::system_error& e) {
            result.error = static_cast<std::uint32_t>(e.code().value());
        }
    } catch (...) {
        // Clears launched and as_interactive_user along with the code, so a thrown call reports
        // only 574.
        result = RevealFileResult{};
        result.error = error_unexpected;
    }
    return result;
}

// Uses the real user lookup and the default program paths.
RevealFileResult RevealFileInExplorer(const std::filesystem::path& file) {
    return reveal_file(file, interactive_drop_user, RevealPrograms{});
}

}  // namespace brenmarlow::client
