#pragma once
// The launcher's texts: the shared conversions of platform/text_utilities.h under the launcher's
// own names, and the strict encoding of a wall group name. Pure; any thread.

#include <string>
#include <string_view>

#include "platform/text_utilities.h"

namespace brenmarlow::launcher {

using platform::decimal_text;
using platform::decode_hex;
using platform::for_each_text_line;
using platform::to_lower_hex;
using platform::trim_ascii_whitespace;
using platform::try_utf8_to_wide;
using platform::utf8_hex;
using platform::utf8_to_wide;
using platform::wide_to_utf8;

// Strict UTF-16 to UTF-8; an unpaired surrogate throws std::invalid_argument "Screen wall group
// name is not valid Unicode.".
std::string encode_screen_wall_group_name(std::u16string_view name);

}  // namespace brenmarlow::launcher
