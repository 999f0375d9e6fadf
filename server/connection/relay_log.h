#pragma once
// The relay's log: one line per event on the console and, when configured, in a size-rotated
// log file with a local time stamp and a level.
//
// Threading: log_info and log_error are safe from any thread and never wait for output: they
// put the finished line into a bounded buffer under `buffer_mutex_` (held only for that) and
// return. One "relay-log" thread, owned by the log and joined by its destructor, writes the
// console and the file, so a console that stalls (a full pipe) or a slow disk holds up only
// that thread. While the buffer is full, lines are dropped and counted; the count is written
// once the buffer has drained. No other lock is taken under `buffer_mutex_`, so a line may be
// logged while the caller holds locks of its own.
//
// Logging never fails its caller: a log file that cannot be written (disk full, file removed,
// no permission) leaves the console line in place and is reported once on the error stream
// until a later file write succeeds. The file stays open between lines; it is reopened after
// a rotation and whenever its path no longer names the open file.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

    // Writes what is still buffered, then ends the writer thread.
    ~RelayLog();

    // `message` is a finished line without line end; peer-supplied parts should already have
    // passed through escape_log_text. Control characters left in it are escaped here as well,
    // so that no message can start a line of its own.
    void log_info(std::string_view message) noexcept;
    void log_error(std::string_view message) noexcept;

    // Returns once every line logged before the call has been written (or dropped).
    void flush();
    // Lines dropped so far because the buffer was full.
    std::uint64_t dropped_lines() const;

    // Bounds of the buffer between the callers and the writer thread.
    static constexpr std::size_t max_buffered_lines = 8192;
    static constexpr std::size_t max_buffered_bytes = 4 * 1024 * 1024;

  private:
    struct PendingLine {
        bool error = false;
        std::string time_stamp;  // empty without a log file
        std::string text;
    };

    void enqueue(bool error, std::string_view message) noexcept;
    void writer_loop();
    void write_line(const PendingLine& line) noexcept;
    void write_log_file(const PendingLine& line);
    void open_log_file(const std::filesystem::path& path);
    void close_log_file() noexcept;
    bool log_file_still_at_path(const std::filesystem::path& path) const;
    void rotate_log_file_if_needed(const std::filesystem::path& path, std::uint64_t incoming_bytes);

    RelayLogSettings settings_;
    std::ostream& out_;
    std::ostream& err_;

    mutable std::mutex buffer_mutex_;
    std::condition_variable buffer_changed_;
    std::deque<PendingLine> buffer_;
    std::size_t buffered_bytes_ = 0;
    std::uint64_t enqueued_lines_ = 0;
    std::uint64_t written_lines_ = 0;  // written or given up on, in order
    std::uint64_t dropped_total_ = 0;
    std::uint64_t dropped_unreported_ = 0;
    bool stopping_ = false;

    // Writer thread only.
    int file_descriptor_ = -1;
    std::uint64_t file_bytes_ = 0;
    bool file_failure_reported_ = false;

    std::thread writer_;
};

// Local time of the system clock, "%Y-%m-%d %H:%M:%S".
std::string current_log_timestamp();

// `path` + "." + the decimal index.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint64_t index);

// Makes peer text (device ids, targets, roles, reasons) safe inside one log line: control bytes
// become "\xNN" and a backslash becomes "\\", so that the escaping cannot be forged.
std::string escape_log_text(std::string_view text);

}  // namespace brenmarlow::server
