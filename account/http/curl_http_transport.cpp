#include "account/http/curl_http_transport.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/http/envelope.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::account {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of one wait for socket activity, so time-outs are checked often enough.
constexpr std::chrono::milliseconds poll_slice{20};

// A kept connection idle this long is not used again: services commonly end idle connections
// after 5 s, and a request sent while that close is on its way is lost with the connection.
constexpr std::chrono::milliseconds idle_reuse_limit{2000};

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initialise_libcurl() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error("Could not initialize libcurl.");
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

std::string_view trim_header(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

enum class Failure {
    none,
    cancelled,
    timed_out,
    too_large,
    compressed,
    invalid_status,
    header_invalid,
    header_not_unicode,
    not_sent_again,
};

// What one request learns while libcurl runs it; written only on the posting thread.
struct Exchange {
    CURL* easy = nullptr;
    std::string body;
    std::string content_type;
    bool has_content_type = false;
    bool compressed = false;
    bool final_headers_done = false;
    bool connected = false;
    Failure failure = Failure::none;
    Clock::time_point connected_at;
    Clock::time_point last_receive;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    exchange.last_receive = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer's headers do not belong to the final one.
        exchange.content_type.clear();
        exchange.has_content_type = false;
        exchange.compressed = false;
        exchange.final_headers_done = false;
        return line.size();
    }
    if (trim_header(line).empty()) {
        long status = 0;
        curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 100 || status > 599) {
            exchange.failure = Failure::invalid_status;
            return 0;
        }
        if (status >= 200) {
            exchange.final_headers_done = true;
            if (exchange.compressed) {
                exchange.failure = Failure::compressed;
                return 0;
            }
        }
        return line.size();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return line.size();
    }
    const std::string_view name = line.substr(0, colon);
    const bool is_type = iequals(name, "Content-Type");
    const bool is_encoding = iequals(name, "Content-Encoding");
    if (!is_type && !is_encoding) {
        return line.size();
    }
    const std::string_view value = trim_header(line.substr(colon + 1));
    if (value.size() > http_header_value_limit_bytes) {
        exchange.failure = Failure::header_invalid;
        return 0;
    }
    if (!strict_json::is_strict_utf8(value)) {
        exchange.failure = Failure::header_not_unicode;
        return 0;
    }
    if (is_encoding) {
        exchange.compressed = exchange.compressed || !value.empty();
    } else if (!exchange.has_content_type) {
        exchange.content_type = std::string(value);
        exchange.has_content_type = true;
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    exchange.last_receive = Clock::now();
    if (exchange.body.size() + length > http_response_body_limit_bytes) {
        exchange.failure = Failure::too_large;
        return 0;
    }
    exchange.body.append(data, length);
    return length;
}

int on_connected(void* user, char*, char*, int, int) {
    auto& exchange = *static_cast<Exchange*>(user);
    // libcurl sends a request again on a new connection when a kept one ends before any answer
    // byte; the service may have read it by then, and it refuses a request id it has seen.
    if (exchange.connected) {
        exchange.failure = Failure::not_sent_again;
        return CURL_PREREQFUNC_ABORT;
    }
    exchange.connected = true;
    exchange.connected_at = Clock::now();
    return CURL_PREREQFUNC_OK;
}

bool is_valid_request(std::string_view path, std::string_view content_type, std::string_view body) {
    if (path.empty() || path.front() != '/' || path.find_first_of("?#") != std::string_view::npos) {
        return false;
    }
    // The path goes into the request line as it stands: no byte may end or split that line.
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return content_type == envelope_media_type && !body.empty() &&
           body.size() <= http_request_body_limit_bytes;
}

// Bytes the kernel has received on the request's socket so far, TLS records included, or
// nothing while no socket is open. Counted below the TLS layer so that a trickle of bytes that
// completes no header line still shows as progress.
std::optional<std::uint64_t> socket_bytes_received(curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) {
        return std::nullopt;
    }
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return std::nullopt;
    }
    return info.tcpi_bytes_received;
}

// True while nothing has arrived on an idle connection. An HTTP service sends nothing unasked,
// so a readable one is ending: a TLS close_notify, an answer to no request, the end of the
// stream or a reset. libcurl may still take it as alive and send into it.
bool is_quiet(curl_socket_t socket) {
    pollfd entry{socket, POLLIN | POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// The sockets libcurl holds open, in the order it opened them: between requests the connection
// it keeps, during one the socket that carries it last.
using OpenSockets = std::vector<curl_socket_t>;

int on_socket_opened(void* user, curl_socket_t socket, curlsocktype) {
    static_cast<OpenSockets*>(user)->push_back(socket);
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* user, curl_socket_t socket) {
    std::erase(*static_cast<OpenSockets*>(user), socket);
    return ::close(socket);
}

template <typename Option, typename Value>
void set_option(CURL* easy, Option option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw std::runtime_error("Could not configure libcurl.");
    }
}

}  // namespace

