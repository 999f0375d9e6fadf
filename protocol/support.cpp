/*
 * Wall-clock reading, line-break search, an atomic decrement and escaping of control bytes for
 * logs.
 */
#include "protocol/support.h"

#include <chrono>
#include <cstring>

namespace brenmarlow::protocol {

std::int64_t unix_time_ms() {
    using namespace std::chrono;
    // system_clock can lie before the epoch, which gives a negative count; callers that need an
    // unsigned time clamp it themselves.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t find_line_break(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // CR counts as a break as well, so in a CRLF text the offset of the CR is returned.
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

std::int64_t atomic_decrement(std::atomic<std::int64_t>& counter) {
    return counter.fetch_sub(1, std::memory_order_seq_cst);
}

std::string escape_control_characters(std::string_view text, bool keep_line_feeds) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        // Doubling the backslash keeps a literal "\x1b" in the input distinct from an escaped ESC
        // byte.
        if (byte == '\\') {
            out += "\\\\";
        } else if ((byte < 0x20 && !(keep_line_feeds && byte == '\n')) || byte == 0x7F) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace brenmarlow::protocol
