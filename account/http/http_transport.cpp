#include "account/http/http_transport.h"

#include <stdexcept>

#include "protocol/json/strict_json.h"

namespace brenmarlow::account {
namespace {

[[noreturn]] void unparsable() {
    throw std::invalid_argument("Account API origin could not be parsed.");
}

bool is_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

// Takes at most five decimal digits, so the value fits before the range check; 0 and anything over
// 65535 are refused. "8443" gives 8443, "080" gives 80.
std::uint16_t parse_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) {
        unparsable();
    }
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            unparsable();
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) {
        unparsable();
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace

ParsedOrigin parse_account_api_origin(std::string_view origin) {
    if (origin.empty() || origin.size() > account_api_origin_limit_bytes) {
        throw std::invalid_argument("Account API origin is invalid.");
    }
    if (!strict_json::is_strict_utf8(origin)) {
        throw std::invalid_argument("HTTP text is not valid UTF-8.");
    }
    // The scheme runs up to the first "://" and must be non-empty.
    const std::size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        unparsable();
    }
    const std::string_view scheme_text = origin.substr(0, scheme_end);
    for (char c : scheme_text) {
        if (!is_scheme_character(c)) {
            unparsable();
        }
    }
    const std::string_view rest = origin.substr(scheme_end + 3);
    // The authority ends at the first '/', '?' or '#'; the tail keeps that character and
    // everything after it.
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    // Any '@' counts as credentials; host parsing is skipped and the later check rejects the
    // origin.
    bool has_credentials = authority.find('@') != std::string_view::npos;
    if (!has_credentials) {
        // For a bracketed IPv6 literal the host is the text inside the brackets, limited to hex
        // digits, ':' and '.', and only ":port" may follow the ']'.
        if (!authority.empty() && authority.front() == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) {
                unparsable();
            }
            host = authority.substr(1, close - 1);
            for (char c : host) {
                const bool hex =
                    (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                if (!hex && c != ':' && c != '.') {
                    unparsable();
                }
            }
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') {
                    unparsable();
                }
                has_port = true;
                port_text = after.substr(1);
            }
        } else {
            // Otherwise the first ':' ends the host, so "example.com:8080" gives host
            // "example.com" and port text "8080"; a second colon lands in the port text and fails
            // parse_port.
            const std::size_t colon = authority.find(':');
            host = authority.substr(0, colon);
            if (colon != std::string_view::npos) {
                has_port = true;
                port_text = authority.substr(colon + 1);
            }
            // Control characters, space, DEL, brackets and backslash are refused in a host name.
            for (char c : host) {
                if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '[' || c == ']' ||
                    c == '\\' || c == ':') {
                    unparsable();
                }
            }
        }
    }
    std::uint16_t port = 0;
    if (has_port) {
        port = parse_port(port_text);
    }
    const std::size_t extra = tail.find_first_of("?#");
    const std::string_view path = tail.substr(0, extra);
    if (has_credentials || host.empty() || extra != std::string_view::npos ||
        !(path.empty() || path == "/")) {
        throw std::invalid_argument(
            "Account API origin must not contain credentials, path, query, or fragment.");
    }
    // The scheme is matched case-insensitively here, but is_allowed_origin later requires the
    // lower-case spelling.
    const std::string scheme = lower_ascii(scheme_text);
    if (scheme != "http" && scheme != "https") {
        throw std::invalid_argument("Account API origin must use HTTP or HTTPS.");
    }
    ParsedOrigin parsed;
    parsed.host = lower_ascii(host);
    parsed.secure = scheme == "https";
    // Without an explicit port, 443 is used for HTTPS and 80 for HTTP.
    parsed.port = has_port ? port : (parsed.secure ? 443 : 80);
    return parsed;
}

// Exact text comparison against four spellings; no name resolution takes place.
bool is_loopback_host(std::string_view host) noexcept {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

bool is_allowed_origin(std::string_view origin, bool allow_loopback) noexcept {
    try {
        const ParsedOrigin parsed = parse_account_api_origin(origin);
        const bool loopback = is_loopback_host(parsed.host);
        if (loopback && !allow_loopback) {
            return false;
        }
        // Plain HTTP would expose the envelope's metadata and the answer's status to the
        // network; it is only for a test service on this machine.
        if (!parsed.secure && !loopback) {
            return false;
        }
        std::string canonical = parsed.secure ? "https://" : "http://";
        if (parsed.host.find(':') != std::string::npos) {
            canonical += "[" + parsed.host + "]";
        } else {
            canonical += parsed.host;
        }
        if (parsed.port != (parsed.secure ? 443 : 80)) {
            canonical += ":" + std::to_string(parsed.port);
        }
        return origin == canonical || origin == canonical + "/";
    } catch (...) {
        return false;
    }
}

}  // namespace brenmarlow::account
