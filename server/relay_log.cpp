/*
 * Writes each log message as one line to a console stream and, when a log file is configured,
 * appends a timestamped copy to that file. write_line escapes control bytes, then under log_mutex_
 * writes the line to the console before trying the file. A file failure is reported on the error
 * stream once, and it is reported again only after a later write has succeeded in between. Before
 * each append the file is rotated if adding the line would push it past log_max_bytes, with older
 * copies shifted up to numbered names. escape_log_text is a separate, stricter escape that callers
 * apply to outside text before building a message.
 */
#include "server/relay_log.h"

#include <algorithm>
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

namespace brenmarlow::server {
namespace {

constexpr std::string_view program_tag = "[BrenmarlowServer] ";

// Bytes below 0x20 and DEL (0x7f) count as control bytes. For example, a newline (0x0a) becomes
// "\x0a".
bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void append_hex_escape(std::string& out, unsigned char byte) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
}

// Keeps a message on one line without touching escapes that callers already made.
std::string escape_control_bytes(std::string_view text) {
    // The common case, with no control bytes, returns a plain copy without building a new string.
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
    // Rejects a name that does not start with "<base>.", a suffix that is empty, and a suffix with
    // a leading zero. So "relay.log.0" and "relay.log.07" both give 0.
    if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.' || name[base.size() + 1] == '0') {
        return 0;
    }
    const char* first = name.data() + base.size() + 1;
    const char* last = name.data() + name.size();
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(first, last, index);
    // A suffix that overflows 64 bits, or that has anything after its digits (as in
    // "relay.log.3a"), gives 0.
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
    // With a below_index of 1 or less there is no index to shift, so the directory is not read.
    if (below_index <= 1) {
        return indexes;
    }
    const std::filesystem::path parent =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string base = path.filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(parent)) {
        const std::uint64_t index = rotated_index(entry.path().filename().string(), base);
        if (index >= 1 && index < below_index) {
            indexes.push_back(index);
        }
    }
    // Highest first, so that renaming n to n+1 never lands on a file that has not moved yet.
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    return indexes;
}

}  // namespace

RelayLog::RelayLog(RelayLogSettings settings, std::ostream& out, std::ostream& err)
    : settings_(std::move(settings)), out_(out), err_(err) {}

RelayLog::RelayLog(RelayLogSettings settings)
    : RelayLog(std::move(settings), std::cout, std::cerr) {}

void RelayLog::log_info(std::string_view message) noexcept { write_line(out_, "info", message); }

void RelayLog::log_error(std::string_view message) noexcept { write_line(err_, "error", message); }

void RelayLog::write_line(std::ostream& console, std::string_view level,
                          std::string_view message) noexcept {
    // Everything runs inside a catch-all, which keeps the function noexcept. The file write has
    // its own inner try so that its failure is reported rather than lost.
    try {
        const std::string line = escape_control_bytes(message);
        // Escaping happens before the lock is taken. The lock keeps the console output, the file
        // append and the failure flag together for one line at a time.
        const std::lock_guard lock(log_mutex_);
        console << program_tag << line << '\n' << std::flush;
        std::string failure;
        try {
            write_log_file(level, line);
            // A successful write re-arms reporting, so the next file failure is announced again.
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
        // Out of memory or a failing lock: the line is lost, the caller carries on.
    }
}

void RelayLog::write_log_file(std::string_view level, std::string_view message) {
    if (settings_.log_file.empty()) {
        return;
    }
    const std::filesystem::path path(settings_.log_file);
    // Missing parent directories are created on every write.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::string line = current_log_timestamp();
    line.append(" level=").append(level).append(" ").append(program_tag);
    line.append(message).push_back('\n');

    // Rotation is checked against the full line, including its timestamp and tag, before that line
    // is appended.
    rotate_log_file_if_needed(path, line.size());

    std::ofstream file(path, std::ios::binary | std::ios::app);
    if (!file.is_open()) {
        throw std::runtime_error("Cannot open server log file: " + settings_.log_file);
    }
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
    file.flush();
    if (!file) {
        throw std::runtime_error("Cannot write server log file: " + settings_.log_file);
    }
}

void RelayLog::rotate_log_file_if_needed(const std::filesystem::path& path,
                                         std::uint64_t incoming_bytes) {
    const std::uint64_t max_bytes = settings_.log_max_bytes;
    // A cap of 0, or no existing file, means no rotation.
    if (max_bytes == 0 || !std::filesystem::exists(path)) {
        return;
    }
    const std::uint64_t size = std::filesystem::file_size(path);
    // Written so that nothing overflows. With a cap of 1000, a size of 990 and a 20-byte line, 990
    // > 980, so the file rotates.
    if (incoming_bytes <= max_bytes && size <= max_bytes - incoming_bytes) {
        return;
    }
    const std::uint64_t retained = settings_.log_retained_files;
    // With no retained copies, the full file is simply deleted, and the line starts a new file.
    if (retained == 0) {
        std::filesystem::remove(path);
        return;
    }
    // With 3 retained, for example, ".3" is removed, ".2" becomes ".3", ".1" becomes ".2", and the
    // current file becomes ".1".
    std::filesystem::remove(rotated_log_path(path, retained));
    for (const std::uint64_t index : existing_rotated_indexes(path, retained)) {
        std::filesystem::rename(rotated_log_path(path, index), rotated_log_path(path, index + 1));
    }
    std::filesystem::rename(path, rotated_log_path(path, 1));
}

std::string current_log_timestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // localtime_r is the POSIX reentrant form, so concurrent callers do not share a static result.
    if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("Cannot read the local time for the server log.");
    }
    char text[32];
    // strftime returns 0 if the text does not fit the buffer, which gives an empty timestamp.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint64_t index) {
    std::filesystem::path rotated = path;
    // The index is appended to the full name, so "relay.log" with index 2 becomes "relay.log.2".
    rotated += "." + std::to_string(index);
    return rotated;
}

// Unlike escape_control_bytes, this also doubles backslashes. Literal text like "\x0a" then stays
// distinct from an escaped newline, and write_line leaves the result unchanged.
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
