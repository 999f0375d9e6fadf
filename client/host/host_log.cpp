/*
 * Writes log lines to standard output or standard error with a "[BrenmarlowClient] " prefix. One
 * mutex serialises every write of a HostLog and each write is flushed, so lines from different
 * threads do not mix.
 */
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

}  // namespace brenmarlow::client
