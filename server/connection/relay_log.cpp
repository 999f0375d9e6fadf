/*
 * Writes log lines without blocking their callers. log_info and log_error escape the text and
 * append it to a bounded buffer under buffer_mutex_, and the writer thread started by the
 * constructor takes lines out one at a time. Each line goes to the console stream and, when a log
 * file is configured, to that file, with size-based rotation into numbered files. The descriptor,
 * file size and failure flag are touched only by the writer thread, and by the destructor after it
 * has joined that thread. flush lets a caller wait until everything it logged has been written.
 */
#include "server/connection/relay_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "server/connection/background_thread.h"

namespace brenmarlow::server {
namespace {

// Starts every console line, and follows the level in every file line.
constexpr std::string_view program_tag = "[BrenmarlowServer] ";

// Tab, newline, carriage return and the other bytes below 0x20, plus DEL.
bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// For example, a newline (0x0a) becomes the four characters \x0a.
void append_hex_escape(std::string& out, unsigned char byte) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
}

// Keeps a message on one line without touching escapes that callers already made.
std::string escape_control_bytes(std::string_view text) {
    // Backslashes are left alone here, unlike escape_log_text, and text without control bytes is
    // copied unchanged.
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return is_control_byte(static_cast<unsigned char>(c)); })) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_control_byte(byte)) {
            append_hex_escape(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

// Index of a rotated file name "<base>.<n>" (canonical decimal, n >= 1), or 0.
std::uint64_t rotated_index(const std::string& name, const std::string& base) {
    // Rejects names not longer than the base plus a dot, another prefix, and a leading zero. With
    // base relay.log, relay.log.12 gives 12, while relay.log.01, relay.log.0 and relay.log.1a give
    // 0.
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.' || name[base.size() + 1] == '0') {
        return 0;
    }
    const char* first = name.data() + base.size() + 1;
    const char* last = name.data() + name.size();
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(first, last, index);
    // Trailing characters or a number too large for 64 bits also yield 0.
    if (error != std::errc() || end != last) {
        return 0;
    }
    return index;
}

// Indexes 1 .. below_index of the rotated files that exist, highest first. The directory is
// listed instead of probing every index, since the retained count may be very large.
std::vector<std::uint64_t> existing_rotated_indexes(const std::filesystem::path& path,
                                                    std::uint64_t below_index) {
    std::vector<std::uint64_t> indexes;
    if (below_index <= 1) {
        return indexes;
    }
    // A bare file name lives in the current directory.
    const std::filesystem::path parent =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string base = path.filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
        const std::uint64_t index = rotated_index(entry.path().filename().string(), base);
        if (index >= 1 && index < below_index) {
            indexes.push_back(index);
        }
    }
    // Highest first, so renaming n to n+1 never overwrites a file that has not moved yet.
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    return indexes;
}

}  // namespace

RelayLog::RelayLog(RelayLogSettings settings, std::ostream& out, std::ostream& err)
    : settings_(std::move(settings)), out_(out), err_(err) {
    writer_ = std::thread([this] {
        set_current_thread_name("relay-log");
        writer_loop();
    });
}

RelayLog::RelayLog(RelayLogSettings settings)
    : RelayLog(std::move(settings), std::cout, std::cerr) {}

// The writer empties the whole buffer before it returns, so lines logged before destruction are
// still written. The file is closed only after the join, when no other thread can use it.
RelayLog::~RelayLog() {
    {
        std::lock_guard lock(buffer_mutex_);
        stopping_ = true;
    }
    buffer_changed_.notify_all();
    writer_.join();
    close_log_file();
}

void RelayLog::log_info(std::string_view message) noexcept { enqueue(false, message); }

void RelayLog::log_error(std::string_view message) noexcept { enqueue(true, message); }

void RelayLog::enqueue(bool error, std::string_view message) noexcept {
    try {
        // The timestamp is taken when the line is logged, not when it is written, and only when
        // there is a file, since console lines carry none.
        PendingLine line{error,
                         settings_.log_file.empty() ? std::string() : current_log_timestamp(),
                         escape_control_bytes(message)};
        {
            std::lock_guard lock(buffer_mutex_);
            // A full buffer drops the line instead of blocking the caller, counting it both in the
            // total and in the count still to be reported.
            if (buffer_.size() >= max_buffered_lines ||
                buffered_bytes_ + line.text.size() > max_buffered_bytes) {
                ++dropped_total_;
                ++dropped_unreported_;
                return;
            }
            buffered_bytes_ += line.text.size();
            buffer_.push_back(std::move(line));
            ++enqueued_lines_;
        }
        buffer_changed_.notify_all();
    } catch (...) {
        // Out of memory or a failing lock: the line is lost, the caller carries on.
    }
}

void RelayLog::flush() {
    std::unique_lock lock(buffer_mutex_);
    // Snapshotting the target means lines logged later do not lengthen the wait; dropped lines
    // never enter enqueued_lines_, so none are waited for.
    const std::uint64_t target = enqueued_lines_;
    buffer_changed_.wait(lock, [&] { return written_lines_ >= target; });
}

std::uint64_t RelayLog::dropped_lines() const {
    std::lock_guard lock(buffer_mutex_);
    return dropped_total_;
}

