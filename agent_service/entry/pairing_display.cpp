/*
 * Builds the pairing message and shows it on the active session's display. pairing_message
 * validates the code and fingerprint and formats a bilingual text. show_message_input and
 * parse_show_message_input are the two halves of the standard-input format passed from the service
 * to its --show-message child. show_message_in_session writes that input into a pipe and starts
 * this executable detached as the session user with a fixed environment, and show_pairing_code
 * joins these steps.
 */
#include "agent_service/entry/pairing_display.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "agent_service/supervision/agent_start.h"
#include "platform/fd_io.h"
#include "platform/process_job.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_service {
namespace {

// Codes use A to Z, 2 to 7 and the hyphen, at most 64 characters; lowercase letters and 0, 1, 8, 9
// are rejected.
bool valid_code(std::string_view code) {
    return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '-';
    });
}

// Fingerprints allow letters, digits, hyphen and underscore, up to 128 characters.
bool valid_fingerprint(std::string_view fingerprint) {
    return !fingerprint.empty() && fingerprint.size() <= 128 &&
           std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

}  // namespace

std::string pairing_message(std::string_view code, std::string_view fingerprint) {
    // Neither alphabet includes a line feed or a space, so the values cannot break the message's
    // line layout.
    if (!valid_code(code) || !valid_fingerprint(fingerprint))
        throw std::invalid_argument("Agent pairing display data is invalid.");
    return "请在已登录的群控端输入以下配对码，并核对指纹。\n\n配对码: " + std::string(code) +
           "\n指纹: " + std::string(fingerprint) +
           "\n\nPair this device in the signed-in Control and verify the fingerprint.";
}

std::string show_message_input(std::string_view title, std::string_view text) {
    // The title is cut at its first line feed because the parser treats the first line as the
    // title, e.g. "A\nB" is sent as the title "A"; the text may hold line feeds.
    std::string input(title.substr(0, title.find('\n')));
    input += '\n';
    input += text;
    return input;
}

std::pair<std::string, std::string> parse_show_message_input(std::string_view input) {
    const auto end = input.find('\n');
    // Without a line feed the whole input is the title and the text is empty.
    if (end == std::string_view::npos) return {std::string(input), {}};
    return {std::string(input.substr(0, end)), std::string(input.substr(end + 1))};
}

void show_message_in_session(const std::filesystem::path& executable,
                             const platform::ActiveSession& session, std::string_view title,
                             std::string_view text) {
    int ends[2];
    // O_CLOEXEC keeps both pipe ends from leaking into unrelated children across exec.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    platform::UniqueFd read_end(ends[0]);
    platform::UniqueFd write_end(ends[1]);
    const std::string input = show_message_input(title, text);
    // The message is far below a pipe's capacity: written whole before the reader starts.
    if (input.size() > 60000 ||
        !platform::write_fully(write_end.get(), std::as_bytes(std::span(input))))
        throw std::system_error(EMSGSIZE, std::generic_category(), "message");
    // The write end is closed so the child's read reaches end of input after the message; if it
    // stayed open, the child's read would wait.
    write_end.reset();
    platform::ChildStart start;
    start.executable = executable.string();
    start.arguments = {show_message_argument};
    start.stdin_fd = read_end.get();
    // With exact_environment set, the child gets only these variables plus the optional XAUTHORITY
    // and XDG_RUNTIME_DIR, with PATH fixed to agent_child_path.
    start.environment = {"DISPLAY=" + session.display, "HOME=" + session.home.string(),
                         "USER=" + session.user_name, std::string("PATH=") + agent_child_path};
    if (!session.xauthority.empty())
        start.environment.push_back("XAUTHORITY=" + session.xauthority);
    if (!session.runtime_directory.empty())
        start.environment.push_back("XDG_RUNTIME_DIR=" + session.runtime_directory);
    start.exact_environment = true;
    start.working_directory = "/";
    // The child runs with the session's uid and gid, and that gid is its only supplementary group.
    start.credentials = platform::ChildCredentials{session.uid, session.gid, {session.gid}};
    platform::start_detached(start);
}

void show_pairing_code(std::string_view code, std::string_view fingerprint,
                       const std::filesystem::path& executable,
                       const std::function<std::optional<platform::ActiveSession>()>& session) {
    std::string message = pairing_message(code, fingerprint);
    // An empty function counts as no session; with no active session nothing is shown and no error
    // is raised.
    const auto active = session ? session() : std::nullopt;
    if (active) show_message_in_session(executable, *active, pairing_title, message);
    // The message buffer is overwritten with zeros before it is freed.
    std::fill(message.begin(), message.end(), '\0');
}

}  // namespace brenmarlow::agent_service
