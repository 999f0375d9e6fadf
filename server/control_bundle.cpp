/*
 * Builds and serves the control connection bundle: a stored, uncompressed ZIP holding a client
 * config, the server token, the transport secret and a readme. prepare_control_bundle builds the
 * ZIP once and stores it, together with a secret path, under the front ends' bundle_mutex.
 * serve_control_bundle_download peeks at a client connection. Only when the first four bytes look
 * like an HTTP method does it read and strictly parse the request head, authorize the target and
 * send the ZIP under deadlines. Authorization compares in constant time, honors a lifetime counted
 * from relay start and rereads a token file on each request, and buffers holding secrets are wiped
 * when they go.
 */
#include "server/control_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "protocol/crypto/encoding.h"
#include "server/connection/relay_log.h"
#include "server/connection/relay_socket.h"
#include "server/core/client_session.h"
#include "server/core/relay_counters.h"
#include "server/lan/front_ends.h"

namespace brenmarlow::server {
namespace {

// Largest value a 32-bit ZIP size or offset field can hold; larger sizes and offsets are refused
// rather than truncated by the casts in append_u32.
constexpr std::uint64_t zip_u32_max = std::numeric_limits<std::uint32_t>::max();
// The entry count and the name length go into 16-bit fields, hence 65535 for both.
constexpr std::size_t zip_max_entries = 65535;
constexpr std::size_t zip_max_name_bytes = 65535;
constexpr std::uint16_t zip_version_needed = 20;
constexpr std::uint16_t zip_version_made_by = 0x0314;  // 2.0, UNIX
// General-purpose flag bit 11, set in both local and central headers, marks the entry names as
// UTF-8.
constexpr std::uint16_t zip_utf8_names = 0x0800;
constexpr std::uint32_t zip_external_attributes = 0x01800000;  // mode 0600, no type bits

// is_http_method_prefix returns false on exactly these four bytes.
constexpr std::string_view relay_frame_magic = "BMP1";
constexpr std::string_view header_terminator = "\r\n\r\n";
// The head read, the error replies and the ZIP send each get their own limit in milliseconds; the
// ZIP send gets the longest one.
constexpr std::int64_t head_read_timeout_ms = 5000;
constexpr std::int64_t error_send_timeout_ms = 5000;
constexpr std::int64_t bundle_send_timeout_ms = 10000;

// Secret-bearing buffers are overwritten before their memory goes back.
using protocol::WipedBytes;
// Holds text that may carry a token; the destructor wipes it on every exit, throws included.
struct WipedText {
    std::string text;
    ~WipedText() { protocol::secure_wipe(text); }
};

// Both helpers write little-endian and truncate to the field width, so callers check ranges first,
// as write_stored_zip does against zip_u32_max, zip_max_entries and zip_max_name_bytes.
void append_u16(protocol::Bytes& out, std::uint64_t value) {
    protocol::append_u16_le(out, static_cast<std::uint16_t>(value));
}
void append_u32(protocol::Bytes& out, std::uint64_t value) {
    protocol::append_u32_le(out, static_cast<std::uint32_t>(value));
}
void append_text(protocol::Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

protocol::Bytes text_bytes(std::string_view text) {
    return protocol::Bytes(text.begin(), text.end());
}

std::string_view transport_mode_text(net::TransportEncryptionMode mode) {
    switch (mode) {
        case net::TransportEncryptionMode::optional:
            return "optional";
        case net::TransportEncryptionMode::required:
            return "required";
        default:
            return "disabled";
    }
}

// Header-name characters are ASCII letters and digits plus the listed symbols. The c < 128 test
// rejects bytes above 127 even where the locale calls them letters, so 'X-Id' passes and 'X Id'
// fails.
bool is_token_character(unsigned char c) {
    if (std::isalnum(c) != 0 && c < 128) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

// Strips isspace characters from both ends; an all-space value becomes empty.
std::string_view trim_space(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

bool all_decimal_digits(std::string_view text) {
    // Empty text is not a number, so an empty Content-Length value counts as a body and is
    // refused.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Zero when the digits fit in 64 bits and all are zero; anything else is a body.
bool is_zero_content_length(std::string_view value) {
    if (!all_decimal_digits(value)) {
        return false;
    }
    std::uint64_t number = 0;
    for (char c : value) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The overflow test runs before each multiply-add: twenty nines exceed 2^64-1 and return
        // false, so the value counts as a body, while '000' stays 0 and passes.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    return number == 0;
}

void parse_header_line(std::string_view line, bool& seen_content_length) {
    // The caller never passes an empty line, because an empty line ends the head, so front() is
    // valid. A leading space or tab marks a folded continuation and is refused, as is a missing
    // colon or an empty name.
    const std::size_t colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
        colon == 0) {
        throw std::invalid_argument("Malformed HTTP request header.");
    }
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
        if (!is_token_character(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("Malformed HTTP request header.");
        }
    }
    const std::string lowered = lowercase_header_name(name);
    const std::string_view value = trim_space(line.substr(colon + 1));
    // Names compare case-insensitively, so 'Content-Length' and 'CONTENT-LENGTH' both land here.
    if (lowered == "content-length") {
        // A second Content-Length is refused even when both values are zero; a single zero-valued
        // header is the only accepted form.
        if (seen_content_length) {
            throw std::invalid_argument("Duplicate HTTP Content-Length is not allowed.");
        }
        seen_content_length = true;
        if (!is_zero_content_length(value)) {
            throw std::invalid_argument("HTTP request bodies are not allowed.");
        }
    } else if (lowered == "transfer-encoding" || lowered == "range") {
        throw std::invalid_argument("HTTP transfer or range requests are not allowed.");
    }
}

// No early exit on the first difference; unequal lengths are told apart at once.
bool constant_time_text_equal(std::string_view a, std::string_view b) {
    return protocol::constant_time_equal(a, b);
}

void send_with_deadline(net::TcpSocket& socket, protocol::ByteView bytes, std::int64_t timeout_ms) {
    // The deadline is computed once, so the whole buffer must go out within timeout_ms, not each
    // chunk.
    net::send_all(socket, bytes.data(), bytes.size(), net::deadline_after_ms(timeout_ms));
}

void send_text_with_deadline(net::TcpSocket& socket, std::string_view text,
                             std::int64_t timeout_ms) {
    send_with_deadline(socket, protocol::as_bytes(text), timeout_ms);
}

// Used for the log line after a send; a peer whose endpoint can no longer be read logs as unknown
// instead of throwing.
std::string peer_text(const net::TcpSocket& socket) {
    try {
        return protocol::format_endpoint(socket.peer_endpoint());
    } catch (const std::exception&) {
        return "unknown";
    }
}

bool download_lifetime_over(const RelayCounters& counters, const ServerOptions& options,
                            std::chrono::steady_clock::time_point now) {
    const std::uint32_t ttl_seconds = options.control_bundle_download_ttl_seconds;
    // A TTL of zero means the link never expires. Otherwise, with a TTL of 3600, a request 3600 s
    // or more after counters.started_at is refused and one at 3599 s passes.
    if (ttl_seconds == 0) {
        return false;
    }
    return now - counters.started_at >= std::chrono::seconds(ttl_seconds);
}

}  // namespace

std::uint32_t zip_crc32(protocol::ByteView data) {
    // Reflected CRC-32 with polynomial 0xEDB88320, computed bit by bit without a table. The
    // register starts at all ones and the result is inverted, so empty data gives 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

protocol::Bytes write_stored_zip(std::vector<ZipEntry> entries) {
    // Wipes every entry's data on each way out of this function, including the throws below; it
    // refers to the by-value parameter.
    struct EntryWiper {
        std::vector<ZipEntry>& entries;
        ~EntryWiper() {
            for (ZipEntry& entry : entries) {
                protocol::secure_wipe(entry.data);
            }
        }
    } wiper{entries};
    // More than 65535 entries would not fit the end record's 16-bit counts; an empty archive is
    // refused as well.
    if (entries.empty() || entries.size() > zip_max_entries) {
        throw std::invalid_argument("Control bundle ZIP entry count is invalid.");
    }
    // A failure must not leave secret-bearing partial output behind.
    WipedBytes output;
    protocol::Bytes& out = output.bytes;
    for (ZipEntry& entry : entries) {
        // Checking out.size() before each entry keeps the local header offset within 32 bits, and
        // the name and data limits keep their fields from truncating.
        if (entry.name.empty() || entry.name.size() > zip_max_name_bytes ||
            entry.data.size() > zip_u32_max || out.size() > zip_u32_max) {
            throw std::length_error("Control bundle ZIP entry is too large.");
        }
        // The CRC and offset are kept on the entry because the central directory below repeats
        // them.
        entry.crc32 = zip_crc32(entry.data);
        entry.local_header_offset = static_cast<std::uint32_t>(out.size());
        // Local header: signature, version, UTF-8 flag, method, time and date, CRC, then
        // compressed and uncompressed sizes, which are equal because data is stored unchanged,
        // name length, no extra field, then the name and the raw data.
        append_u32(out, 0x04034b50);
        append_u16(out, zip_version_needed);
        append_u16(out, zip_utf8_names);
        append_u16(out, 0);  // stored
        append_u16(out, 0);  // time
        append_u16(out, 0);  // date
        append_u32(out, entry.crc32);
        append_u32(out, entry.data.size());
        append_u32(out, entry.data.size());
        append_u16(out, entry.name.size());
        append_u16(out, 0);  // extra field length
        append_text(out, entry.name);
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    // The last entry can push the total past 32 bits, and the directory offset below must fit its
    // field.
    if (out.size() > zip_u32_max) {
        throw std::length_error("Control bundle ZIP is too large.");
    }
    const std::uint64_t directory_offset = out.size();
    // Central directory: one record per entry, in the same order, pointing back at its local
    // header through the offset saved above.
    for (const ZipEntry& entry : entries) {
        append_u32(out, 0x02014b50);
        append_u16(out, zip_version_made_by);
        append_u16(out, zip_version_needed);
        append_u16(out, zip_utf8_names);
        append_u16(out, 0);  // stored
        append_u16(out, 0);  // time
        append_u16(out, 0);  // date
        append_u32(out, entry.crc32);
        append_u32(out, entry.data.size());
        append_u32(out, entry.data.size());
        append_u16(out, entry.name.size());
        append_u16(out, 0);  // extra field length
        append_u16(out, 0);  // comment length
        append_u16(out, 0);  // disk number start
        append_u16(out, 0);  // internal attributes
        append_u32(out, zip_external_attributes);
        append_u32(out, entry.local_header_offset);
        append_text(out, entry.name);
    }
    // Checked again because the end record stores both the directory size and its offset in 32
    // bits.
    if (out.size() > zip_u32_max) {
        throw std::length_error("Control bundle ZIP is too large.");
    }
    const std::uint64_t directory_size = out.size() - directory_offset;
    // End record: disk numbers 0, entry count on this disk and in total, directory size and
    // offset, empty comment. For one entry named a with 3 bytes: local part 30+1+3 = 34, directory
    // 46+1 = 47 at offset 34, total 34+47+22 = 103 bytes.
    append_u32(out, 0x06054b50);
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, entries.size());
    append_u16(out, entries.size());
    append_u32(out, directory_size);
    append_u32(out, directory_offset);
    append_u16(out, 0);
    return std::move(out);
}

protocol::Bytes build_control_bundle(const ServerOptions& options) {
    // The server address is written into both the config and the readme, so it must be set.
    if (!options.control_bundle_endpoint) {
        throw std::invalid_argument("Control bundle endpoint is missing.");
    }
    const std::string endpoint = protocol::format_endpoint(*options.control_bundle_endpoint);
    const std::string_view mode = transport_mode_text(options.transport_encryption);

    // The file names in the config match the entry names below, so after extraction the token and
    // secret sit next to it under those names.
    std::string config = "server=" + endpoint;
    config += "\ntoken_file=server.token\ntransport_encryption=";
    config += mode;
    config +=
        "\ntransport_secret_file=transport.secret\nreconnect_attempts=3\nreconnect_delay_ms="
        "1000\n";

    std::string readme =
        "Brenmarlow Control connection bundle\n\n1. Extract every file from this ZIP into one "
        "local directory.\n2. Open BrenmarlowControl > Connection settings.\n3. Set Server to ";
    readme += endpoint;
    readme +=
        ". You can also view the server= line in client.public.conf.\n4. For Token file, browse "
        "to server.token.\n5. Set Encryption to ";
    readme += mode;
    readme +=
        ".\n6. For Secret file, browse to transport.secret, then click Save.\n\nclient.public.conf "
        "is reference information only; do not use Browse Config to import it.\n\nServer: ";
    readme += endpoint;
    readme +=
        "\n\nSECURITY: This ZIP contains connection secrets. Do not publish or forward it.\nThe "
        "random download link remains reusable until it is manually rotated or the server is "
        "reinstalled or upgraded.\n";

    // Entries come in a fixed order; the token and the secret each get a trailing newline.
    std::vector<ZipEntry> entries(4);
    entries[0].name = "client.public.conf";
    entries[0].data = text_bytes(config);
    entries[1].name = "server.token";
    entries[1].data = text_bytes(options.token);
    entries[1].data.push_back('\n');
    entries[2].name = "transport.secret";
    entries[2].data = text_bytes(options.transport_secret);
    entries[2].data.push_back('\n');
    entries[3].name = "README.txt";
    entries[3].data = text_bytes(readme);
    // Passed by move, so write_stored_zip's wiper clears these buffers when it returns or throws.
    return write_stored_zip(std::move(entries));
}

std::string lowercase_header_name(std::string_view text) {
    // ASCII-only lowering: bytes outside A-Z are kept as they are, so the result does not depend
    // on the locale.
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

HttpRequestHead parse_http_request(std::string_view head) {
    // The head must end in the blank line, which also guarantees that the request line and every
    // header line below find their CRLF.
    if (head.size() < header_terminator.size() || !head.ends_with(header_terminator)) {
        throw std::invalid_argument("Malformed HTTP request headers.");
    }
    // Control characters other than tab, CR and LF, and also DEL, are refused anywhere in the
    // head; bytes above 127 pass.
    for (char ch : head) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127) {
            throw std::invalid_argument("Malformed HTTP request characters.");
        }
    }
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_blank = line.find(' ');
    // The request line needs exactly two spaces. For 'GET /x HTTP/1.1' the blanks sit at 3 and 6,
    // giving method 'GET', target '/x' and version 'HTTP/1.1'. A method outside 3 to 16
    // characters, two adjacent spaces (an empty target) or a third space is refused.
    const std::size_t second_blank =
        first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
    if (first_blank == std::string_view::npos || second_blank == std::string_view::npos ||
        line.find(' ', second_blank + 1) != std::string_view::npos || first_blank < 3 ||
        first_blank > 16 || second_blank == first_blank + 1) {
        throw std::invalid_argument("Malformed HTTP request line.");
    }
    HttpRequestHead request;
    request.method = std::string(line.substr(0, first_blank));
    request.target = std::string(line.substr(first_blank + 1, second_blank - first_blank - 1));
    for (char c : request.method) {
        if (c < 'A' || c > 'Z') {
            throw std::invalid_argument("Malformed HTTP request method.");
        }
    }
    const std::string_view version = line.substr(second_blank + 1);
    // The target is non-empty here because adjacent spaces were refused, so front() is valid.
    if (request.target.front() != '/' || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
        throw std::invalid_argument("Unsupported HTTP request line.");
    }

    bool seen_content_length = false;
    // Header lines start after the request line's CRLF, and each is parsed up to its own CRLF
    // until the empty line that the terminator check guaranteed.
    std::size_t position = line_end + 2;
    for (;;) {
        const std::size_t end = head.find("\r\n", position);
        if (end == std::string_view::npos) {
            throw std::invalid_argument("Malformed HTTP request headers.");
        }
        if (end == position) {
            break;  // the blank line
        }
        parse_header_line(head.substr(position, end - position), seen_content_length);
        position = end + 2;
    }
    return request;
}

std::string write_http_response(std::string_view status, std::uint64_t content_length,
                                std::string_view extra_headers) {
    // extra_headers must be whole lines, each ending in CRLF; the CRLF appended last closes the
    // head. Every reply forbids caching and announces that the connection closes.
    std::string response = "HTTP/1.1 ";
    response += status;
    response += "\r\nContent-Length: ";
    response += std::to_string(content_length);
    response +=
        "\r\nCache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    response += extra_headers;
    response += "\r\n";
    return response;
}

bool is_http_method_prefix(protocol::ByteView prefix) {
    // Needs exactly four bytes: three capitals, then a capital or a space, so 'GET ' and 'POST'
    // match while 'get ' or a shorter peek does not.
    if (prefix.size() != 4 || protocol::as_text(prefix) == relay_frame_magic) {
        return false;
    }
    const auto capital = [](std::uint8_t c) { return c >= 'A' && c <= 'Z'; };
    return capital(prefix[0]) && capital(prefix[1]) && capital(prefix[2]) &&
           (capital(prefix[3]) || prefix[3] == ' ');
}

std::optional<std::string> read_control_bundle_download_token(const std::string& path) {
    // One open without following links, then checks on that descriptor: nothing can swap the
    // file between a check and the read. O_NONBLOCK keeps a planted FIFO from stalling us.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file or path component means no token on disk and gives nullopt. ELOOP is what
        // O_NOFOLLOW reports for a final symlink; any other open error throws.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            throw std::invalid_argument(
                "control_bundle_download_token_file must be a regular non-symlink file.");
        }
        throw std::runtime_error("Cannot inspect control_bundle_download_token_file.");
    }
    // Closes the descriptor on every exit from here, throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::runtime_error("Cannot inspect control_bundle_download_token_file.");
    }
    // Refuses directories, FIFOs and devices that open accepted.
    if (!S_ISREG(status.st_mode)) {
        throw std::invalid_argument(
            "control_bundle_download_token_file must be a regular non-symlink file.");
    }
    WipedText content;
    char buffer[512];
    for (;;) {
        // Reads to end of file and retries on EINTR; the stack buffer held token bytes, so it is
        // wiped on the error path and after the loop.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            protocol::secure_wipe(buffer, sizeof buffer);
            throw std::runtime_error("Cannot read control_bundle_download_token_file.");
        }
        content.text.append(buffer, static_cast<std::size_t>(count));
    }
    protocol::secure_wipe(buffer, sizeof buffer);
    // Surrounding whitespace, such as a trailing newline, is not part of the token; a file holding
    // only whitespace is an error.
    const std::string_view token = trim_space(content.text);
    if (token.empty()) {
        throw std::invalid_argument("control_bundle_download_token_file cannot be empty.");
    }
    return std::string(token);
}

