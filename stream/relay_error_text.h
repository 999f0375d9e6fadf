#pragma once
// The relay's snake_case refusal codes turned into fixed explanations (English, and Chinese
// with English for windows), always followed by the code as a diagnostic, and the registration
// refusals that retrying cannot mend. Texts are UTF-8. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace brenmarlow::client {

// The English explanation, then " (diagnostic: <code>)". Codes are matched exactly and
// case-sensitively; an unknown or empty code gets "Server returned an unrecognized error.".
std::string describe_relay_error(std::string_view code);

// The Chinese explanation, " / ", then describe_relay_error widened byte by byte (each byte
// becomes the character of the same value, so a code's bytes 0x80-0xFF stay visible as
// U+0080-U+00FF), as UTF-8.
std::string describe_relay_error_chinese(std::string_view code);

// The nine registration refusals that end the reconnect loop.
bool is_terminal_relay_reason(std::string_view code);

std::string append_diagnostic_suffix(std::string_view explanation, std::string_view code);

// The end of a viewer session whose host left the relay (the relay's "host_offline" notice).
inline constexpr std::string_view viewer_host_left_reason = "target host left the relay";

// At least 14 bytes beginning with "agent_control_".
bool is_agent_control_reason(std::string_view code);

// Each byte as the character of the same value (Latin-1 to UTF-8).
std::string widen_bytes_to_utf8(std::string_view bytes);

}  // namespace brenmarlow::client
