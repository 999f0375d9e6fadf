#pragma once
// IHttpTransport over libcurl: bound at construction to one origin, HTTP/1.1 POST with the
// envelope headers, TLS 1.2 or newer with the peer and host name always verified, no redirects
// followed, no content decoding, hard size limits and time-outs. Proxies follow libcurl's
// environment variables (https_proxy, no_proxy, ...).
//
// One connection is kept between requests, and used again only while it has been idle for less
// than 2 s and nothing has arrived on it, since services end idle connections. A request is
// never sent twice: a kept connection that ends under it fails it.
//
// Threading: post() may be called from any thread; calls are serialised by an internal mutex
// around the one easy handle and its kept connection. cancel() may be called from any thread at
// any time, also while a post runs on another; it does not take that mutex. Destruction must not
// overlap a running post.

#include <chrono>
#include <memory>
#include <string>

#include "account/http/http_transport.h"

namespace brenmarlow::account {

struct HttpTransportTimeouts {
    // Name resolution, TCP connect and TLS handshake together.
    std::chrono::milliseconds connect{10000};
    // Longest time without a request byte leaving while the request is not sent.
    std::chrono::milliseconds send_stall{5000};
    // Longest time without an answer byte arriving once the request is sent.
    std::chrono::milliseconds receive_stall{15000};
    // The whole request, so a trickling service cannot hold the caller for longer.
    std::chrono::milliseconds total{30000};
};

struct CurlHttpTransportOptions {
    // PEM file of the certificates to trust instead of the system store; empty: the system store.
    std::string ca_file;
    HttpTransportTimeouts timeouts;
};

class CurlHttpTransport final : public IHttpTransport {
  public:
    // Throws std::invalid_argument for an origin that does not parse or that uses plain http
    // for a host other than loopback, std::runtime_error when libcurl cannot be set up.
    explicit CurlHttpTransport(std::string origin, CurlHttpTransportOptions options = {});
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

    HttpResponse post(std::string_view path, std::string_view content_type,
                      std::string_view body) override;
    void cancel() noexcept override;
    std::string origin() const override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::account
