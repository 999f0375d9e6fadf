#pragma once
// Relay frames: a 12-byte little-endian header ("BMP1", version 1, type, payload length) and
// the payload. Also the line rules shared by every key=value text payload. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::protocol {

enum class MessageType : std::uint16_t {
    registration = 1,
    video_frame = 2,
    input = 3,
    clipboard = 4,
    heartbeat = 5,
    error = 6,
    file_start = 7,
    file_chunk = 8,
    file_complete = 9,
    file_cancel = 10,
    status_request = 11,
    status_response = 12,
    input_control = 13,
    encrypted = 14,
    file_ack = 15,
    stream_control = 16,
    cursor_update = 17,
    stream_signal = 18,
    agent_control = 19,
    host_hello = 20,
    host_challenge = 21,
    host_proof = 22,
    control_lease = 23,
    agent_challenge_request = 24,
    agent_challenge = 25,
    control_proof = 26,
    lease_accepted = 27,
};

inline constexpr std::size_t frame_header_bytes = 12;
inline constexpr std::uint64_t max_frame_payload_bytes = 4294967295ULL;

struct Frame {
    std::uint16_t type = 0;
    Bytes payload;

    MessageType message_type() const { return static_cast<MessageType>(type); }
};

inline Frame make_frame(MessageType type, Bytes payload) {
    return Frame{static_cast<std::uint16_t>(type), std::move(payload)};
}
// A frame carrying a text payload (key=value lines and the like) as its bytes.
inline Frame make_text_frame(MessageType type, std::string_view text) {
    return make_frame(type, Bytes(text.begin(), text.end()));
}

bool is_known_message_type(std::uint16_t type);

Bytes encode_frame(std::uint16_t type, ByteView payload);
inline Bytes encode_frame(MessageType type, ByteView payload) {
    return encode_frame(static_cast<std::uint16_t>(type), payload);
}
Frame decode_frame(ByteView bytes);

// Header of a frame whose payload is still to come; checks magic, version and type in the
// order decode_frame does and returns the type and the announced payload length.
struct FrameHeader {
    std::uint16_t type = 0;
    std::uint32_t payload_length = 0;
};
FrameHeader decode_frame_header(ByteView header);  // exactly frame_header_bytes

// Value of the first line starting with key (key includes its '='). A default-constructed
// view (data() == nullptr) when no line matches.
std::string_view find_field(std::string_view text, std::string_view key);
std::vector<std::string> find_all_fields(std::string_view text, std::string_view key);

// A length line's value: digits only, as the BMI1 and BMSG1 length lines require. No value when
// it is empty, another byte appears or the number passes limit.
std::optional<std::uint64_t> parse_length_line(std::string_view value, std::uint64_t limit);

std::uint64_t parse_status_uint(std::string_view value, std::string_view field_name);
std::int32_t parse_status_int(std::string_view value, std::string_view field_name);
bool parse_flag_field(std::string_view value, bool default_value, std::string_view field_name);

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace brenmarlow::protocol
