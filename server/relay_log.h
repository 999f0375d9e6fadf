#pragma once
// The relay's log: one line per event on the console and, when configured, in a size-rotated
// log file with a local time stamp and a level.
//
// Threading: log_info and log_error are safe from any thread. `log_mutex_` serialises every
// console write, file write and rotation and guards `file_failure_reported_`; no other lock is
// taken under it, so a line may be logged while the caller holds locks of its own.
//
// Logging never fails its caller: a log file that cannot be written (disk full, file removed,
// no permission) leaves the console line in place and is reported once on the error stream
// until a later file write succeeds.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace brenmarlow::server {

struct RelayLogSettings {
    std::string log_file;                    // empty: console only
    std::uint64_t log_max_bytes = 10485760;  // 0: never rotate
    std::uint64_t log_retained_files = 5;    // 0: a full file is deleted, not kept
};

class RelayLog {
  public:
    // `out` receives information lines, `err` error lines and file failure reports; both must
    // outlive the log.
    RelayLog(RelayLogSettings settings, std::ostream& out, std::ostream& err);
    explicit RelayLog(RelayLogSettings settings);

    RelayLog(const RelayLog&) = delete;
    RelayLog& operator=(const RelayLog&) = delete;

    // `message` is a finished line without line end; peer-supplied parts should already have
    // passed through escape_log_text. Control characters left in it are escaped here as well,
    // so that no message can start a line of its own.
    void log_info(std::string_view message) noexcept;
    void log_error(std::string_view message) noexcept;

  private:
    void write_line(std::ostream& console, std::string_view level,
                    std::string_view message) noexcept;
    void write_log_file(std::string_view level, std::string_view message);
    void rotate_log_file_if_needed(const std::filesystem::path& path, std::uint64_t incoming_bytes);

    RelayLogSettings settings_;
    std::ostream& out_;
    std::ostream& err_;
    std::mutex log_mutex_;
    bool file_failure_reported_ = false;
};

// Local time of the system clock, "%Y-%m-%d %H:%M:%S".
std::string current_log_timestamp();

// `path` + "." + the decimal index.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint64_t index);

// Makes peer text (device ids, targets, roles, reasons) safe inside one log line: control bytes
// become "\xNN" and a backslash becomes "\\", so that the escaping cannot be forged.
std::string escape_log_text(std::string_view text);

}  // namespace brenmarlow::server