struct CurlHttpTransport::Impl {
    std::string origin;
    ParsedOrigin parsed;
    std::string base_url;
    CurlHttpTransportOptions options;
    // Written by libcurl's socket callbacks under mutex, up to the multi handle's cleanup, which
    // closes the kept connection: declared before it so it outlives it.
    OpenSockets sockets;
    std::unique_ptr<CURLM, MultiFree> multi;
    std::unique_ptr<curl_slist, SlistFree> headers;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards easy, sockets, idle_since and every post
    Clock::time_point idle_since;
    std::unique_ptr<CURL, EasyFree> easy;

    void configure();
    HttpResponse run(std::string_view path, std::string_view body);
};

void CurlHttpTransport::Impl::configure() {
    CURL* handle = easy.get();
    const char* protocols = parsed.secure ? "https" : "http";
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_PROTOCOLS_STR, protocols);
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set_option(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set_option(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set_option(handle, CURLOPT_USERAGENT, account_api_user_agent.data());
    set_option(handle, CURLOPT_POST, 1L);
    set_option(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    set_option(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.ca_file.empty()) {
        // The configured CA replaces the system store rather than joining it.
        set_option(handle, CURLOPT_CAINFO, options.ca_file.c_str());
        set_option(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS,
               static_cast<long>(options.timeouts.connect.count()));
    set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeouts.total.count()));
    curl_slist* list = nullptr;
    for (const char* header : {"Content-Type: application/vnd.brenmarlow.encrypted+json",
                               "Accept: application/vnd.brenmarlow.encrypted+json",
                               "Cache-Control: no-store", "Expect:"}) {
        curl_slist* grown = curl_slist_append(list, header);
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw std::runtime_error("Could not configure libcurl.");
        }
        list = grown;
    }
    headers.reset(list);
    set_option(handle, CURLOPT_HTTPHEADER, headers.get());
    set_option(handle, CURLOPT_HEADERFUNCTION, &on_header);
    set_option(handle, CURLOPT_WRITEFUNCTION, &on_body);
    set_option(handle, CURLOPT_PREREQFUNCTION, &on_connected);
    set_option(handle, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
    set_option(handle, CURLOPT_SOCKOPTDATA, &sockets);
    set_option(handle, CURLOPT_CLOSESOCKETFUNCTION, &on_socket_closing);
    set_option(handle, CURLOPT_CLOSESOCKETDATA, &sockets);
}

HttpResponse CurlHttpTransport::Impl::run(std::string_view path, std::string_view body) {
    CURL* handle = easy.get();
    Exchange exchange;
    exchange.easy = handle;
    const std::string url = base_url + std::string(path);
    set_option(handle, CURLOPT_URL, url.c_str());
    set_option(handle, CURLOPT_POSTFIELDS, body.data());
    set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set_option(handle, CURLOPT_HEADERDATA, &exchange);
    set_option(handle, CURLOPT_WRITEDATA, &exchange);
    set_option(handle, CURLOPT_PREREQDATA, &exchange);
    // A kept connection is used only while it is young and quiet; the request goes on a new one
    // otherwise, and the old one is closed once the new one is kept (one connection at most).
    const bool reuse = !sockets.empty() && Clock::now() - idle_since < idle_reuse_limit &&
                       std::ranges::all_of(sockets, is_quiet);
    set_option(handle, CURLOPT_FRESH_CONNECT, reuse ? 0L : 1L);

    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
        throw std::runtime_error("Could not create the account API request.");
    }
    struct Detach {
        CURLM* multi;
        CURL* easy;
        Clock::time_point& idle_since;
        ~Detach() {
            curl_multi_remove_handle(multi, easy);
            idle_since = Clock::now();
        }
    } detach{multi.get(), handle, idle_since};

    const HttpTransportTimeouts& limits = options.timeouts;
    const Clock::time_point started = Clock::now();
    curl_off_t sent_bytes = 0;
    Clock::time_point last_send = started;
    Clock::time_point sent_at{};
    bool sent = false;
    std::optional<std::uint64_t> received_bytes;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            throw std::runtime_error("Account API request failed.");
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                result = message->data.result;
                finished = true;
            }
        }
        if (finished) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (cancelled.load()) {
            exchange.failure = Failure::cancelled;
            break;
        }
        const curl_socket_t socket = sockets.empty() ? CURL_SOCKET_BAD : sockets.back();
        if (const auto received = socket_bytes_received(socket)) {
            if (received_bytes && *received > *received_bytes) {
                exchange.last_receive = now;
            }
            received_bytes = received;
        }
        if (exchange.connected && !sent) {
            curl_off_t uploaded = 0;
            curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
            if (uploaded > sent_bytes) {
                sent_bytes = uploaded;
                last_send = now;
            }
            if (static_cast<std::size_t>(sent_bytes) >= body.size()) {
                sent = true;
                sent_at = now;
            }
        }
        bool expired = now - started >= limits.total;
        if (!exchange.connected) {
            expired = expired || now - started >= limits.connect;
        } else if (!sent) {
            expired =
                expired || now - std::max(last_send, exchange.connected_at) >= limits.send_stall;
        } else {
            expired =
                expired || now - std::max(sent_at, exchange.last_receive) >= limits.receive_stall;
        }
        if (expired) {
            exchange.failure = Failure::timed_out;
            break;
        }
        int ready = 0;
        if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll_slice.count()),
                            &ready) != CURLM_OK) {
            throw std::runtime_error("Account API request failed.");
        }
    }

    switch (exchange.failure) {
        case Failure::none:
        case Failure::timed_out:
        case Failure::not_sent_again:
            break;
        case Failure::cancelled:
            throw std::runtime_error("Account API request was cancelled.");
        case Failure::too_large:
            throw std::runtime_error("Account API response is too large.");
        case Failure::compressed:
            throw std::runtime_error("Account API responses must not be compressed.");
        case Failure::invalid_status:
            throw std::runtime_error("Account API returned an invalid HTTP status.");
        case Failure::header_invalid:
            throw std::runtime_error("HTTP response header is invalid.");
        case Failure::header_not_unicode:
            throw std::runtime_error("HTTP header is not valid Unicode.");
    }
    if (exchange.failure == Failure::timed_out || result != CURLE_OK) {
        // The fixed sentence is what the user sees; the transport's own reason rides along as
        // the nested exception for the log.
        std::string reason = curl_easy_strerror(result);
        if (exchange.failure == Failure::timed_out) {
            reason = "the request timed out";
        } else if (exchange.failure == Failure::not_sent_again) {
            reason = "the connection ended before an answer; the request is not sent again";
        }
        try {
            throw std::runtime_error(reason);
        } catch (const std::runtime_error&) {
            std::throw_with_nested(std::runtime_error(
                exchange.final_headers_done ? "Could not read the account API response body."
                                            : "Account API request failed."));
        }
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 599) {
        throw std::runtime_error("Account API returned an invalid HTTP status.");
    }
    HttpResponse response;
    response.status = static_cast<std::int32_t>(status);
    response.content_type = std::move(exchange.content_type);
    response.body = std::move(exchange.body);
    return response;
}

