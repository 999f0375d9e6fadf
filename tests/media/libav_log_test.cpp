/*
 * Checks routed_libav_line, which turns one libav log call into the line written to the client
 * log, or into an empty string when the call is dropped. Each case pairs a level, a message, a
 * verbose flag and a probing flag with the expected text. Kept messages get the prefix and gain a
 * trailing newline when they lack one. A message that is only a newline yields nothing.
 */
#include "media/libav_log.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>
#include <vector>

namespace brenmarlow::client {
namespace {

// libav's errors reach the user unless a GPU path is only being tried; its chatter (libx264's
// statistics) only in the verbose log.
TEST(LibavLog, ErrorsStayChatterAndTriedPathsOnlyWhenVerbose) {
    struct Case {
        int level;
        const char* text;
        bool verbose;
        bool probing;
        std::string written;
    };
    const std::vector<Case> cases = {
        {AV_LOG_ERROR, "Broken frame\n", false, false, "[BrenmarlowClient] libav: Broken frame\n"},
        {AV_LOG_FATAL, "Out of memory", false, false, "[BrenmarlowClient] libav: Out of memory\n"},
        {AV_LOG_ERROR, "Cannot load libcuda.so.1\n", false, true, ""},
        {AV_LOG_ERROR, "Cannot load libcuda.so.1\n", true, true,
         "[BrenmarlowClient] libav: Cannot load libcuda.so.1\n"},
        {AV_LOG_INFO, "frame I:1     Avg QP:20.00  size: 1234\n", false, false, ""},
        {AV_LOG_WARNING, "deprecated pixel format used\n", false, false, ""},
        {AV_LOG_INFO, "kb/s:1500.00\n", true, false, "[BrenmarlowClient] libav: kb/s:1500.00\n"},
        {AV_LOG_ERROR, "\n", false, false, ""},
    };
    // The message is streamed on a mismatch so that the failure names its case.
    for (const Case& c : cases) {
        EXPECT_EQ(routed_libav_line(c.level, c.text, c.verbose, c.probing), c.written) << c.text;
    }
}

}  // namespace
}  // namespace brenmarlow::client
