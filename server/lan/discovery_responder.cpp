// The relay's LAN discovery responder: one "relay-discovery" thread per relay that answers
// discover datagrams on the discovery port with the endpoint clients should connect to, and
// with an HMAC proof under the relay token when the request carries a nonce.
//
// Threading: start_discovery and stop_discovery run on the thread that runs the relay (and
// stop_discovery also in its destructor). The responder thread owns its socket and start
// record alone; it shares only the relay's `running` flag (read once per pass), the log, the
// failure reporting and the finished flag, an atomic that stop_discovery waits on before it
// joins.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

#include "protocol/crypto/crypto.h"
#include "protocol/net/discovery.h"
#include "protocol/net/tcp_socket.h"
#include "server/connection/relay_log.h"
#include "server/core/relay_failures.h"
#include "server/lan/front_ends.h"

namespace brenmarlow::server {
namespace {

constexpr std::string_view bare_discover_request = "brenmarlow.discover";
constexpr std::string_view answer_prefix = "brenmarlow.server=";
constexpr std::int64_t discovery_wait_ms = 500;

[[noreturn]] void throw_socket_error(std::string_view step, int code) {
    throw std::runtime_error(net::socket_error_message(step, code));
}

// The responder's UDP socket with what it answers. Closes its descriptor on destruction.
class LanDiscoveryResponderSocket {
  public:
    LanDiscoveryResponderSocket(const std::string& host, std::uint16_t port, std::string advertised,
                                std::string token)
        : advertised_(std::move(advertised)), token_(std::move(token)) {
        if (advertised_.empty()) {
            throw std::invalid_argument("LAN discovery server address cannot be empty.");
        }
        net::ensure_winsock_started();
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd_ < 0) {
            throw_socket_error("socket", errno);
        }
        try {
            const int enable = 1;
            (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
            sockaddr_in address = net::lan_discovery_address(host);
            address.sin_port = htons(port);
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                throw_socket_error("bind", errno);
            }
            sockaddr_in bound{};
            socklen_t bound_size = sizeof bound;
            if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
                throw_socket_error("getsockname", errno);
            }
            bound_port_ = ntohs(bound.sin_port);
        } catch (...) {
            close();
            protocol::secure_wipe(token_);
            throw;
        }
    }
    ~LanDiscoveryResponderSocket() {
        close();
        protocol::secure_wipe(token_);
    }
    LanDiscoveryResponderSocket(const LanDiscoveryResponderSocket&) = delete;
    LanDiscoveryResponderSocket& operator=(const LanDiscoveryResponderSocket&) = delete;

    void close() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd() const { return fd_; }
    std::uint16_t bound_port() const { return bound_port_; }
    const std::string& advertised() const { return advertised_; }
    const std::string& token() const { return token_; }

  private:
    int fd_ = -1;
    std::uint16_t bound_port_ = 0;
    std::string advertised_;
    std::string token_;
};

// One datagram: true when it was answered, false when none came in time or it is not one
// the responder answers. Socket failures throw.
bool run_discovery_socket(LanDiscoveryResponderSocket& socket, std::int64_t timeout_ms) {
    net::ensure_winsock_started();
    if (socket.fd() < 0) {
        throw std::runtime_error("LAN discovery responder socket is closed.");
    }
    if (!net::wait_socket_readable(socket.fd(), timeout_ms)) {
        return false;
    }
    char buffer[net::lan_discovery_buffer_bytes] = {};
    sockaddr_in source{};
    socklen_t source_size = sizeof source;
    // MSG_TRUNC reports a longer datagram's real size; it fails here instead of being read
    // cut short and answered.
    const ssize_t received =
        ::recvfrom(socket.fd(), buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&source), &source_size);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return false;
        }
        throw_socket_error("recvfrom", errno);
    }
    if (static_cast<std::size_t>(received) > sizeof buffer) {
        throw_socket_error("recvfrom", EMSGSIZE);
    }
    if (source_size < sizeof source || source.sin_family != AF_INET) {
        return false;
    }
    const std::string_view datagram(buffer, static_cast<std::size_t>(received));

    std::string answer;
    if (datagram == bare_discover_request) {
        answer = std::string(answer_prefix) + socket.advertised();
    } else {
        const std::optional<std::string> nonce = net::parse_lan_discovery_request(datagram);
        if (!nonce || socket.token().empty()) {
            return false;
        }
        answer = net::lan_discovery_answer(socket.advertised(), *nonce, socket.token());
    }
    if (answer.empty()) {
        return false;
    }
    if (::sendto(socket.fd(), answer.data(), answer.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&source), sizeof source) < 0) {
        throw_socket_error("sendto", errno);
    }
    return true;
}