void RelayLog::writer_loop() {
    std::unique_lock lock(buffer_mutex_);
    for (;;) {
        buffer_changed_.wait(lock, [&] { return stopping_ || !buffer_.empty(); });
        // When stopping, the loop still drains every buffered line and returns only once the
        // buffer is empty.
        if (buffer_.empty()) {
            return;  // stopping, and everything is written
        }
        PendingLine line = std::move(buffer_.front());
        buffer_.pop_front();
        buffered_bytes_ -= line.text.size();
        // Dropped lines are reported once the buffer has drained, which is when the output
        // has caught up again.
        std::uint64_t dropped = buffer_.empty() ? std::exchange(dropped_unreported_, 0) : 0;
        // The lock is let go during output, so slow console or file writes never hold up callers
        // of log_info or log_error.
        lock.unlock();
        write_line(line);
        if (dropped != 0) {
            write_line({true, settings_.log_file.empty() ? std::string() : current_log_timestamp(),
                        "relay log dropped lines=" + std::to_string(dropped) +
                            " while its output was stalled"});
        }
        lock.lock();
        // Counted only after the write, so flush returns only once the line has reached its
        // output.
        ++written_lines_;
        buffer_changed_.notify_all();
    }
}

void RelayLog::write_line(const PendingLine& line) noexcept {
    try {
        // The console is always written first. A file failure is reported once, and reported again
        // only after a file write has succeeded in between. Its message is escaped, since it may
        // hold a path with control bytes.
        std::ostream& console = line.error ? err_ : out_;
        console << program_tag << line.text << '\n' << std::flush;
        std::string failure;
        try {
            write_log_file(line);
            file_failure_reported_ = false;
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown failure.";
        }
        if (!failure.empty() && !file_failure_reported_) {
            file_failure_reported_ = true;
            err_ << program_tag << "log file write failed, logging to the console only: "
                 << escape_control_bytes(failure) << '\n'
                 << std::flush;
        }
    } catch (...) {
        // A failing console: the line is lost, the writer carries on.
    }
}

void RelayLog::write_log_file(const PendingLine& pending) {
    if (settings_.log_file.empty()) {
        return;
    }
    const std::filesystem::path path(settings_.log_file);
    std::string line = pending.time_stamp;
    // A file line reads: timestamp, then level=info or level=error, then the program tag and the
    // text.
    line.append(pending.error ? " level=error " : " level=info ").append(program_tag);
    line.append(pending.text).push_back('\n');

    // A file moved or deleted since it was opened is closed, and the path is opened again.
    if (file_descriptor_ >= 0 && !log_file_still_at_path(path)) {
        close_log_file();
    }
    if (file_descriptor_ < 0) {
        open_log_file(path);
    }
    // Rotation closes the descriptor, hence the second open below.
    rotate_log_file_if_needed(path, line.size());
    if (file_descriptor_ < 0) {
        open_log_file(path);
    }
    std::size_t written = 0;
    // Partial writes continue and EINTR retries. Zero or an error closes the file and throws, so
    // the next line tries a fresh open.
    while (written < line.size()) {
        const ssize_t count =
            ::write(file_descriptor_, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            close_log_file();
            throw std::runtime_error("Cannot write server log file: " + settings_.log_file);
        }
        written += static_cast<std::size_t>(count);
    }
    file_bytes_ += line.size();
}

void RelayLog::open_log_file(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    // O_APPEND keeps each write at the file's end even when others append too, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    struct stat status {};
    // Anything at the path that is not a regular file is refused.
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0) ::close(descriptor);
        throw std::runtime_error("Cannot open server log file: " + settings_.log_file);
    }
    file_descriptor_ = descriptor;
    // Starting from the existing size lets rotation count what was already in the file.
    file_bytes_ = static_cast<std::uint64_t>(status.st_size);
}

void RelayLog::close_log_file() noexcept {
    if (file_descriptor_ >= 0) {
        ::close(file_descriptor_);
        file_descriptor_ = -1;
    }
}

// A file moved or deleted by someone else (an outside rotation) is let go, so that lines go
// where the path now points.
bool RelayLog::log_file_still_at_path(const std::filesystem::path& path) const {
    struct stat at_path {};
    struct stat open_file {};
    // Compares device and inode; when the path no longer exists, stat fails and the answer is
    // false.
    return ::stat(path.c_str(), &at_path) == 0 && ::fstat(file_descriptor_, &open_file) == 0 &&
           at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

void RelayLog::rotate_log_file_if_needed(const std::filesystem::path& path,
                                         std::uint64_t incoming_bytes) {
    const std::uint64_t max_bytes = settings_.log_max_bytes;
    const std::uint64_t size = file_bytes_;
    // No rotation when the limit is 0, when the file is empty (so a line larger than the limit
    // still lands in a fresh file), or when the line fits. The subtraction form avoids overflow:
    // with limit 100, size 80 and a 20-byte line fit, while size 90 rotates.
    if (max_bytes == 0 || size == 0 ||
        (incoming_bytes <= max_bytes && size <= max_bytes - incoming_bytes)) {
        return;
    }
    close_log_file();
    const std::uint64_t retained = settings_.log_retained_files;
    // Keeping no rotated files means the current file is deleted and started afresh.
    if (retained == 0) {
        std::filesystem::remove(path);
        return;
    }
    // For example, with 3 retained and .1, .2 and .3 present: .3 is removed, .2 becomes .3, .1
    // becomes .2, and the current file becomes .1. A missing index is skipped, not filled.
    std::filesystem::remove(rotated_log_path(path, retained));
    for (const std::uint64_t index : existing_rotated_indexes(path, retained)) {
        std::filesystem::rename(rotated_log_path(path, index), rotated_log_path(path, index + 1));
    }
    std::filesystem::rename(path, rotated_log_path(path, 1));
}

std::string current_log_timestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("Cannot read the local time for the server log.");
    }
    char text[32];
    // The 19 characters of this format fit the buffer; strftime returns 0 when they do not.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint64_t index) {
    std::filesystem::path rotated = path;
    // The index goes after the whole path, so logs/relay.log with index 2 gives logs/relay.log.2.
    rotated += "." + std::to_string(index);
    return rotated;
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_control_byte(byte)) {
            append_hex_escape(out, byte);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace brenmarlow::server
