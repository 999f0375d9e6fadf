#pragma once
// A client session's log lines: whole lines to standard output (progress) or standard error
// (refusals and failures), never interleaved. Safe from any thread.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "protocol/support.h"

namespace brenmarlow::client {

class StreamLog {
  public:
    StreamLog();  // std::cout and std::cerr
    StreamLog(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}

    // "[BrenmarlowClient] " + text + a line feed.
    void info(std::string_view text);
    void error(std::string_view text);
    // The text as it stands, no prefix or line feed added.
    void raw_info(std::string_view text);

  private:
    void write(std::ostream& stream, std::string_view text);
    std::mutex mutex_;
    std::ostream* out_;
    std::ostream* err_;
};

using protocol::escape_control_characters;

}  // namespace brenmarlow::client