bool authorize_control_bundle_request(LanFrontEnds& front_ends, const RelayCounters& counters,
                                      const ServerOptions& options, std::string_view target,
                                      std::chrono::steady_clock::time_point now) {
    // The lock is held for the whole check, including the file read, so prepare_control_bundle
    // cannot replace the path and ZIP midway.
    std::lock_guard lock(front_ends.bundle_mutex);
    if (front_ends.control_bundle_path.empty() || front_ends.control_bundle_zip.empty()) {
        return false;
    }
    // The target must equal the whole path, meaning prefix, token and .zip, and is compared
    // without early exit so that timing does not show how much of it matched.
    if (!constant_time_text_equal(target, front_ends.control_bundle_path)) {
        return false;
    }
    if (download_lifetime_over(counters, options, now)) {
        return false;
    }
    WipedText token;
    // The token file is reread on every request and must still equal the configured token, so a
    // missing, unreadable or changed file turns the link off while the relay keeps running.
    try {
        std::optional<std::string> read =
            read_control_bundle_download_token(options.control_bundle_download_token_file);
        if (!read) {
            return false;
        }
        token.text = std::move(*read);
        protocol::secure_wipe(*read);
    } catch (const std::exception&) {
        return false;
    }
    return constant_time_text_equal(token.text, options.control_bundle_download_token);
}

