#include "client/host/host_log.h"

#include <iostream>

namespace brenmarlow::client {

HostLog::HostLog() : out_(&std::cout), err_(&std::cerr) {}

void HostLog::write(std::ostream& stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    stream << text;
    stream.flush();
}

void HostLog::info(std::string_view text) {
    write(*out_, "[BrenmarlowClient] " + std::string(text) + "\n");
}

void HostLog::error(std::string_view text) {
    write(*err_, "[BrenmarlowClient] " + std::string(text) + "\n");
}

void HostLog::raw_info(std::string_view text) { write(*out_, text); }

std::string escape_control_characters(std::string_view text, bool keep_line_feeds) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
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

}  // namespace brenmarlow::client
