#pragma once
// BrenmarlowClient's command line: --config files first, then every option in order, then the
// checks that refuse inconsistent combinations, all before anything connects. Safe from any
// thread; reads only the files the arguments name.

#include <string>
#include <string_view>
#include <vector>

#include "stream/client_options.h"

namespace brenmarlow::client {

// Fills ClientOptions from argv[1..argc). Throws std::invalid_argument with one sentence for
// every refusal (the entry prints it with the usage text and exits 2). A secret given on the
// command line is accepted, and one line per such option saying why its file form is safer is
// appended to `warnings` (never the secret itself).
ClientOptions parse_client_options(int argc, const char* const* argv,
                                   std::vector<std::string>& warnings);
ClientOptions parse_client_options(int argc, const char* const* argv);

// argv[index + 1], advancing index, whatever it looks like; option + " requires a value." when
// it is missing or empty.
std::string require_option_value(std::string_view option, int argc, const char* const* argv,
                                 int& index);

// 2 to 640 hexadecimal characters, an even count, decoded; the bytes 0x00, 0x09, 0x0A and 0x0D
// are refused.
std::string decode_window_title_hex(std::string_view text);

// "Usage:", a line break and the two usage lines, each ending in a line break.
std::string client_usage_text();

}  // namespace brenmarlow::client
