/*
 * Encodes and decodes the file-transfer payloads: start, chunk, complete, cancel and status. Each
 * payload is a header of "key=value" lines, then an empty line, then a body that only a chunk may
 * carry. Encoders validate the fields first and build the bytes with PayloadWriter. Decoders split
 * the header with HeaderReader, limited to the keys their kind allows, then take each value with
 * require or find and validate or parse it. Every refusal is std::invalid_argument beginning "File
 * transfer payload"; field errors name their key.
 */
#include "protocol/file_transfer.h"

#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "protocol/frame.h"

namespace brenmarlow::file_transfer {
namespace {

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t max_transfer_id_bytes = 256;
// Capacity of HeaderReader's fixed arrays. The start and status decoders pass seven keys each, the
// most any caller here passes.
constexpr std::size_t max_payload_keys = 7;

[[noreturn]] void throw_payload_error(std::string_view what) {
    throw std::invalid_argument("File transfer payload " + std::string(what));
}

[[noreturn]] void throw_malformed_header() { throw_payload_error("header is malformed."); }

[[noreturn]] void throw_invalid(std::string_view key) {
    throw_payload_error(std::string(key) + " is invalid.");
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// An id must be 1 to 256 bytes with no CR or LF, since a line break would split its header line.
void check_transfer_id(std::string_view id) {
    if (id.empty() || id.size() > max_transfer_id_bytes || has_line_break(id)) {
        throw_invalid("id");
    }
}

void check_required_line(std::string_view value, std::string_view key) {
    if (value.empty() || has_line_break(value)) {
        throw_invalid(key);
    }
}

void check_optional_line(std::string_view value, std::string_view key) {
    if (has_line_break(value)) {
        throw_invalid(key);
    }
}

// Accepts digits only, with no sign or spaces, and refuses empty text. The test before each step
// catches a value whose next digit would overflow 64 bits, so "18446744073709551616" fails there;
// the max bound is applied afterwards.
std::uint64_t parse_unsigned(std::string_view value, std::string_view key, std::uint64_t max) {
    if (value.empty()) {
        throw_invalid(key);
    }
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            throw_invalid(key);
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (max_u64 - digit) / 10) {
            throw_invalid(key);
        }
        result = result * 10 + digit;
    }
    if (result > max) {
        throw_invalid(key);
    }
    return result;
}

std::uint32_t parse_u32(std::string_view value, std::string_view key) {
    return static_cast<std::uint32_t>(parse_unsigned(value, key, max_u32));
}

// Builds a payload directly in its output buffer: header lines, the closing line feed, a body.
class PayloadWriter {
  public:
    explicit PayloadWriter(std::size_t body_bytes) { out_.reserve(160 + body_bytes); }

    void line(std::string_view key, std::string_view value) {
        append(key);
        out_.push_back('=');
        append(value);
        out_.push_back('\n');
    }