struct DiscoveryStart {
    const std::atomic<bool>* running = nullptr;
    RelayLog* log = nullptr;
    RelayFailures* failures = nullptr;
    std::string host;
    std::uint16_t port = 0;
    std::string advertised;
    std::string token;
    std::shared_ptr<std::atomic<bool>> finished;

    ~DiscoveryStart() { protocol::secure_wipe(token); }
};

void run_discovery_responder(std::unique_ptr<DiscoveryStart> start) noexcept {
    set_current_thread_name("relay-discovery");
    const std::atomic<bool>& running = *start->running;
    RelayLog& log = *start->log;
    RelayFailures& failures = *start->failures;
    try {
        try {
            LanDiscoveryResponderSocket socket(start->host, start->port, start->advertised,
                                               std::move(start->token));
            log.log_info("LAN discovery listening on " +
                         protocol::format_endpoint({start->host, start->port}) +
                         " advertise=" + start->advertised);
            while (running.load()) {
                try {
                    run_discovery_socket(socket, discovery_wait_ms);
                } catch (const std::exception& error) {
                    // While stopping, a failing socket is expected and says nothing.
                    if (running.load()) {
                        log.log_error(std::string("LAN discovery response failed: ") +
                                      error.what());
                    }
                }
            }
        } catch (const std::exception& error) {
            try {
                log.log_error(std::string("LAN discovery disabled after startup failure: ") +
                              error.what());
            } catch (...) {
                failures.log_background_failure("discovery_thread_log", nullptr,
                                                std::current_exception());
            }
        }
    } catch (...) {
        failures.log_background_failure("discovery_thread", nullptr, std::current_exception());
    }
    // The relay may be destroyed as soon as this flag is seen; only the record is used after.
    start->finished->store(true);
    start->finished->notify_all();
}

}  // namespace

void start_discovery(LanFrontEnds& front_ends, const ServerOptions& options,
                     const std::atomic<bool>& running, RelayLog& log, RelayFailures& failures,
                     const protocol::Endpoint& listening) {
    if (!options.discovery_enabled) {
        log.log_info("LAN discovery disabled");
        return;
    }
    auto start = std::make_unique<DiscoveryStart>();
    start->running = &running;
    start->log = &log;
    start->failures = &failures;
    start->host = options.discovery_listen.host;
    start->port = options.discovery_listen.port;
    start->advertised =
        protocol::format_endpoint(options.advertise ? *options.advertise : listening);
    start->token = options.token;
    start->finished = front_ends.discovery_finished;

    front_ends.discovery_finished->store(false);
    front_ends.discovery_thread = std::make_unique<BackgroundThread>();
    try {
        front_ends.discovery_thread->thread = std::thread(
            [record = std::move(start)]() mutable { run_discovery_responder(std::move(record)); });
    } catch (...) {
        front_ends.discovery_finished->store(true);
        front_ends.discovery_finished->notify_all();
        front_ends.discovery_thread.reset();
        throw;
    }
}

void stop_discovery(LanFrontEnds& front_ends, RelayFailures& failures) noexcept {
    try {
        const std::shared_ptr<std::atomic<bool>> finished = front_ends.discovery_finished;
        while (!finished->load()) {
            finished->wait(false);
        }
        const ReleaseResult result =
            failures.release_thread(front_ends.discovery_thread, "discovery_thread_join", nullptr);
        failures.act_on_release_result(result, "discovery_thread_join",
                                       front_ends.discovery_thread);
    } catch (...) {
        failures.log_background_failure("discovery_thread_join", nullptr, std::current_exception());
    }
}

}  // namespace brenmarlow::server
