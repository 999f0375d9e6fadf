/*
 * Runs an HTTPS account service on loopback for tests: an acceptor thread hands each accepted
 * socket to its own worker thread, which reads HTTP/1.1 requests one after another on that
 * connection, opens each envelope under either envelope key, routes it to the handler registered
 * for its path and seals the handler's answer. Faults queued per path are popped one per opened
 * request in answer(), which changes status, headers or body; seal() bends the sealed members, and
 * serve() carries out delivery faults such as delay, trickle, early close and hold. One mutex in
 * Impl guards handlers, faults, the request log, live sockets and counters, and one condition
 * variable wakes the delay, hold and idle waits. The destructor sets stopping, shuts every socket,
 * signals the eventfd and joins every thread.
 */
#include "tests/support/account_service_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "local_account/service_envelope.h"
#include "local_account/tls_certificates.h"
#include "protocol/crypto/encoding.h"
#include "protocol/json/strict_json.h"
#include "tests/support/account_service_tls.h"

namespace brenmarlow::test_support {
namespace {

using protocol::Bytes;
namespace json = strict_json;

// Checked before each read, so a header block can grow to this limit plus one 16 KiB chunk before
// the connection is dropped unanswered.
constexpr std::size_t header_limit_bytes = 65536;
// A declared Content-Length above 1 MiB ends the connection before any body byte is read.
constexpr std::size_t body_limit_bytes = 1 << 20;
// Written verbatim as central_relay_instance_id by settings_text().
constexpr std::string_view relay_instance_id = "5d0c1f4e-8a2b-4c3d-9e7f-0a1b2c3d4e5f";

// Moves the generated key into a shared_ptr freed by PrivateKeyFree, so ServiceKeys and the
// EnvelopePrivateKey entries built in answer() can share it.
std::shared_ptr<EVP_PKEY> shared(local_account::PrivateKey key) {
    return {key.release(), local_account::PrivateKeyFree()};
}

// ASCII-only lowering for header names, so "Content-Length" and "content-length" land on the same
// map entry, the later line winning.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Only statuses the double produces by itself get a real phrase; any other, such as a fault status
// of 503, goes out as "503 Status".
std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// What the double sends back and how.
struct Reply {
    int status = 200;
    // The envelope media type unless a fault or plain_reply changes it; an empty optional means no
    // Content-Type line at all.
    std::optional<std::string> content_type{std::string(account::envelope_media_type)};
    std::vector<std::string> extra_headers;
    std::string body;
    std::optional<ServiceFault> delivery;  // delay, trickle, a close or hold
    // The release count when a hold was claimed: any release() after that lets it go, even one
    // that comes while the answer is still being made.
    std::uint64_t hold_generation = 0;
};

// Used for answers made before or without an opened envelope, so the body is not sealed.
Reply plain_reply(int status, std::string text) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    reply.body = std::move(text);
    return reply;
}

}  // namespace

// A function-local static, built once on first use and shared by every double in the process, so
// keys and settings from one double stay valid for another.
const ServiceKeys& service_keys() {
    static const ServiceKeys keys = [] {
        ServiceKeys made;
        made.current_envelope_private = shared(local_account::make_rsa_key(3072));
        made.next_envelope_private = shared(local_account::make_rsa_key(3072));
        made.current_envelope = {
            "glvebmxvea-bfgz-6907-90",
            local_account::public_key_pem(made.current_envelope_private.get())};
        made.next_envelope = {"zknmpxtgjo-pcpx-8497-34",
                              local_account::public_key_pem(made.next_envelope_private.get())};
        made.current_authorization_private = shared(local_account::make_p256_key());
        made.next_authorization_private = shared(local_account::make_p256_key());
        made.current_authorization = {
            "brenmarlow-auth-2026-07",
            local_account::p256_public_point(made.current_authorization_private.get())};
        made.next_authorization = {
            "brenmarlow-auth-2026-10",
            local_account::p256_public_point(made.next_authorization_private.get())};
        return made;
    }();
    return keys;
}

