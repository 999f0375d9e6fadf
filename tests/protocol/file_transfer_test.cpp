/*
 * Tests the file-transfer payload format. Each payload is a header of key=value lines ended by a
 * blank line; a file chunk is then followed by exactly length raw body bytes. Encoders write keys
 * in a fixed order, while decoders accept any key order and leading zeros. Decoders refuse framing
 * faults with one generic sentence and field faults with a sentence naming the field. The
 * file-name rule and reserved device names are checked on their own.
 */
#include "protocol/file_transfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "protocol/frame.h"

namespace brenmarlow::file_transfer {
namespace {

using protocol::as_bytes;
using protocol::as_text;

// The encoded bytes are turned into a std::string so they can be compared with hand-written golden
// text.
std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }

// Runs the call and returns the sentence of its std::invalid_argument ("" when none was thrown).
std::string refusal_of(const std::function<void()>& call) {
    // Only std::invalid_argument is caught, so any other exception escapes and fails the test; an
    // empty return means the call was accepted.
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(FileTransferPayloadTest, FileStartWithDropPointMatchesHandWrittenPayload) {
    // A drop_x of −1 is written as 4294967295, its 32-bit unsigned form, and decoding that text
    // must give back −1.
    FileStart start{"t-1", "report.txt", 1234, 65536, 1700000000000, FileDropPoint{-1, 20}};
    const std::string golden =
        "id=t-1\nname=report.txt\nsize=1234\nchunk_size=65536\ntimestamp=1700000000000\n"
        "drop_x=4294967295\ndrop_y=20\n\n";
    EXPECT_EQ(text_of(encode_file_start(start)), golden);
    EXPECT_EQ(decode_file_start(as_bytes(golden)), start);

    // With no drop point, neither drop line is written at all.
    start.drop_point.reset();
    const std::string without_drop =
        "id=t-1\nname=report.txt\nsize=1234\nchunk_size=65536\ntimestamp=1700000000000\n\n";
    EXPECT_EQ(text_of(encode_file_start(start)), without_drop);
    EXPECT_EQ(decode_file_start(as_bytes(without_drop)), start);
}

TEST(FileTransferPayloadTest, FileChunkBodyIsCarriedVerbatim) {
    // The body holds line feeds and a pair of them; it must not be read as header.
    const Bytes body = {0x00, '\n', '\n', 0xFF, '=', '\r'};
    // offset 196608 is 3 × 65536, the chunk size used in the previous test, which matches sequence
    // 3.
    FileChunk chunk{"t-1", 3, 196608, body};
    // length=6 must equal the byte count that follows the blank line.
    std::string golden = "id=t-1\nsequence=3\noffset=196608\nlength=6\n\n";
    // The body is appended with an explicit size so that its 0x00 byte does not cut the text
    // short.
    golden.append(reinterpret_cast<const char*>(body.data()), body.size());
    EXPECT_EQ(text_of(encode_file_chunk(chunk)), golden);
    EXPECT_EQ(decode_file_chunk(as_bytes(golden)), chunk);

    const FileChunk empty =
        decode_file_chunk(as_bytes("id=t-1\nsequence=0\noffset=0\nlength=0\n\n"));
    EXPECT_TRUE(empty.bytes.empty());
}

TEST(FileTransferPayloadTest, CompleteCancelAndStatusRoundTrip) {
    // These are the largest 64-bit and 32-bit unsigned values, so encoding and decoding must not
    // overflow.
    FileComplete complete{"t-1", 18446744073709551615ULL, 4294967295U};
    EXPECT_EQ(text_of(encode_file_complete(complete)),
              "id=t-1\nsize=18446744073709551615\nchunks=4294967295\n\n");
    EXPECT_EQ(decode_file_complete(encode_file_complete(complete)), complete);

    FileCancel cancel{"t-1", ""};
    // An empty reason is still written as a "reason=" line; a decoder refuses a cancel that has no
    // reason key.
    EXPECT_EQ(text_of(encode_file_cancel(cancel)), "id=t-1\nreason=\n\n");
    EXPECT_EQ(decode_file_cancel(encode_file_cancel(cancel)), cancel);
    // A value may contain " = ", so only the first '=' on a line separates the key from its value.
    cancel.reason = "user cancelled = yes";
    EXPECT_EQ(decode_file_cancel(encode_file_cancel(cancel)), cancel);

    FileStatus status{"t-1", "file-chunk", "accepted", 4096, 1, "", ""};
    // Empty name and reason are still written, each as its own line.
    EXPECT_EQ(text_of(encode_file_status(status)),
              "id=t-1\nmessage=file-chunk\nstatus=accepted\nbytes_received=4096\n"
              "chunks_received=1\nname=\nreason=\n\n");
    EXPECT_EQ(decode_file_status(encode_file_status(status)), status);
    // A non-ASCII UTF-8 name must survive a round trip byte for byte.
    status.name = "报告.txt";
    status.reason = "disk full";
    EXPECT_EQ(decode_file_status(encode_file_status(status)), status);
}

TEST(FileTransferPayloadTest, NumbersAcceptLeadingZerosAndHeaderOrderIsFree) {
    FileStart start = decode_file_start(
        as_bytes("timestamp=05\nchunk_size=0001\nname=a\nid=x\nsize=007\ndrop_y=0\ndrop_x=7\n\n"));
    EXPECT_EQ(start.size, 7U);
    EXPECT_EQ(start.chunk_size, 1U);
    EXPECT_EQ(start.timestamp, 5U);
    EXPECT_EQ(start.drop_point, (FileDropPoint{7, 0}));
}

// label names the row in failure output, and decode runs one decoder on the payload while
// discarding its result.
struct RefusalCase {
    const char* label;
    std::function<void(ByteView)> decode;
    std::string payload;
    std::string expected;
};

// Each wrapper discards the decoded value so that every decoder fits
// std::function<void(ByteView)>.
void decode_start(ByteView payload) { decode_file_start(payload); }
void decode_chunk(ByteView payload) { decode_file_chunk(payload); }
void decode_complete(ByteView payload) { decode_file_complete(payload); }
void decode_cancel(ByteView payload) { decode_file_cancel(payload); }
void decode_status(ByteView payload) { decode_file_status(payload); }

// A valid file-start header without its closing blank line; cases append either the blank line or
// further lines.
const std::string start_lines = "id=t\nname=a.txt\nsize=1\nchunk_size=8\ntimestamp=2\n";
// The status fields that follow message and status, with the closing blank line.
const std::string status_tail = "bytes_received=0\nchunks_received=0\nname=\nreason=\n\n";

// Framing faults (no blank line, empty header, missing '=', empty key, carriage return, unknown
// key) get the generic sentence. A repeated key, a bad value or a missing key names the field.
// 2^32 is refused for 32-bit fields and 2^64 for size, an id of 257 bytes is refused, and a byte
// after the blank line counts as a forbidden body.
TEST(FileTransferPayloadTest, DecodersRefuseBadPayloadsWithTheirSentences) {
    const std::string malformed = "File transfer payload header is malformed.";
    const RefusalCase cases[] = {
        {"no blank line", decode_start, start_lines, malformed},
        {"byte after blank line", decode_start, start_lines + "\nx",
         "File transfer payload body is invalid."},
        {"empty payload", decode_start, "", malformed},
        {"lone line feed", decode_start, "\n", malformed},
        {"empty header", decode_cancel, "\n\n", malformed},
        {"empty first line", decode_cancel, "\nid=t\nreason=\n\n", malformed},
        {"line without equals", decode_cancel, "id=t\nreason\n\n", malformed},
        {"empty key", decode_cancel, "id=t\n=x\nreason=\n\n", malformed},
        {"carriage return in value", decode_cancel, "id=t\nreason=a\r\n\n", malformed},
        {"foreign key", decode_start, start_lines + "mode=x\n\n", malformed},
        {"repeated id", decode_start, start_lines + "id=t\n\n",
         "File transfer payload id is invalid."},
        {"repeated reason", decode_cancel, "id=t\nreason=\nreason=\n\n",
         "File transfer payload reason is invalid."},
        {"missing timestamp", decode_start, "id=t\nname=a\nsize=1\nchunk_size=8\n\n",
         "File transfer payload timestamp is missing."},
        {"empty id", decode_cancel, "id=\nreason=\n\n", "File transfer payload id is invalid."},
        {"id of 257 bytes", decode_cancel, "id=" + std::string(257, 'i') + "\nreason=\n\n",
         "File transfer payload id is invalid."},
        {"reserved name", decode_start, "id=t\nname=con\nsize=1\nchunk_size=8\ntimestamp=2\n\n",
         "File transfer payload name is invalid."},
        {"chunk_size 0", decode_start, "id=t\nname=a\nsize=1\nchunk_size=0\ntimestamp=2\n\n",
         "File transfer payload chunk_size is invalid."},
        {"chunk_size 2^32", decode_start,
         "id=t\nname=a\nsize=1\nchunk_size=4294967296\ntimestamp=2\n\n",
         "File transfer payload chunk_size is invalid."},
        {"size with plus", decode_start, "id=t\nname=a\nsize=+7\nchunk_size=8\ntimestamp=2\n\n",
         "File transfer payload size is invalid."},
        {"empty size", decode_start, "id=t\nname=a\nsize=\nchunk_size=8\ntimestamp=2\n\n",
         "File transfer payload size is invalid."},
        {"size 2^64", decode_start,
         "id=t\nname=a\nsize=18446744073709551616\nchunk_size=8\ntimestamp=2\n\n",
         "File transfer payload size is invalid."},
        {"only drop_x", decode_start, start_lines + "drop_x=1\n\n",
         "File transfer payload drop point is incomplete."},
        {"drop_y 2^32", decode_start, start_lines + "drop_x=1\ndrop_y=4294967296\n\n",
         "File transfer payload drop_y is invalid."},
        {"length above body", decode_chunk, "id=t\nsequence=0\noffset=0\nlength=5\n\nabcd",
         "File transfer payload length does not match body."},
        {"length below body", decode_chunk, "id=t\nsequence=0\noffset=0\nlength=3\n\nabcd",
         "File transfer payload length does not match body."},
        {"sequence 2^32", decode_chunk, "id=t\nsequence=4294967296\noffset=0\nlength=0\n\n",
         "File transfer payload sequence is invalid."},
        {"missing offset", decode_chunk, "id=t\nsequence=1\nlength=0\n\n",
         "File transfer payload offset is missing."},
        {"chunks 2^32", decode_complete, "id=t\nsize=1\nchunks=4294967296\n\n",
         "File transfer payload chunks is invalid."},
        {"body on complete", decode_complete, "id=t\nsize=1\nchunks=1\n\n\n",
         "File transfer payload body is invalid."},
        {"cancel without reason", decode_cancel, "id=t\n\n",
         "File transfer payload reason is missing."},
        {"empty status", decode_status, "id=t\nmessage=file-start\nstatus=\n" + status_tail,
         "File transfer payload status is invalid."},
        {"empty message", decode_status, "id=t\nmessage=\nstatus=accepted\n" + status_tail,
         "File transfer payload message is invalid."},
        {"status without name", decode_status,
         "id=t\nmessage=m\nstatus=s\nbytes_received=0\nchunks_received=0\nreason=\n\n",
         "File transfer payload name is missing."},
        {"chunks_received 2^32", decode_status,
         "id=t\nmessage=m\nstatus=s\nbytes_received=0\nchunks_received=4294967296\nname=\n"
         "reason=\n\n",
         "File transfer payload chunks_received is invalid."},
    };
    for (const RefusalCase& c : cases) {
        // Each row's label is streamed so that a mismatch shows which payload failed.
        EXPECT_EQ(refusal_of([&] { c.decode(as_bytes(c.payload)); }), c.expected) << c.label;
    }
}

// Encoders validate before writing and report the first bad field in field order: the empty id is
// reported before the bad name "x/y", and that before chunk_size 0.
TEST(FileTransferPayloadTest, EncodersCheckValuesInFieldOrder) {
    FileStart start{"", "x/y", 1, 0, 2, std::nullopt};
    EXPECT_EQ(refusal_of([&] { encode_file_start(start); }),
              "File transfer payload id is invalid.");
    start.id = "t";
    EXPECT_EQ(refusal_of([&] { encode_file_start(start); }),
              "File transfer payload name is invalid.");
    start.name = "a.txt";
    EXPECT_EQ(refusal_of([&] { encode_file_start(start); }),
              "File transfer payload chunk_size is invalid.");

    EXPECT_EQ(refusal_of([] {
                  // A line feed in the id would split the header line, so the encoder refuses it.
                  encode_file_chunk(FileChunk{"a\nb", 0, 0, {}});
              }),
              "File transfer payload id is invalid.");
    EXPECT_EQ(refusal_of([] {
                  encode_file_cancel(FileCancel{"t", "line\nbreak"});
              }),
              "File transfer payload reason is invalid.");
    EXPECT_EQ(refusal_of([] {
                  encode_file_status(FileStatus{"t", "", "", 0, 0, "", ""});
              }),
              "File transfer payload message is invalid.");
    EXPECT_EQ(refusal_of([] {
                  // A carriage return in the name is refused, just as the decoder refuses a
                  // carriage return in any value.
                  encode_file_status(FileStatus{"t", "m", "s", 0, 0, "a\rb", ""});
              }),
              "File transfer payload name is invalid.");
}

// By this table, the reserved names are CON, PRN, AUX, NUL, COM1–COM9 and LPT1–LPT9 in any case,
// with or without text after the first dot. COM0, LPT10, COM, CONSOLE, names with a prefix or
// suffix, a leading dot and the empty string are not reserved.
TEST(FileTransferPayloadTest, ReservedDeviceNames) {
    const struct {
        const char* name;
        bool reserved;
    } cases[] = {
        {"CON", true},       {"con", true},         {"Com7.txt", true}, {"com1", true},
        {"LPT9", true},      {"LPT1.log", true},    {"prn", true},      {"aux.tar.gz", true},
        {"NuL", true},       {"COM0", false},       {"CONSOLE", false}, {"con_notes.txt", false},
        {"LPT10", false},    {"COM", false},        {".con", false},    {"", false},
        {"COMx.txt", false}, {"my con.txt", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_reserved_device_name(c.name), c.reserved) << c.name;
    }
}

// Accepted names include non-ASCII text, a leading dot, inner dots and the 0x7f byte. Refused are
// empty, "." and "..", any "..", a trailing dot or space, path separators, bytes below 0x20
// (including NUL), the characters : * ? " < > |, and reserved device names.
TEST(FileTransferPayloadTest, FileNameRule) {
    const char* accepted[] = {"report.txt",  "COM0",    "CONSOLE", "con_notes.txt",
                              "报告 v2.pdf", ".hidden", "a.b.c",   "\x7f"};
    for (const char* name : accepted) {
        EXPECT_NO_THROW(validate_file_name(name)) << name;
    }
    const std::string refused[] = {
        "",
        ".",
        "..",
        "a..b",
        "name.",
        "name ",
        "x/y",
        "x\\y",
        std::string("a\x1f"),
        "a\r",
        "a\n",
        "a:b",
        "a*b",
        "a?b",
        "a\"b",
        "a<b",
        "a>b",
        "a|b",
        "con",
        "Com7.txt",
        "LPT1.log",
        std::string("a\0b", 3),
    };
    for (const std::string& name : refused) {
        EXPECT_EQ(refusal_of([&] { validate_file_name(name); }),
                  "File transfer payload name is invalid.")
            << name;
    }
}

}  // namespace
}  // namespace brenmarlow::file_transfer
