#pragma once
// The one HTTP operation the account clients need (POST an envelope body to a path of a fixed
// origin) and the origin rules shared by the transport and the release configuration. The
// transport knows nothing of the envelope's contents; it enforces the media type and the sizes.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::account {

inline constexpr std::size_t http_request_body_limit_bytes = 24576;
inline constexpr std::size_t http_response_body_limit_bytes = 65536;
inline constexpr std::size_t http_header_value_limit_bytes = 8192;
inline constexpr std::size_t account_api_origin_limit_bytes = 512;
inline constexpr std::string_view account_api_user_agent = "Brenmarlow/1 Account API";

struct HttpResponse {
    std::int32_t status = 0;   // 100..599
    std::string content_type;  // empty when the answer has no Content-Type
    std::string body;          // at most 65536 bytes
};

// Implementations say in their own header which threads may call them.
class IHttpTransport {
  public:
    virtual ~IHttpTransport() = default;
    // One request; returns for any HTTP answer with a status of 100..599 (3xx and errors
    // included) and throws for everything else.
    virtual HttpResponse post(std::string_view path, std::string_view content_type,
                              std::string_view body) = 0;
    // Ends a running post promptly and refuses every later one; safe from any thread.
    virtual void cancel() noexcept = 0;
    // Where requests go, for log lines: scheme, host and port only; empty when not known.
    virtual std::string origin() const { return {}; }
};

struct ParsedOrigin {
    std::string host;  // lower case; an IPv6 literal without its brackets
    std::uint16_t port = 0;
    bool secure = false;  // https

    bool operator==(const ParsedOrigin&) const = default;
};

// Splits "scheme://host[:port][/]" and checks it. std::invalid_argument with the origin texts.
ParsedOrigin parse_account_api_origin(std::string_view origin);

// "127.0.0.1", "localhost", "::1" or "[::1]".
bool is_loopback_host(std::string_view host) noexcept;

// True when the origin parses, is written in its canonical form (optionally with one trailing
// "/"), and names a loopback host only when allow_loopback is set. Plain http is allowed only
// for a loopback host, so never without allow_loopback. Never throws.
bool is_allowed_origin(std::string_view origin, bool allow_loopback) noexcept;

}  // namespace brenmarlow::account