// Joined by string concatenation, so data_json must already be one serialized JSON value.
std::string ok_answer(const ServiceRequest& request, std::int64_t server_time,
                      std::string_view data_json) {
    return "{\"ok\":true,\"request_id\":\"" + request.request_id +
           "\",\"server_time\":" + std::to_string(server_time) +
           ",\"data\":" + std::string(data_json) + "}";
}

// Built through the serializer, so code and message are escaped.
std::string error_answer(const ServiceRequest& request, std::int64_t server_time,
                         std::string_view code, std::string_view message) {
    json::Members error{{"code", code}, {"message", message}};
    json::Members answer{{"ok", false},
                         {"request_id", request.request_id},
                         {"server_time", server_time},
                         {"error", std::move(error)}};
    return json::serialize(json::Value(std::move(answer)));
}

struct AccountServiceDouble::Impl {
    Clock clock;
    const ServiceKeys& keys = service_keys();
    TestTlsIdentities tls = make_test_tls_identities();
    int listener = -1;
    // An eventfd; a write to it makes the acceptor's poll return so accept_loop can end.
    int wake = -1;
    std::uint16_t port = 0;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    bool stopping = false;
    // Bumped by release(); a hold ends once this differs from the value captured before its
    // handler ran.
    std::uint64_t release_generation = 0;
    std::map<std::string, ServiceHandler> handlers;
    std::map<std::string, std::deque<ServiceFault>> faults;
    CertificateFault certificate = CertificateFault::none;
    std::function<void(std::string_view)> log;
    std::vector<ServiceRequest> requests;
    // Sockets currently served, so the destructor can shut them down and unblock their reads.
    std::vector<int> live_sockets;
    std::size_t connections = 0;
    std::chrono::milliseconds idle_close{0};
    std::size_t idle_closes = 0;
    // One thread per accepted connection, kept until the destructor joins them.
    std::vector<std::jthread> workers;
    std::jthread acceptor;

    void accept_loop();
    void serve(int socket, SSL_CTX* context);
    Reply answer(ServiceRequest& request);
    std::string seal(const local_account::OpenedRequest& opened, int transcript_status,
                     std::string_view inner, const std::optional<ServiceFault>& fault) const;
    // The sink is copied under the lock and called outside it, so a log callback may call back
    // into the double and set_log may replace it meanwhile.
    void write_log(std::string_view line) {
        std::function<void(std::string_view)> sink;
        {
            std::lock_guard lock(mutex);
            sink = log;
        }
        if (sink) {
            sink(line);
        }
    }
    // False when the double stops during the wait.
    bool wait_for(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, interval, [&] { return stopping; });
    }
};

AccountServiceDouble::AccountServiceDouble(Clock clock) : impl_(std::make_unique<Impl>()) {
    // A client that goes away mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Without a clock, the system clock's whole seconds since the epoch stamp every answer.
    impl_->clock = clock ? std::move(clock) : [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
    // The zeroed sin_port asks the kernel for any free port; getsockname then reads back the one
    // it chose.
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (impl_->listener < 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("account service double could not listen");
    }
    impl_->port = ntohs(address.sin_port);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    // A raw Impl pointer is safe here because the destructor joins the acceptor before impl_ is
    // destroyed.
    impl_->acceptor = std::jthread([impl = impl_.get()] { impl->accept_loop(); });
}

// Order matters: stopping and the socket shutdowns happen under the lock so blocked reads and
// polls return; the notify ends delay, hold and idle waits; the eventfd ends accept_loop; the
// acceptor is joined before workers are taken, so no worker can be added after the swap.
AccountServiceDouble::~AccountServiceDouble() {
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (int socket : impl_->live_sockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    impl_->changed.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->wake, &one, sizeof(one));
    if (impl_->acceptor.joinable()) {
        impl_->acceptor.join();
    }
    {
        std::lock_guard lock(impl_->mutex);
        // Moved out under the lock and joined without it, because a finishing worker needs the
        // mutex in finish().
        workers.swap(impl_->workers);
    }
    workers.clear();  // joins
    ::close(impl_->listener);
    ::close(impl_->wake);
}

void AccountServiceDouble::Impl::accept_loop() {
    while (true) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // The wake event wins even when a connection is also pending.
        if (fds[1].revents != 0) {
            return;
        }
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        // stopping is read under the same lock the destructor sets it under, so a socket accepted
        // during shutdown is closed rather than given a worker the destructor could miss.
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(socket);
            return;
        }
        // The certificate is chosen at accept time, which is why set_certificate_fault only
        // affects later connections.
        SSL_CTX* context = tls.good.get();
        switch (certificate) {
            case CertificateFault::none:
                break;
            case CertificateFault::other_ca:
                context = tls.other_ca.get();
                break;
            case CertificateFault::other_name:
                context = tls.other_name.get();
                break;
            case CertificateFault::expired:
                context = tls.expired.get();
                break;
        }
        live_sockets.push_back(socket);
        ++connections;
        // Capturing this is sound because every worker is joined before Impl goes away.
        workers.emplace_back([this, socket, context] { serve(socket, context); });
    }
}

