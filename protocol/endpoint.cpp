/*
 * Parses and prints "host:port" relay addresses, and classifies hosts as loopback or unspecified.
 * parse_endpoint splits at the last colon, so a bracketed IPv6 host such as "[::1]:38580" keeps
 * its inner colons in the host.
 */
#include "protocol/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>
#include <string>

namespace brenmarlow::protocol {

Endpoint parse_endpoint(std::string_view text) {
    if (text.empty()) {
        throw std::invalid_argument("Endpoint cannot be empty.");
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return Endpoint{std::string(text), default_relay_port};
    }
    // ":80" and "relay:" are refused here rather than yielding an empty host or an empty port.
    if (colon == 0 || colon + 1 == text.size()) {
        throw std::invalid_argument("Endpoint must use host:port.");
    }
    const std::string_view port_text = text.substr(colon + 1);
    // The refused value and the range follow the fixed sentence.
    const auto invalid_port = [port_text] {
        return std::invalid_argument("Invalid endpoint port. \"" + std::string(port_text) +
                                     "\" is not a number from 1 to 65535.");
    };
    std::uint64_t port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') {
            throw invalid_port();
        }
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        // Stops once the value passes 32 bits, so a long run of digits cannot overflow the
        // accumulator before the range check.
        if (port > 0xFFFFFFFFULL) {
            throw invalid_port();
        }
    }
    if (port < 1 || port > 65535) {
        throw invalid_port();
    }
    return Endpoint{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

std::string format_endpoint(const Endpoint& endpoint) {
    std::string text;
    // The six extra bytes cover the colon and up to five port digits.
    text.reserve(endpoint.host.size() + 6);
    text += endpoint.host;
    text += ':';
    text += std::to_string(endpoint.port);
    return text;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") {
        return true;
    }
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string literal(bracketed ? host.substr(1, host.size() - 2) : host);
    in_addr ipv4{};
    if (!bracketed && inet_pton(AF_INET, literal.c_str(), &ipv4) == 1) {
        return (ntohl(ipv4.s_addr) >> 24) == 127;
    }
    in6_addr ipv6{};
    return inet_pton(AF_INET6, literal.c_str(), &ipv6) == 1 && IN6_IS_ADDR_LOOPBACK(&ipv6);
}

bool is_unspecified_host(std::string_view host) {
    return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

}  // namespace brenmarlow::protocol
