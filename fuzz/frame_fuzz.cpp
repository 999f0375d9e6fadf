// Relay frame decoding as the relay and the clients read a frame off the wire, and the strict
// number and flag readers shared by every key=value payload.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/frame.h"

namespace {

using namespace brenmarlow;

// The header is read on its own first, so the full frame decode can be compared against it.
void fuzz_frame(protocol::ByteView bytes) {
    // Records whether the header decode succeeded, because a full frame that decodes must come
    // from input whose header also decodes.
    bool header_ok = false;
    protocol::FrameHeader header;
    try {
        header = protocol::decode_frame_header(bytes);
        header_ok = true;
        fuzz::check(protocol::is_known_message_type(header.type), "header type is known");
    } catch (const std::invalid_argument&) {
    }
    try {
        const protocol::Frame frame = protocol::decode_frame(bytes);
        // The frame's type and payload size must match what the header alone reported.
        fuzz::check(
            header_ok && frame.type == header.type && frame.payload.size() == header.payload_length,
            "frame agrees with its header");
        // The input must re-encode to exactly the same bytes. An accepted frame therefore has one
        // byte form and nothing after its payload.
        const protocol::Bytes encoded = protocol::encode_frame(frame.type, frame.payload);
        fuzz::check(protocol::Bytes(bytes.begin(), bytes.end()) == encoded, "frame round trip");
    } catch (const std::invalid_argument&) {
    }
}

// A value without leading zeros (or "0") is exactly the decimal text of what was read.
bool is_canonical_decimal(std::string_view digits) {
    // "007" gives false, "0" true, "10" true, and "" false.
    return !digits.empty() && (digits == "0" || digits.front() != '0');
}

void fuzz_numbers(std::string_view text) {
    try {
        const std::uint64_t value = protocol::parse_status_uint(text, "fuzz");
        // Only text without leading zeros is compared. A text like "007", if accepted, would print
        // back as "7".
        if (is_canonical_decimal(text)) {
            fuzz::check(std::to_string(value) == text, "unsigned value matches its text");
        }
    } catch (const std::invalid_argument&) {
    }
    try {
        const std::int32_t value = protocol::parse_status_int(text, "fuzz");
        // One leading minus sign is set aside for the digit test. For "-42" the digits are "42",
        // and to_string(-42) gives back "-42".
        const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
        // "-0" is left out because to_string(0) prints "0".
        if (!text.empty() && is_canonical_decimal(digits) && text != "-0") {
            fuzz::check(std::to_string(value) == text, "signed value matches its text");
        }
    } catch (const std::invalid_argument&) {
    }
    try {
        // The flag reader is run only to see that it fails with nothing but std::invalid_argument.
        // Its result is not checked.
        protocol::parse_flag_field(text, false, "fuzz");
    } catch (const std::invalid_argument&) {
    }
}

void fuzz_fields(std::string_view text) {
    // The first line names the key; the rest is searched for it.
    const std::size_t line_end = text.find('\n');
    // Without a line feed there is no body to search.
    if (line_end == std::string_view::npos) {
        return;
    }
    const std::string_view key = text.substr(0, line_end);
    const std::string_view body = text.substr(line_end + 1);
    const std::string_view value = protocol::find_field(body, key);
    // A null data pointer, not an empty view, marks a missing key, so an empty value still counts
    // as found.
    if (value.data() != nullptr) {
        // A value must start at least key.size() bytes into the body, past its key, and end inside
        // the body.
        fuzz::check(value.data() >= body.data() + key.size() &&
                        value.data() + value.size() <= body.data() + body.size(),
                    "field value lies inside the text");
        fuzz::check(value.find('\n') == std::string_view::npos, "field value is one line");
    }
    const auto values = protocol::find_all_fields(body, key);
    // find_field and find_all_fields must agree on whether the key occurs, and on which occurrence
    // comes first.
    fuzz::check((value.data() != nullptr) == !values.empty(), "first and all fields agree");
    if (!values.empty()) {
        fuzz::check(values.front() == value, "first of all fields is the field");
    }
}

}  // namespace

// The same bytes go to the frame reader and, as text, to the number and field readers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_frame(fuzz::input_bytes(data, size));
    const std::string_view text = fuzz::input_text(data, size);
    fuzz_numbers(text);
    fuzz_fields(text);
    return 0;
}
