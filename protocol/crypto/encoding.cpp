/*
 * Converts bytes to and from lowercase hex and unpadded base64url, and appends fixed-width
 * integers little-endian to a byte buffer. The base64url decoder accepts only one text per byte
 * string: it refuses padding, stray characters and non-zero leftover bits, then re-encodes its
 * result and compares it with the input. decode_base64url_fixed adds a length check on top of that
 * decoder.
 */
#include "protocol/crypto/encoding.h"

#include <stdexcept>

namespace brenmarlow::protocol {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both letter cases, so from_hex reads upper-case text even though to_hex writes only
// lower case; -1 marks any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0xA7 becomes "a7".
        out.push_back(hex_digits[b >> 4]);
        out.push_back(hex_digits[b & 0x0f]);
    }
    return out;
}

Bytes from_hex(std::string_view text) {
    // Checked before the loop, which reads text[i + 1] and so needs whole pairs.
    if (text.size() % 2 != 0) {
        throw std::invalid_argument("hex text length must be even.");
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("hex text contains a non-hex character.");
        }
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
    }
    return out;
}

// Inverse of base64url_alphabet: 'A' maps to 0, 'a' to 26 and '0' to 52.
int base64url_digit(char character) {
    if (character >= 'A' && character <= 'Z') return character - 'A';
    if (character >= 'a' && character <= 'z') return character - 'a' + 26;
    if (character >= '0' && character <= '9') return character - '0' + 52;
    if (character == '-') return 62;
    if (character == '_') return 63;
    return -1;
}

std::string encode_base64url(ByteView bytes) {
    // A fixed bound, refused with std::length_error before the reserve below computes the output
    // size.
    if (bytes.size() > 13835058055282163709ULL) {
        throw std::length_error("base64url input is too large.");
    }
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                          bytes[i + 2];
        out.push_back(base64url_alphabet[(v >> 18) & 63]);
        out.push_back(base64url_alphabet[(v >> 12) & 63]);
        out.push_back(base64url_alphabet[(v >> 6) & 63]);
        out.push_back(base64url_alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // The tail is written without '=' padding: one leftover byte gives two digits and two give
    // three. For the byte 0xFF, v is 0xFF0000, giving indexes 63 and 48, so the text is "_w".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(base64url_alphabet[(v >> 18) & 63]);
        out.push_back(base64url_alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(base64url_alphabet[(v >> 18) & 63]);
        out.push_back(base64url_alphabet[(v >> 12) & 63]);
        out.push_back(base64url_alphabet[(v >> 6) & 63]);
    }
    return out;
}

Bytes decode_base64url(std::string_view text) {
    // A text of length 4k+1 would end in a single digit, whose 6 bits cannot make a byte. '=' is
    // refused because the encoder never writes padding.
    if (!text.empty() && (text.find('=') != std::string_view::npos || text.size() % 4 == 1)) {
        throw std::invalid_argument("base64url text is not canonical.");
    }
    if (text.size() > 6148914691236517204ULL) {
        throw std::length_error("base64url text is too large.");
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        int a = base64url_digit(text[i]);
        int b = base64url_digit(text[i + 1]);
        int c = base64url_digit(text[i + 2]);
        int d = base64url_digit(text[i + 3]);
        if (a < 0 || b < 0 || c < 0 || d < 0) {
            throw std::invalid_argument("base64url text contains an invalid character.");
        }
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                          (std::uint32_t(c) << 6) | std::uint32_t(d);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    std::size_t rest = text.size() - i;
    if (rest == 2) {
        int a = base64url_digit(text[i]);
        int b = base64url_digit(text[i + 1]);
        // Two digits give 12 bits, of which only 8 form the byte, so the low 4 bits of the second
        // digit must be zero. "_w" decodes to 0xFF (63 << 2 | 48 >> 4), while "_x" is refused
        // because 49 leaves a 1 bit.
        if (a < 0 || b < 0 || (b & 0x0f) != 0) {
            throw std::invalid_argument("base64url text has non-zero trailing bits.");
        }
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    } else if (rest == 3) {
        int a = base64url_digit(text[i]);
        int b = base64url_digit(text[i + 1]);
        int c = base64url_digit(text[i + 2]);
        // Three digits give 18 bits for two bytes, so the low 2 bits of the last digit must be
        // zero.
        if (a < 0 || b < 0 || c < 0 || (c & 0x03) != 0) {
            throw std::invalid_argument("base64url text has non-zero trailing bits.");
        }
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                          (std::uint32_t(c) << 6);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // The result must encode back to exactly the input text.
    if (encode_base64url(out) != text) {
        throw std::invalid_argument("base64url text is not canonical.");
    }
    return out;
}

Bytes decode_base64url_fixed(std::string_view text, std::size_t length) {
    Bytes out = decode_base64url(text);
    if (out.size() != length) {
        throw std::invalid_argument("base64url field has an unexpected decoded length.");
    }
    return out;
}

void append_u16_le(Bytes& out, std::uint16_t value) {
    // Least significant byte first: 0x1234 appends 0x34 then 0x12.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append_u32_le(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void append_u64_le(Bytes& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace brenmarlow::protocol
