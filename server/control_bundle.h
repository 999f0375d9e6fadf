#pragma once
// The control bundle: a stored (uncompressed) ZIP of the four connection settings an operator
// copies into the control console, built once per relay and served over HTTP on the relay port
// to whoever knows its random path. Apart from authorize_control_bundle_request, which reads
// the relay's bundle state (`LanFrontEnds`, server/lan/front_ends.h) under its bundle mutex,
// these are pure functions safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "server/server_options.h"

namespace brenmarlow::server {

struct LanFrontEnds;
struct RelayCounters;

inline constexpr std::string_view control_bundle_path_prefix = "/brenmarlow/control/";

// One file of the archive; the writer fills in crc32 and local_header_offset.
struct ZipEntry {
    std::string name;
    protocol::Bytes data;
    std::uint32_t crc32 = 0;
    std::uint32_t local_header_offset = 0;
};

// The ZIP CRC-32 (reflected polynomial 0xEDB88320).
std::uint32_t zip_crc32(protocol::ByteView data);

// Local headers with names and data, then the central directory, then its end record; no
// extra fields, no data descriptors, no ZIP64. The entries' data is wiped before return.
// std::invalid_argument for 0 or more than 65535 entries; std::length_error when a name is
// empty or longer than 65535 bytes or anything outgrows 32-bit sizes and offsets.
protocol::Bytes write_stored_zip(std::vector<ZipEntry> entries);

// client.public.conf, server.token, transport.secret and README.txt, in that order.
// std::invalid_argument "Control bundle endpoint is missing." without control_bundle_endpoint.
protocol::Bytes build_control_bundle(const ServerOptions& options);

struct HttpRequestHead {
    std::string method;
    std::string target;
};

// Strict reader of one request head ending in CRLF CRLF: request line, token-character header
// names, no body, no transfer coding, no ranges. std::invalid_argument on every defect.
HttpRequestHead parse_http_request(std::string_view head);

std::string lowercase_header_name(std::string_view text);

// The status line, the fixed no-cache headers, `extra_headers` (whole CRLF-ended lines) and
// the blank line.
std::string write_http_response(std::string_view status, std::uint64_t content_length,
                                std::string_view extra_headers);

// Whether four leading bytes can start an HTTP request: three capitals, then a capital or a
// blank. The relay frame magic "BMP1" is never one.
bool is_http_method_prefix(protocol::ByteView prefix);

// The trimmed download token of a regular, non-symlink file; nothing when the file is missing.
// The file is opened once without following links and checked on the open descriptor.
std::optional<std::string> read_control_bundle_download_token(const std::string& path);

// True only for the exact bundle path, while the token file still holds the relay's download
// token and the download lifetime (control_bundle_download_ttl_seconds after the relay was
// constructed, counters.started_at, when set) has not run out at `now`.
bool authorize_control_bundle_request(LanFrontEnds& front_ends, const RelayCounters& counters,
                                      const ServerOptions& options, std::string_view target,
                                      std::chrono::steady_clock::time_point now);

}  // namespace brenmarlow::server
