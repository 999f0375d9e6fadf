#pragma once
// UTF-8 / UTF-16 conversions, hexadecimal texts and trimming. Window texts are UTF-16; files,
// command lines and the wire are UTF-8. Pure; any thread.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::platform {

// Lenient: an unpaired surrogate (UTF-16) or an invalid byte sequence (UTF-8) becomes U+FFFD.
std::string wide_to_utf8(std::u16string_view text);
std::u16string utf8_to_wide(std::string_view text);

// Strict: nothing for invalid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included); empty input gives an empty text.
std::optional<std::u16string> try_utf8_to_wide(std::string_view text);

// The decimal digits of a number, with a leading '-' when it is negative.
template <std::integral Number>
std::u16string decimal_text(Number value) {
    const std::string digits = std::to_string(value);
    return {digits.begin(), digits.end()};
}

// Strict UTF-16 to UTF-8: nothing for an unpaired surrogate.
std::optional<std::string> try_wide_to_utf8(std::u16string_view text);

std::string to_lower_hex(std::string_view bytes);
std::string utf8_hex(std::u16string_view text);  // lower-case hex of the UTF-8 bytes
// Bytes of a hex text (either case); nothing for an odd length or any other character. An
// empty text gives an empty, present byte string.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Without blanks, tabs, CR and LF at either end.
std::string trim_ascii_whitespace(std::string_view text);

// Calls `handle(line)` for each line of `text`, without its line feed and trailing carriage
// returns; a final line without a line feed counts, an empty text has none.
template <typename Handler>
void for_each_text_line(std::string_view text, Handler&& handle) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        handle(line);
    }
}

}  // namespace brenmarlow::platform
