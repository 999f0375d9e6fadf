/*
 * Builds and checks the 12-byte relay frame header, and supplies the line and number helpers that
 * text payload decoders share. encode_frame writes the header and payload together.
 * decode_frame_header checks a header alone, in the order magic, version, type, and returns the
 * announced payload length before the payload has arrived. decode_frame checks a complete buffer
 * the same way and also demands an exact payload length. The field and number helpers keep no
 * state and may be called in any order. Failures throw std::invalid_argument, except an oversized
 * payload, which throws std::length_error.
 */
#include "protocol/frame.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::protocol {
namespace {

// These four bytes open every frame, and decode_frame_header compares them with memcmp before it
// reads anything else.
constexpr std::uint8_t frame_magic[4] = {'B', 'M', 'P', '1'};
constexpr std::uint16_t frame_version = 1;

// Shared by parse_status_uint and parse_status_int, so both report a malformed value with the same
// "Invalid status field: <name>" text.
[[noreturn]] void throw_invalid_status_field(std::string_view field_name) {
    throw std::invalid_argument("Invalid status field: " + std::string(field_name));
}

}  // namespace

// Accepts exactly the values 1 to 27 of MessageType; encoding and decoding both refuse any other
// type.
bool is_known_message_type(std::uint16_t type) { return type >= 1 && type <= 27; }

Bytes encode_frame(std::uint16_t type, ByteView payload) {
    if (!is_known_message_type(type)) {
        throw std::invalid_argument("Unknown Brenmarlow message type.");
    }
    // max_frame_payload_bytes is the largest uint32 value, so this check keeps the later cast of
    // the size into the 32-bit length field lossless.
    if (payload.size() > max_frame_payload_bytes) {
        throw std::length_error("Brenmarlow frame payload is too large.");
    }
    Bytes out;
    out.reserve(frame_header_bytes + payload.size());
    // Layout, all little-endian: magic in bytes 0-3, version in 4-5, type in 6-7, payload length
    // in 8-11, payload from byte 12.
    out.insert(out.end(), std::begin(frame_magic), std::end(frame_magic));
    append_u16_le(out, frame_version);
    append_u16_le(out, type);
    append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

FrameHeader decode_frame_header(ByteView header) {
    if (header.size() < frame_header_bytes) {
        throw std::invalid_argument("Brenmarlow frame is shorter than the fixed header.");
    }
    if (std::memcmp(header.data(), frame_magic, sizeof frame_magic) != 0) {
        throw std::invalid_argument("Brenmarlow frame magic does not match.");
    }
    // Offsets 4, 6 and 8 match the layout that encode_frame writes.
    if (read_u16_le(header.data() + 4) != frame_version) {
        throw std::invalid_argument("Unsupported Brenmarlow protocol version.");
    }
    FrameHeader result;
    result.type = read_u16_le(header.data() + 6);
    if (!is_known_message_type(result.type)) {
        throw std::invalid_argument("Unknown Brenmarlow message type.");
    }
    result.payload_length = read_u32_le(header.data() + 8);
    return result;
}

Frame decode_frame(ByteView bytes) {
    FrameHeader header = decode_frame_header(bytes);
    // Summed in 64 bits so that a length near 4 GiB cannot wrap a 32-bit size_t. The buffer must
    // hold the header and exactly the announced payload, no more and no less.
    if (frame_header_bytes + std::uint64_t{header.payload_length} != bytes.size()) {
        throw std::invalid_argument("Brenmarlow frame payload size does not match header.");
    }
    Frame frame;
    frame.type = header.type;
    frame.payload.assign(bytes.begin() + frame_header_bytes, bytes.end());
    return frame;
}

// A key matches by prefix at the start of a line, so callers include the '=' to keep "id=" from
// matching "idx=". The first matching line wins.
std::string_view find_field(std::string_view text, std::string_view key) {
    std::size_t offset = 0;
    while (offset <= text.size()) {
        std::size_t end = text.find('\n', offset);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(offset, end - offset);
        if (line.size() >= key.size() && line.substr(0, key.size()) == key) {
            return line.substr(key.size());
        }
        // Stops after the last line, whether or not the text ends in '\n'.
        if (end == text.size()) {
            break;
        }
        offset = end + 1;
    }
    return {};
}

// Example with limit 255: "255" passes because at the last step 25 is not above (255 - 5) / 10 =
// 25, while "256" fails because 25 is above (255 - 6) / 10 = 24. The digit > limit test also keeps
// limit - digit from underflowing when the limit is below 9. Leading zeros are accepted.
std::optional<std::uint64_t> parse_length_line(std::string_view value, std::uint64_t limit) {
    if (value.empty()) {
        return std::nullopt;
    }
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before the step, so a limit near the type's end cannot wrap around.
        if (digit > limit || result > (limit - digit) / 10) {
            return std::nullopt;
        }
        result = result * 10 + digit;
    }
    return result;
}

// Uses the same line scan as find_field but collects every matching line's value in order, as
// owned strings; the result is empty when no line matches.
std::vector<std::string> find_all_fields(std::string_view text, std::string_view key) {
    std::vector<std::string> values;
    std::size_t offset = 0;
    while (offset <= text.size()) {
        std::size_t end = text.find('\n', offset);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(offset, end - offset);
        if (line.size() >= key.size() && line.substr(0, key.size()) == key) {
            values.emplace_back(line.substr(key.size()));
        }
        if (end == text.size()) {
            break;
        }
        offset = end + 1;
    }
    return values;
}

// An empty value throws "Missing status field". Any non-digit, a sign included, or a value above
// 18446744073709551615 throws "Invalid status field".
std::uint64_t parse_status_uint(std::string_view value, std::string_view field_name) {
    if (value.empty()) {
        throw std::invalid_argument("Missing status field: " + std::string(field_name));
    }
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            throw_invalid_status_field(field_name);
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            throw_invalid_status_field(field_name);
        }
        result = result * 10 + digit;
    }
    return result;
}

// Unlike the unsigned parser, an empty value yields 0 rather than an error. One leading '-' is
// allowed, '+' is not, and "-" alone is refused.
std::int32_t parse_status_int(std::string_view value, std::string_view field_name) {
    if (value.empty()) {
        return 0;
    }
    bool negative = value.front() == '-';
    std::string_view digits = negative ? value.substr(1) : value;
    if (digits.empty()) {
        throw_invalid_status_field(field_name);
    }
    // Accumulate in 64 bits; eleven digits already exceed any 32-bit magnitude.
    std::int64_t magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            throw_invalid_status_field(field_name);
        }
        magnitude = magnitude * 10 + (c - '0');
        // The cap is 2147483648, one past the int32 maximum, so "-2147483648" survives the loop.
        // "2147483648" also survives it, and the range check after the sign is applied refuses it.
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            throw_invalid_status_field(field_name);
        }
    }
    std::int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<std::int32_t>::max() ||
        result < std::numeric_limits<std::int32_t>::min()) {
        throw_invalid_status_field(field_name);
    }
    return static_cast<std::int32_t>(result);
}

// An empty value takes default_value. Only the exact, case-sensitive words 1, true, 0 and false
// are accepted; anything else throws the "Invalid video frame field" text, whoever the caller is.
bool parse_flag_field(std::string_view value, bool default_value, std::string_view field_name) {
    if (value.empty()) {
        return default_value;
    }
    if (value == "1" || value == "true") {
        return true;
    }
    if (value == "0" || value == "false") {
        return false;
    }
    throw std::invalid_argument("Invalid video frame field: " + std::string(field_name));
}

}  // namespace brenmarlow::protocol