void AccountServiceDouble::Impl::serve(int socket, SSL_CTX* context) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context), &SSL_free);
    // The socket leaves live_sockets under the lock before it is closed, so the destructor never
    // shuts down a descriptor number already closed and possibly reused.
    auto finish = [&] {
        std::lock_guard lock(mutex);
        live_sockets.erase(std::find(live_sockets.begin(), live_sockets.end(), socket));
        ssl.reset();
        ::close(socket);
    };
    // A failed handshake, such as a client refusing the other_ca certificate, ends the connection
    // silently; the error queue is cleared so this thread's later TLS calls start clean.
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        finish();
        return;
    }
    // Loops until every byte is written; false on the first failed write, after which the caller
    // ends the connection.
    auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const int sent = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
            if (sent <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    };
    std::string buffer;
    char chunk[16384];
    // One read appended to buffer; false on end of stream or error.
    auto fill = [&] {
        const int got = SSL_read(ssl.get(), chunk, sizeof(chunk));
        if (got <= 0) {
            ERR_clear_error();
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    // Between requests: true when the connection stays, false once it was ended for idling.
    auto await_request = [&] {
        std::chrono::milliseconds limit;
        {
            std::lock_guard lock(mutex);
            limit = idle_close;
        }
        pollfd entry{socket, POLLIN, 0};
        // Zero means idle close is off; SSL_pending catches bytes TLS already decrypted that poll
        // cannot see; any poll result other than a timeout lets the next read decide.
        if (limit.count() == 0 || SSL_pending(ssl.get()) > 0 ||
            ::poll(&entry, 1, static_cast<int>(limit.count())) != 0) {
            return true;
        }
        // A close_notify, then the end of the stream, the way the header describes idle closes.
        SSL_shutdown(ssl.get());
        ERR_clear_error();
        ::shutdown(socket, SHUT_RDWR);
        finish();
        {
            std::lock_guard lock(mutex);
            ++idle_closes;
        }
        // Wakes wait_for_idle_closes.
        changed.notify_all();
        return false;
    };
    // The first request is read without the idle check, and later ones skip it while pipelined
    // bytes are already buffered.
    for (bool answered = false;; answered = true) {
        if (answered && buffer.empty() && !await_request()) {
            return;
        }
        std::size_t header_end;
        while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > header_limit_bytes || !fill()) {
                finish();
                return;
            }
        }
        ServiceRequest request;
        // Keeps the request line, every header line and the final blank line.
        request.raw_headers = buffer.substr(0, header_end + 4);
        buffer.erase(0, header_end + 4);
        const std::size_t line_end = request.raw_headers.find("\r\n");
        const std::string line = request.raw_headers.substr(0, line_end);
        // For "POST /v1/x HTTP/1.1" the method is "POST" and the path "/v1/x".
        const std::size_t first_space = line.find(' ');
        const std::size_t second_space = line.find(' ', first_space + 1);
        request.method = line.substr(0, first_space);
        request.path = line.substr(first_space + 1, second_space - first_space - 1);
        std::size_t cursor = line_end + 2;
        // Lines without a colon are skipped; leading spaces and tabs of a value are trimmed,
        // trailing ones kept.
        while (cursor < header_end) {
            const std::size_t next = request.raw_headers.find("\r\n", cursor);
            const std::string header = request.raw_headers.substr(cursor, next - cursor);
            const std::size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string value = header.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                request.headers[lower(header.substr(0, colon))] = value;
            }
            cursor = next + 2;
        }
        // Without Content-Length the body is empty.
        std::size_t content_length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
            content_length = std::stoul(it->second);
        }
        if (content_length > body_limit_bytes) {
            finish();
            return;
        }
        while (buffer.size() < content_length) {
            if (!fill()) {
                finish();
                return;
            }
        }
        request.outer_json = buffer.substr(0, content_length);
        buffer.erase(0, content_length);

        write_log("request " + request.raw_headers);
        write_log("outer " + request.outer_json);
        // answer() fills kid, request_id, inner_json and opened on the request when the envelope
        // opens.
        Reply reply = answer(request);
        if (request.opened) {
            write_log("inner " + request.inner_json);
        }
        {
            std::lock_guard lock(mutex);
            // Recorded after the answer is made, so requests() shows the opened fields, and
            // recorded even when delivery later fails.
            requests.push_back(request);
        }

        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        if (reply.content_type) {
            head += "Content-Type: " + *reply.content_type + "\r\n";
        }
        for (const std::string& extra : reply.extra_headers) {
            head += extra + "\r\n";
        }
        // Content-Length always matches the body actually sent, including raw_body and fault
        // bodies; only close_mid_body sends fewer bytes.
        head += "Content-Length: " + std::to_string(reply.body.size()) +
                "\r\nCache-Control: no-store\r\n\r\n";
        const std::string message = head + reply.body;
        using Kind = ServiceFault::Kind;
        // Without a delivery fault the reply is sent whole, like the status kind.
        const Kind kind = reply.delivery ? reply.delivery->kind : Kind::status;
        // Waits until release() bumps the generation past the value captured in answer() or the
        // double stops; after a stop the send below fails on the shut socket.
        if (kind == Kind::hold) {
            std::unique_lock lock(mutex);
            changed.wait(lock,
                         [&] { return stopping || release_generation != reply.hold_generation; });
        } else if (kind == Kind::delay && !wait_for(reply.delivery->interval)) {
            finish();
            return;
        }
        bool delivered = true;
        // One byte per write with a wait after each; a stop or write failure ends the connection.
        if (kind == Kind::trickle) {
            for (char byte : message) {
                if (!send_all(std::string_view(&byte, 1)) || !wait_for(reply.delivery->interval)) {
                    delivered = false;
                    break;
                }
            }
        } else if (kind == Kind::close_mid_body) {
            // With a 150-byte head and a 401-byte body, 150 + 200 = 350 bytes go out before the
            // close.
            send_all(std::string_view(message).substr(0, head.size() + reply.body.size() / 2));
            delivered = false;
        } else if (kind == Kind::close_unanswered) {
            delivered = false;
        } else {
            delivered = send_all(message);
        }
        if (!delivered) {
            finish();
            return;
        }
    }
}

