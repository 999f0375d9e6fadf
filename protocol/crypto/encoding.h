#pragma once
// Text encodings of byte values (lowercase hex, canonical base64url without padding) and the
// little-endian appenders of byte-level encodings. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::protocol {

std::string to_hex(ByteView bytes);
Bytes from_hex(std::string_view text);
// 0-9, a-f or A-F.
inline bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string encode_base64url(ByteView bytes);
Bytes decode_base64url(std::string_view text);
// decode_base64url, then "base64url field has an unexpected decoded length." unless the
// result has exactly `length` bytes.
Bytes decode_base64url_fixed(std::string_view text, std::size_t length);
int base64url_digit(char character);  // 0..63, or -1

void append_u32_le(Bytes& out, std::uint32_t value);
void append_u64_le(Bytes& out, std::uint64_t value);
void append_u16_le(Bytes& out, std::uint16_t value);

// Reads from at least 2 (4) bytes at p.
inline std::uint16_t read_u16_le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t read_u32_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

}  // namespace brenmarlow::protocol
