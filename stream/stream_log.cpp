/*
 * Writes each text under one mutex and flushes before unlocking, so lines from different threads
 * never mix.
 */
#include "stream/stream_log.h"

#include <iostream>

namespace brenmarlow::client {

StreamLog::StreamLog() : out_(&std::cout), err_(&std::cerr) {}

void StreamLog::write(std::ostream& stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    stream << text;
    stream.flush();
}

void StreamLog::info(std::string_view text) {
    // Prefix, text and line feed are joined first so they go out in one locked write.
    write(*out_, "[BrenmarlowClient] " + std::string(text) + "\n");
}

void StreamLog::error(std::string_view text) {
    write(*err_, "[BrenmarlowClient] " + std::string(text) + "\n");
}

void StreamLog::raw_info(std::string_view text) { write(*out_, text); }

}  // namespace brenmarlow::client
