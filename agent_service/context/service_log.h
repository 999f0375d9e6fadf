#pragma once
// The agent service's one text log, <data>/Logs/agent-service.log, and its one predecessor
// "agent-service.log.previous". Each line: local time to the millisecond, " service_pid=", the
// process id, a blank, the event text, CR LF. Writing never fails and never throws: a line that
// cannot be written is lost. The Logs folder is made 0700 and the log 0600 (root's, as the service
// runs as root), and put back so when found otherwise; the log is opened per line, appending, never through a link, and written with
// one write so concurrent readers never see half a line.
//
// Threading: lines come from the service thread; nothing here holds state, so any thread may
// call, and a line racing a viewer's rename or deletion is simply lost.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenmarlow::agent_service {

inline constexpr std::string_view service_log_folder_name = "Logs";
inline constexpr std::string_view service_log_file_name = "agent-service.log";
inline constexpr std::string_view service_log_previous_suffix = ".previous";
inline constexpr std::uint64_t service_log_rotation_bytes = 1048576;
// Longest text taken from an exception into a log field.
inline constexpr std::size_t service_log_quoted_text_limit_bytes = 1024;

std::filesystem::path service_log_path(const std::filesystem::path& data_directory);

// The line for `event` at `now` (local time) from process `pid`, CR LF included.
std::string format_service_log_line(std::chrono::system_clock::time_point now, pid_t pid,
                                    std::string_view event);

// Appends one line to the log under the machine data folder (resolved anew for every line).
void write_service_log(std::string_view event) noexcept;
// The same under `data_directory` at `now`; the seam tests use.
void write_service_log(const std::filesystem::path& data_directory, std::string_view event,
                       std::chrono::system_clock::time_point now) noexcept;

// Renames a log of at least 1 MiB to its ".previous", replacing the older one. Never throws.
void rotate_service_log(const std::filesystem::path& log_path) noexcept;

// A text from an exception or a peer as a log field value: in double quotes, with `"` and `\`
// escaped, control bytes and DEL as \xNN, cut to 1024 bytes before escaping (never inside a UTF-8
// sequence), so no text can forge a line or a field.
std::string quoted_log_text(std::string_view text);

// The system's text of an errno value followed by " (n)"; "errno n" when it has none.
std::string windows_error_text(int code);

}  // namespace brenmarlow::agent_service
