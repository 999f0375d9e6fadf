#pragma once
// Small services of the client's host code that the protocol library relies on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenmarlow::protocol {

// Wall clock as whole milliseconds since 1970-01-01 UTC.
std::int64_t unix_time_ms();

// Offset of the first CR or LF byte, or -1 when there is none (or length is 0).
std::int64_t find_line_break(const char* bytes, std::size_t length);

// Peer text made safe for a log line or a message: bytes below 0x20 and 0x7F become "\xNN",
// a backslash becomes "\\". With keep_line_feeds a multi-line text keeps its line structure.
std::string escape_control_characters(std::string_view text, bool keep_line_feeds = false);

// Subtracts 1 (sequentially consistent) and returns the previous value.
std::int64_t atomic_decrement(std::atomic<std::int64_t>& counter);

}  // namespace brenmarlow::protocol