void prepare_control_bundle(LanFrontEnds& front_ends, const ServerOptions& options) {
    const std::string& token = options.control_bundle_download_token;
    // An empty token leaves the path empty, which makes serve_control_bundle_download decline
    // every connection.
    if (token.empty()) {
        return;
    }
    std::string path = std::string(control_bundle_path_prefix) + token + ".zip";
    // Built before taking the lock, so building the ZIP never blocks authorization or a download.
    protocol::Bytes zip = build_control_bundle(options);
    std::lock_guard lock(front_ends.bundle_mutex);
    front_ends.control_bundle_path = std::move(path);
    front_ends.control_bundle_zip = std::move(zip);
}

bool serve_control_bundle_download(LanFrontEnds& front_ends, const RelayCounters& counters,
                                   const ServerOptions& options, RelayLog& log,
                                   ClientSession& session) {
    {
        std::lock_guard lock(front_ends.bundle_mutex);
        // No prepared bundle: the connection is declined, and false is returned before any byte is
        // peeked.
        if (front_ends.control_bundle_path.empty()) {
            return false;
        }
    }
    net::TcpSocket& socket = session.socket;
    // The first bytes are peeked within the first-frame timeout; a prefix that is not an HTTP
    // method returns false.
    const protocol::Bytes prefix =
        peek_socket_bytes(socket, static_cast<std::int64_t>(options.first_frame_timeout_ms));
    if (!is_http_method_prefix(prefix)) {
        return false;
    }

    std::optional<HttpRequestHead> request;
    // From here on this function answers the request itself: an unreadable or malformed head gets
    // 400, a method other than GET gets 405, and a failed authorization gets 404.
    try {
        const protocol::Bytes head =
            read_until_delimiter(socket, header_terminator, head_read_timeout_ms);
        request = parse_http_request(protocol::as_text(head));
    } catch (const std::exception&) {
        send_bytes_with_timeout(socket,
                                protocol::as_bytes(write_http_response("400 Bad Request", 0, "")),
                                error_send_timeout_ms);
        return true;
    }
    if (request->method != "GET") {
        send_text_with_deadline(socket,
                                write_http_response("405 Method Not Allowed", 0, "Allow: GET\r\n"),
                                error_send_timeout_ms);
        return true;
    }
    // A wrong path, an expired lifetime and a bad token file all get the same 404, the same reply
    // as for a bundle that does not exist.
    if (!authorize_control_bundle_request(front_ends, counters, options, request->target,
                                          std::chrono::steady_clock::now())) {
        send_text_with_deadline(socket, write_http_response("404 Not Found", 0, ""),
                                error_send_timeout_ms);
        return true;
    }

    // The bytes never change after construction; a private copy lets a slow downloader hold
    // no lock while it is served.
    WipedBytes body;
    {
        std::lock_guard lock(front_ends.bundle_mutex);
        body.bytes = front_ends.control_bundle_zip;
    }
    const std::string head =
        write_http_response("200 OK", body.bytes.size(),
                            "Content-Type: application/zip\r\nContent-Disposition: attachment; "
                            "filename=\"Brenmarlow-Control-Connection.zip\"\r\n");
    // The head and the body each get their own full send deadline.
    send_text_with_deadline(socket, head, bundle_send_timeout_ms);
    send_with_deadline(socket, body.bytes, bundle_send_timeout_ms);
    // Logged only after both sends have returned.
    log.log_info("control bundle download completed peer=" + peer_text(socket));
    return true;
}

}  // namespace brenmarlow::server