    void line(std::string_view key, std::uint64_t value) {
        char digits[20];
        auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
        (void)ec;  // 20 digits always suffice for 64 bits
        line(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    // This extra line feed, after the last line's own, forms the "\n\n" that HeaderReader searches
    // for. out_ is moved out, so finish is called once per writer.
    Bytes finish(ByteView body = {}) {
        out_.push_back('\n');
        out_.insert(out_.end(), body.begin(), body.end());
        return std::move(out_);
    }

  private:
    void append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

    Bytes out_;
};

// The header of a received payload, split into the payload's own keys. Repeated keys are kept
// as a count so that the refusal names the key when it is read, as the decoders need.
class HeaderReader {
  public:
    // The keys fill the fixed arrays in order, so callers keep the list at max_payload_keys or
    // fewer.
    HeaderReader(ByteView payload, std::initializer_list<std::string_view> keys, bool has_body) {
        for (std::string_view key : keys) {
            keys_[key_count_++] = key;
        }
        std::string_view text = protocol::as_text(payload);
        std::size_t end = text.find("\n\n");
        // end == 0 means the header is empty. Everything after the first "\n\n" is the body, even
        // if it holds more blank lines.
        if (payload.size() < 2 || end == std::string_view::npos || end == 0) {
            throw_malformed_header();
        }
        body_ = payload.subspan(end + 2);
        std::string_view header = text.substr(0, end);
        std::size_t offset = 0;
        // The header cannot end with '\n', since that would have formed an earlier "\n\n". The
        // loop therefore hands each line to add_line once, including the last line, which has no
        // line feed.
        while (offset <= header.size()) {
            std::size_t line_end = header.find('\n', offset);
            if (line_end == std::string_view::npos) {
                line_end = header.size();
            }
            add_line(header.substr(offset, line_end - offset));
            offset = line_end + 1;
        }
        if (!has_body && !body_.empty()) {
            throw_payload_error("body is invalid.");
        }
    }

    // No value when the key is absent; a repeated key is refused here.
    std::optional<std::string_view> find(std::string_view key) const {
        for (std::size_t i = 0; i < key_count_; ++i) {
            if (keys_[i] != key) {
                continue;
            }
            // A count of 0 means the key is absent. More than 1 means it was repeated, which is
            // refused only when read so that the error names the key.
            if (counts_[i] == 0) {
                return std::nullopt;
            }
            if (counts_[i] > 1) {
                throw_invalid(key);
            }
            return values_[i];
        }
        return std::nullopt;
    }

    std::string_view require(std::string_view key) const {
        std::optional<std::string_view> value = find(key);
        if (!value) {
            throw_payload_error(std::string(key) + " is missing.");
        }
        return *value;
    }

    ByteView body() const { return body_; }

  private:
    void add_line(std::string_view line) {
        // A line needs a non-empty key before its first '='. The value may be empty or contain
        // further '='. Any CR is refused, and so is a key that is not in the list.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0 ||
            line.find('\r') != std::string_view::npos) {
            throw_malformed_header();
        }
        std::string_view key = line.substr(0, equals);
        for (std::size_t i = 0; i < key_count_; ++i) {
            if (keys_[i] == key) {
                // Only the first value is kept; later copies just raise the count.
                if (counts_[i]++ == 0) {
                    values_[i] = line.substr(equals + 1);
                }
                return;
            }
        }
        throw_malformed_header();
    }

    std::array<std::string_view, max_payload_keys> keys_{};
    std::array<std::string_view, max_payload_keys> values_{};
    std::array<std::size_t, max_payload_keys> counts_{};
    std::size_t key_count_ = 0;
    ByteView body_;
};

// ASCII-only upper-casing that does not depend on the locale; equals_upper uses it to compare
// against an upper-case literal.
char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (upper_ascii(text[i]) != upper[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
    // Only the text before the first dot is compared, so "con.txt" and "Nul" are reserved too.
    std::string_view stem = name.substr(0, name.find('.'));
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_upper(stem, device)) {
            return true;
        }
    }
    // "COM1" through "LPT9" are reserved. "COM0" fails the digit range and "COM10" fails the
    // four-character size.
    return stem.size() == 4 &&
           (equals_upper(stem.substr(0, 3), "COM") || equals_upper(stem.substr(0, 3), "LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

void validate_file_name(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos ||
        name.back() == '.' || name.back() == ' ') {
        throw_invalid("name");
    }
    for (char c : name) {
        // The cast to unsigned lets bytes of 0x80 and above pass, instead of a negative char being
        // taken for a control byte.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("\"*:<>?|/\\").find(c) != std::string_view::npos) {
            throw_invalid("name");
        }
    }
    if (is_reserved_device_name(name)) {
        throw_invalid("name");
    }
}

// Only the four file message types have names; any other value gives no name.
std::optional<std::string_view> file_message_name(std::uint16_t message_type) {
    switch (static_cast<protocol::MessageType>(message_type)) {
        case protocol::MessageType::file_start:
            return "file-start";
        case protocol::MessageType::file_chunk:
            return "file-chunk";
        case protocol::MessageType::file_complete:
            return "file-complete";
        case protocol::MessageType::file_cancel:
            return "file-cancel";
        default:
            return std::nullopt;
    }
}

Bytes encode_file_start(const FileStart& start) {
    check_transfer_id(start.id);
    validate_file_name(start.name);
    // A zero chunk size is refused here as well as by decode_file_start.
    if (start.chunk_size == 0) {
        throw_invalid("chunk_size");
    }
    PayloadWriter writer(0);
    writer.line("id", start.id);
    writer.line("name", start.name);
    writer.line("size", start.size);
    writer.line("chunk_size", start.chunk_size);
    writer.line("timestamp", start.timestamp);
    if (start.drop_point) {
        // A negative coordinate goes out as its two's-complement pattern: -1 is written as
        // 4294967295 and read back as -1.
        writer.line("drop_x", static_cast<std::uint32_t>(start.drop_point->drop_x));
        writer.line("drop_y", static_cast<std::uint32_t>(start.drop_point->drop_y));
    }
    return writer.finish();
}

Bytes encode_file_chunk(const FileChunk& chunk) {
    check_transfer_id(chunk.id);
    PayloadWriter writer(chunk.bytes.size());
    writer.line("id", chunk.id);
    writer.line("sequence", chunk.sequence);
    writer.line("offset", chunk.offset);
    // length is taken from the bytes themselves, so the decoder's length check holds for every
    // chunk this function writes.
    writer.line("length", chunk.bytes.size());
    return writer.finish(chunk.bytes);
}

Bytes encode_file_complete(const FileComplete& complete) {
    check_transfer_id(complete.id);
    PayloadWriter writer(0);
    writer.line("id", complete.id);
    writer.line("size", complete.size);
    writer.line("chunks", complete.chunks);
    return writer.finish();
}

Bytes encode_file_cancel(const FileCancel& cancel) {
    check_transfer_id(cancel.id);
    check_optional_line(cancel.reason, "reason");
    PayloadWriter writer(0);
    writer.line("id", cancel.id);
    // reason is written even when empty, because decode_file_cancel requires the key to be
    // present.
    writer.line("reason", cancel.reason);
    return writer.finish();
}

Bytes encode_file_status(const FileStatus& status) {
    check_transfer_id(status.id);
    check_required_line(status.message, "message");
    check_required_line(status.status, "status");
    check_optional_line(status.name, "name");
    check_optional_line(status.reason, "reason");
    PayloadWriter writer(0);
    writer.line("id", status.id);
    writer.line("message", status.message);
    writer.line("status", status.status);
    writer.line("bytes_received", status.bytes_received);
    writer.line("chunks_received", status.chunks_received);
    // name and reason are written even when empty; the decoder requires both keys but accepts
    // empty values.
    writer.line("name", status.name);
    writer.line("reason", status.reason);
    return writer.finish();
}

FileStart decode_file_start(ByteView payload) {
    HeaderReader header(
        payload, {"id", "name", "size", "chunk_size", "timestamp", "drop_x", "drop_y"}, false);
    FileStart start;
    start.id = header.require("id");
    check_transfer_id(start.id);
    start.name = header.require("name");
    validate_file_name(start.name);
    start.chunk_size = parse_u32(header.require("chunk_size"), "chunk_size");
    if (start.chunk_size == 0) {
        throw_invalid("chunk_size");
    }
    std::optional<std::string_view> drop_x = header.find("drop_x");
    std::optional<std::string_view> drop_y = header.find("drop_y");
    // Both drop coordinates or neither; one alone is refused.
    if (drop_x.has_value() != drop_y.has_value()) {
        throw_payload_error("drop point is incomplete.");
    }
    if (drop_x) {
        // The wire carries the two's-complement pattern; C++20 defines the conversion back.
        start.drop_point = FileDropPoint{static_cast<std::int32_t>(parse_u32(*drop_x, "drop_x")),
                                         static_cast<std::int32_t>(parse_u32(*drop_y, "drop_y"))};
    }
    start.size = parse_unsigned(header.require("size"), "size", max_u64);
    start.timestamp = parse_unsigned(header.require("timestamp"), "timestamp", max_u64);
    return start;
}

FileChunk decode_file_chunk(ByteView payload) {
    HeaderReader header(payload, {"id", "sequence", "offset", "length"}, true);
    FileChunk chunk;
    chunk.id = header.require("id");
    check_transfer_id(chunk.id);
    // length must equal the number of body bytes, and this is checked before sequence and offset
    // are parsed.
    if (parse_unsigned(header.require("length"), "length", max_u64) != header.body().size()) {
        throw_payload_error("length does not match body.");
    }
    chunk.sequence = parse_u32(header.require("sequence"), "sequence");
    chunk.offset = parse_unsigned(header.require("offset"), "offset", max_u64);
    chunk.bytes.assign(header.body().begin(), header.body().end());
    return chunk;
}

FileComplete decode_file_complete(ByteView payload) {
    HeaderReader header(payload, {"id", "size", "chunks"}, false);
    FileComplete complete;
    complete.id = header.require("id");
    check_transfer_id(complete.id);
    complete.size = parse_unsigned(header.require("size"), "size", max_u64);
    complete.chunks = parse_u32(header.require("chunks"), "chunks");
    return complete;
}

FileCancel decode_file_cancel(ByteView payload) {
    HeaderReader header(payload, {"id", "reason"}, false);
    FileCancel cancel;
    cancel.id = header.require("id");
    check_transfer_id(cancel.id);
    cancel.reason = header.require("reason");
    check_optional_line(cancel.reason, "reason");
    return cancel;
}

FileStatus decode_file_status(ByteView payload) {
    HeaderReader header(
        payload, {"id", "message", "status", "bytes_received", "chunks_received", "name", "reason"},
        false);
    FileStatus status;
    status.id = header.require("id");
    check_transfer_id(status.id);
    status.message = header.require("message");
    check_required_line(status.message, "message");
    status.status = header.require("status");
    check_required_line(status.status, "status");
    status.bytes_received =
        parse_unsigned(header.require("bytes_received"), "bytes_received", max_u64);
    status.chunks_received = parse_u32(header.require("chunks_received"), "chunks_received");
    status.name = header.require("name");
    check_optional_line(status.name, "name");
    status.reason = header.require("reason");
    check_optional_line(status.reason, "reason");
    return status;
}

}  // namespace brenmarlow::file_transfer