Reply AccountServiceDouble::Impl::answer(ServiceRequest& request) {
    // Non-POST requests get 405 before any envelope work and stay unopened in the request log.
    if (request.method != "POST") {
        return plain_reply(405, "POST only");
    }
    local_account::OpenedRequest opened;
    try {
        // Both key ids are offered, so clients encrypting to the current or the next key are
        // served alike.
        const local_account::EnvelopePrivateKey envelope_keys[] = {
            {keys.current_envelope.key_id, keys.current_envelope_private},
            {keys.next_envelope.key_id, keys.next_envelope_private}};
        opened = local_account::open_service_request(envelope_keys, request.method, request.path,
                                                     request.outer_json);
    } catch (const local_account::EnvelopeRefused& error) {
        // A refused envelope gets a plain 400 and is logged with opened false.
        return plain_reply(400, std::string("envelope refused: ") + error.what());
    }
    request.kid = opened.kid;
    request.request_id = opened.request_id;
    request.timestamp = opened.timestamp;
    request.opened = true;
    request.inner_json = opened.inner_json;

    ServiceHandler handler;
    std::optional<ServiceFault> fault;
    std::uint64_t hold_generation = 0;
    {
        std::lock_guard lock(mutex);
        hold_generation = release_generation;
        if (auto it = handlers.find(request.path); it != handlers.end()) {
            handler = it->second;
        }
        if (auto it = faults.find(request.path); it != faults.end() && !it->second.empty()) {
            fault = it->second.front();
            it->second.pop_front();
        }
    }
    HandlerResult result;
    if (handler) {
        result = handler(request);
    } else {
        // An unregistered path still gets a sealed 404 with code NOT_FOUND.
        result = {404, error_answer(request, clock(), "NOT_FOUND", "No such operation.")};
    }

    using Kind = ServiceFault::Kind;
    Reply reply;
    reply.status = result.status;
    // transcript_status is the status the seal binds; only the status kind changes it, while
    // sent_with_status makes the sent and sealed statuses differ.
    int transcript_status = result.status;
    if (fault) {
        switch (fault->kind) {
            case Kind::status:
                reply.status = transcript_status = fault->status;
                break;
            case Kind::sent_with_status:
                reply.status = fault->status;
                break;
            // Returns unsealed: status 200 and `size` bytes of "x".
            case Kind::raw_body:
                reply.status = 200;
                reply.body.assign(fault->size, 'x');
                return reply;
            // Returns unsealed with a Location on this double's origin.
            case Kind::redirect:
                reply.status = 302;
                reply.extra_headers.push_back(
                    "Location: https://127.0.0.1:" + std::to_string(port) + "/elsewhere");
                reply.content_type = "text/plain";
                reply.body = "moved";
                return reply;
            case Kind::type_with_parameter:
                reply.content_type = std::string(account::envelope_media_type) + "; charset=utf-8";
                break;
            case Kind::type_other_case:
                reply.content_type = "Application/Vnd.Brenmarlow.Encrypted+JSON";
                break;
            case Kind::type_absent:
                reply.content_type.reset();
                break;
            case Kind::type_of_size:
                // "application/" is 12 bytes, so a size of 100 yields 88 x's and a 100-byte value.
                reply.content_type = "application/" + std::string(fault->size - 12, 'x');
                break;
            case Kind::gzip:
                reply.extra_headers.push_back("Content-Encoding: gzip");
                break;
            case Kind::delay:
            case Kind::trickle:
            case Kind::close_mid_body:
            case Kind::close_unanswered:
            // Delivery faults keep the sealed body unchanged; serve() carries them out, the hold
            // with the generation captured above.
            case Kind::hold:
                reply.delivery = fault;
                reply.hold_generation = hold_generation;
                break;
            default:
                break;
        }
    }
    reply.body = seal(opened, transcript_status, result.inner_json, fault);
    return reply;
}

