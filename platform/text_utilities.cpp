/*
 * Converts between UTF-16 and UTF-8 by way of code points, and also encodes and decodes hex and
 * trims ASCII blanks. utf16_to_utf8 pairs surrogates and utf8_to_utf16 uses next_code_point to
 * decode one code point at a time, and append_utf8 or append_utf16 re-encodes each one. The strict
 * flag chooses between returning nothing at the first bad unit and writing U+FFFD instead. The
 * lenient public functions dereference the optional because non-strict conversion always returns a
 * value.
 */
#include "platform/text_utilities.h"

namespace brenmarlow::platform {
namespace {

// Written in place of anything that cannot be decoded in lenient mode.
constexpr char32_t replacement = 0xFFFD;

// The caller must pass at most 0x10FFFF, since the four-byte branch has no upper check; U+20AC
// falls in the three-byte range and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t code) {
    if (code < 0x10000) {
        out += static_cast<char16_t>(code);
    } else {
        // U+1F600 minus 0x10000 is 0xF600, which gives the high surrogate 0xD83D and the low
        // surrogate 0xDE00.
        code -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code >> 10));
        out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    }
}

// Code points of a UTF-16 text; nothing at the first unpaired surrogate when strict.
std::optional<std::string> utf16_to_utf8(std::u16string_view text, bool strict) {
    std::string out;
    // Only a first guess, because characters that need two or more bytes grow the output past it.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A high surrogate followed by a low one combines; anything else in D800–DFFF is unpaired,
        // including a lone low surrogate and a high one at the end.
        char32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            if (strict) {
                return std::nullopt;
            }
            code = replacement;
        }
        append_utf8(out, code);
    }
    return out;
}

// Decodes one sequence at `i`; nothing when it is not well-formed UTF-8. `i` moves past the
// bytes consumed (at least one).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    // The caller must ensure i < text.size(); the lead byte is consumed even on failure, so the
    // loop in utf8_to_utf16 always advances.
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // C0 and C1 are excluded because they could only start overlong two-byte forms; F5–FF and
    // stray continuation bytes 80–BF fall to the else.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 1, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 2, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < length; ++k) {
        // A sequence cut off at the end fails, and the bytes already consumed stay consumed, so in
        // lenient mode the fragment becomes one U+FFFD.
        if (i >= text.size()) {
            return std::nullopt;
        }
        const auto next = static_cast<unsigned char>(text[i]);
        // A byte that is not a continuation is left unconsumed, so it is decoded afresh as the
        // next lead.
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3F);
        ++i;
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, under the 0x800 minimum), values above
    // U+10FFFF such as those from F4 90, and encoded surrogates.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return code;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text, bool strict) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::optional<char32_t> code = next_code_point(text, i);
        if (!code) {
            if (strict) {
                return std::nullopt;
            }
            code = replacement;
        }
        append_utf16(out, *code);
    }
    return out;
}

}  // namespace

// Non-strict conversion never returns nullopt, so the dereference always has a value.
std::string wide_to_utf8(std::u16string_view text) { return *utf16_to_utf8(text, false); }

std::u16string utf8_to_wide(std::string_view text) { return *utf8_to_utf16(text, false); }

std::optional<std::u16string> try_utf8_to_wide(std::string_view text) {
    return utf8_to_utf16(text, true);
}

std::optional<std::string> try_wide_to_utf8(std::u16string_view text) {
    return utf16_to_utf8(text, true);
}

std::string to_lower_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // High nibble first, so byte 0xA5 gives 'a' and then '5'.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

std::string utf8_hex(std::u16string_view text) { return to_lower_hex(wide_to_utf8(text)); }

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    // An odd length cannot split into pairs; checking it first also keeps text[i + 1] in range
    // below.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // '4F' gives 4 << 4 | 15 = 0x4F.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string trim_ascii_whitespace(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank character exists, so last is at least first; '  ab\n' gives first 2 and last 3,
    // and so 'ab'.
    const std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace brenmarlow::platform