// Rebuilt from the parsed parts, so it never carries more than scheme, host and port.
std::string CurlHttpTransport::origin() const { return impl_->base_url; }

CurlHttpTransport::CurlHttpTransport(std::string origin, CurlHttpTransportOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->parsed = parse_account_api_origin(origin);
    if (!impl_->parsed.secure && !is_loopback_host(impl_->parsed.host)) {
        throw std::invalid_argument(
            "Account API origin must use HTTPS unless it names a loopback host.");
    }
    impl_->origin = std::move(origin);
    impl_->options = std::move(options);
    const bool literal_v6 = impl_->parsed.host.find(':') != std::string::npos;
    impl_->base_url = std::string(impl_->parsed.secure ? "https://" : "http://") +
                      (literal_v6 ? "[" + impl_->parsed.host + "]" : impl_->parsed.host) + ":" +
                      std::to_string(impl_->parsed.port);
    initialise_libcurl();
    impl_->multi.reset(curl_multi_init());
    impl_->easy.reset(curl_easy_init());
    // One kept connection: a new one closes the one it replaces.
    if (!impl_->multi || !impl_->easy ||
        curl_multi_setopt(impl_->multi.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
        throw std::runtime_error("Could not initialize libcurl.");
    }
    impl_->configure();
}

CurlHttpTransport::~CurlHttpTransport() = default;

HttpResponse CurlHttpTransport::post(std::string_view path, std::string_view content_type,
                                     std::string_view body) {
    if (!is_valid_request(path, content_type, body)) {
        throw std::invalid_argument("Account API HTTP request is invalid.");
    }
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled.load()) {
        throw std::runtime_error("Account API request was cancelled.");
    }
    return impl_->run(path, body);
}

void CurlHttpTransport::cancel() noexcept {
    impl_->cancelled.store(true);
    curl_multi_wakeup(impl_->multi.get());
}

}  // namespace brenmarlow::account