// Seals the handler's inner answer for the opened request at the service clock's time, then
// applies at most one member-level fault.
std::string AccountServiceDouble::Impl::seal(const local_account::OpenedRequest& opened,
                                             int transcript_status, std::string_view inner,
                                             const std::optional<ServiceFault>& fault) const {
    using Kind = ServiceFault::Kind;
    json::Members answer =
        local_account::seal_service_answer_members(opened, transcript_status, inner, clock());
    // With no fault, status acts as a kind that alters no member.
    const Kind kind = fault ? fault->kind : Kind::status;
    for (auto& [name, value] : answer) {
        if (name == "tag" && kind == Kind::tampered_tag) {
            Bytes tag = protocol::decode_base64url(value.as_string());
            // Flips the lowest bit of the tag's first byte, so the base64url text stays well
            // formed.
            tag[0] ^= 0x01;
            value = protocol::encode_base64url(tag);
        } else if (name == "request_id" && kind == Kind::other_request_id) {
            value = protocol::random_uuid_v4();
        }
    }
    if (kind == Kind::missing_member) {
        // Drops the tag member, leaving the other members in place.
        std::erase_if(answer, [](const auto& member) { return member.first == "tag"; });
    }
    if (kind == Kind::extra_member) {
        // Appends a kid member after the sealed members, carrying the request's kid.
        answer.emplace_back("kid", opened.kid);
    }
    return json::serialize(json::Value(std::move(answer)));
}

