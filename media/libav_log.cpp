/*
 * Sends libavcodec log lines to stderr with a prefix. Errors are kept unless the current thread is
 * inside a probe, and other levels appear only when verbose is set. route_libav_log installs the
 * callback and stores the verbosity. LibavProbeScope marks its thread as probing for as long as it
 * lives.
 */
#include "media/libav_log.h"

#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>

namespace brenmarlow::client {
namespace {

std::atomic<bool> verbose_log{false};
thread_local bool probing = false;

void write_libav_line(void* context, int level, const char* format, va_list arguments) {
    // Lines above libav's own log level are dropped before any formatting is done.
    if (level > av_log_get_level()) return;
    char line[1024];
    int print_prefix = 1;
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    const std::string routed = routed_libav_line(level, line, verbose_log.load(), probing);
    if (!routed.empty()) std::fputs(routed.c_str(), stderr);
}

}  // namespace

std::string routed_libav_line(int level, std::string_view text, bool verbose, bool probing_now) {
    const bool error = level <= AV_LOG_ERROR;
    // Example: an AV_LOG_ERROR line during a probe with verbose off gives an empty string, which
    // write_libav_line does not print. The same line outside a probe is printed.
    if (!(verbose || (error && !probing_now))) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return {};
    return "[BrenmarlowClient] libav: " + std::string(text) + "\n";
}

void route_libav_log(bool verbose) {
    verbose_log.store(verbose);
    av_log_set_callback(write_libav_line);
}

// outer_ records whether probing was off when this scope began, so a nested scope leaves the flag
// set for the scope that encloses it.
LibavProbeScope::LibavProbeScope() : outer_(!probing) { probing = true; }

LibavProbeScope::~LibavProbeScope() {
    if (outer_) probing = false;
}

}  // namespace brenmarlow::client
