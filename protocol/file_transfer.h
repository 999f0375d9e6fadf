#pragma once
// Payloads of the file-transfer frames (file_start, file_chunk, file_complete, file_cancel and
// the file_ack status): key=value header lines, an empty line, then a body that only a chunk
// uses. Sender, relay and receiving host share these codecs, so a decoded record has passed
// every value rule. Pure functions, safe from any thread; every failure is
// std::invalid_argument with a sentence that begins "File transfer payload ".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::file_transfer {

using protocol::Bytes;
using protocol::ByteView;

// Screen point of the remote picture where the user dropped the file. Travels as the unsigned
// decimal of each coordinate's 32-bit two's-complement pattern.
struct FileDropPoint {
    std::int32_t drop_x = 0;
    std::int32_t drop_y = 0;

    bool operator==(const FileDropPoint&) const = default;
};

struct FileStart {
    std::string id;
    std::string name;  // a single file name, never a path
    std::uint64_t size = 0;
    std::uint32_t chunk_size = 0;  // never 0
    std::uint64_t timestamp = 0;   // sender's Unix time in ms when the transfer was opened
    std::optional<FileDropPoint> drop_point;

    bool operator==(const FileStart&) const = default;
};

struct FileChunk {
    std::string id;
    std::uint32_t sequence = 0;
    std::uint64_t offset = 0;
    Bytes bytes;  // the "length" header line is always bytes.size()

    bool operator==(const FileChunk&) const = default;
};

struct FileComplete {
    std::string id;
    std::uint64_t size = 0;
    std::uint32_t chunks = 0;

    bool operator==(const FileComplete&) const = default;
};

struct FileCancel {
    std::string id;
    std::string reason;  // may be empty

    bool operator==(const FileCancel&) const = default;
};

// The receiving host's acknowledgement (file_ack); status words and messages are the host's.
struct FileStatus {
    std::string id;
    std::string message;  // not empty
    std::string status;   // not empty
    std::uint64_t bytes_received = 0;
    std::uint32_t chunks_received = 0;
    std::string name;    // may be empty
    std::string reason;  // may be empty

    bool operator==(const FileStatus&) const = default;
};

// True when the part of the name before its first '.' (upper-cased byte by byte) is CON, PRN,
// AUX or NUL, or COM/LPT followed by one digit 1-9. Such names are refused so that a transfer
// stays portable to receivers that treat them as devices.
bool is_reserved_device_name(std::string_view name);

// Throws "File transfer payload name is invalid." unless the text is a single safe file name.
// Bytes 0x80 and above pass, so UTF-8 names are accepted unchanged.
void validate_file_name(std::string_view name);

// The name logs give a file-transfer frame type ("file-start", "file-chunk", "file-complete",
// "file-cancel"); nothing for any other type.
std::optional<std::string_view> file_message_name(std::uint16_t message_type);

Bytes encode_file_start(const FileStart& start);
Bytes encode_file_chunk(const FileChunk& chunk);
Bytes encode_file_complete(const FileComplete& complete);
Bytes encode_file_cancel(const FileCancel& cancel);
Bytes encode_file_status(const FileStatus& status);

FileStart decode_file_start(ByteView payload);
FileChunk decode_file_chunk(ByteView payload);
FileComplete decode_file_complete(ByteView payload);
FileCancel decode_file_cancel(ByteView payload);
FileStatus decode_file_status(ByteView payload);

}  // namespace brenmarlow::file_transfer