std::uint16_t AccountServiceDouble::port() const { return impl_->port; }

std::string AccountServiceDouble::origin() const {
    return "https://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& AccountServiceDouble::ca_pem() const { return impl_->tls.ca_pem; }

const ServiceKeys& AccountServiceDouble::keys() const { return impl_->keys; }

// Envelope public keys are stored as base64url of their PEM text; authorization keys as base64url
// of the raw public point.
std::string AccountServiceDouble::settings_text(std::string_view ca_file) const {
    const ServiceKeys& k = impl_->keys;
    auto stored_pem = [](const account::HttpEnvelopeKey& key) {
        return protocol::encode_base64url(protocol::as_bytes(key.public_key_pem));
    };
    return "# Release settings aimed at the account service double.\n"
           "account_api_origin=" +
           origin() + "\n" + "account_api_ca_file=" + std::string(ca_file) + "\n" +
           "allow_loopback=true\n"
           "central_relay_endpoint=127.0.0.1:38580\n"
           "central_relay_instance_id=" +
           std::string(relay_instance_id) + "\n" +
           "current_http_envelope_key_id=" + k.current_envelope.key_id + "\n" +
           "current_http_envelope_key=" + stored_pem(k.current_envelope) + "\n" +
           "next_http_envelope_key_id=" + k.next_envelope.key_id + "\n" +
           "next_http_envelope_key=" + stored_pem(k.next_envelope) + "\n" +
           "current_authorization_key_id=" + k.current_authorization.key_id + "\n" +
           "current_authorization_key=" +
           protocol::encode_base64url(k.current_authorization.public_key) + "\n" +
           "next_authorization_key_id=" + k.next_authorization.key_id + "\n" +
           "next_authorization_key=" + protocol::encode_base64url(k.next_authorization.public_key) +
           "\n";
}

// Replaces any handler already on the path; requests routed after this call use the new one.
void AccountServiceDouble::handle(std::string path, ServiceHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[std::move(path)] = std::move(handler);
}

// Faults queue per path and are popped first in, first out, one per opened request.
void AccountServiceDouble::add_fault(std::string path, ServiceFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[std::move(path)].push_back(fault);
}

void AccountServiceDouble::set_certificate_fault(CertificateFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->certificate = fault;
}

// Read afresh at each wait between requests, so it also applies to connections already open.
void AccountServiceDouble::set_idle_close(std::chrono::milliseconds after) {
    std::lock_guard lock(impl_->mutex);
    impl_->idle_close = after;
}

// idle_closes only grows, so earlier idle closes count toward `count`.
bool AccountServiceDouble::wait_for_idle_closes(std::size_t count,
                                                std::chrono::milliseconds deadline) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, deadline, [&] { return impl_->idle_closes >= count; });
}

// Bumped under the lock so a hold claimed before this call always sees a new generation.
void AccountServiceDouble::release() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->release_generation;
    }
    impl_->changed.notify_all();
}

void AccountServiceDouble::set_log(std::function<void(std::string_view)> log) {
    std::lock_guard lock(impl_->mutex);
    impl_->log = std::move(log);
}

// Returns a copy, so callers may read it while connections keep adding requests.
std::vector<ServiceRequest> AccountServiceDouble::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Counts every accepted connection, including those whose handshake failed.
std::size_t AccountServiceDouble::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

}  // namespace brenmarlow::test_support
