/*
 * Runs the local account service as an HTTPS program. It parses the command line, prepares the
 * service folder and opens the account database, then either writes the release and relay settings
 * files and exits (--init) or builds AccountRules behind an AccountExchange and serves every
 * account path over TLS. run_local_account blocks SIGINT and SIGTERM before any thread exists.
 * serve then binds the port, writes the settings with the port actually bound, starts the listener
 * thread and waits in sigwait until a stop signal arrives. Usage errors exit 2, other failures 1,
 * and a clean stop or init 0.
 */
#include "local_account/local_account_program.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "local_account/account_exchange.h"
#include "local_account/account_rules.h"
#include "local_account/service_folder.h"
#include "protocol/endpoint.h"

namespace brenmarlow::local_account {
namespace {

constexpr const char* program_name = "brenmarlow-local-account";
constexpr const char* usage =
    "usage: brenmarlow-local-account --data-dir DIR [--listen HOST:PORT] "
    "[--relay-endpoint HOST:PORT] [--host-lease-seconds N] [--init]";
constexpr std::uint16_t default_port = 38590;
// Used as the control lease lifetime and as the default host lease lifetime.
constexpr std::int64_t default_lease_lifetime_seconds = 300;
constexpr std::int64_t min_host_lease_seconds = 10;
// Passed as RulesOptions::clock_window, so a request stamped more than 300 s away from the system
// clock is answered CLOCK_SKEW.
constexpr std::int64_t clock_window_seconds = 300;

// Defaults: serve on loopback port 38590 and point the settings at a relay on loopback port 38580.
struct Arguments {
    std::string data_dir;
    std::string host = "127.0.0.1";
    int port = default_port;
    std::string relay_endpoint = "127.0.0.1:38580";
    std::int64_t host_lease_seconds = default_lease_lifetime_seconds;
    bool init = false;
};

// Any exception out of parse_arguments, this one included, prints the message and the usage line
// and exits 2.
struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// HOST:PORT or [IPv6]:PORT; the port may be 0 (the system picks).
void parse_listen(std::string_view text, Arguments& arguments) {
    // The last colon is taken so that an IPv6 host keeps its own colons: "[::1]:8443" gives host
    // "[::1]" and port "8443".
    const std::size_t colon = text.rfind(':');
    // Position 0 means an empty host and a colon at the end means an empty port; both are refused
    // here.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        throw UsageError("--listen needs HOST:PORT");
    }
    std::string host(text.substr(0, colon));
    if (host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port(text.substr(colon + 1));
    // Digits only and at most five of them, so stoi cannot overflow. "65536" fails the range
    // check, and "0" passes so the system can choose the port.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        throw UsageError("--listen has an invalid port");
    }
    // "[]:80" reaches here with an empty host. A wildcard is refused because the host also becomes
    // the origin written into the release settings.
    if (host.empty() || protocol::is_unspecified_host(host)) {
        throw UsageError("--listen needs the address the PCs reach, not a wildcard");
    }
    arguments.host = std::move(host);
    arguments.port = std::stoi(port);
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int index = 1; index < argc; ++index) {
        const std::string_view option = argv[index];
        // Consumes the next argument and moves the loop index past it, so the value is never read
        // as an option.
        auto value = [&]() -> std::string {
            if (index + 1 >= argc) {
                throw UsageError(std::string(option) + " needs a value");
            }
            return argv[++index];
        };
        if (option == "--data-dir") {
            arguments.data_dir = value();
        } else if (option == "--listen") {
            parse_listen(value(), arguments);
        } else if (option == "--relay-endpoint") {
            arguments.relay_endpoint = value();
            try {
                protocol::parse_endpoint(arguments.relay_endpoint);
            } catch (const std::invalid_argument& error) {
                throw UsageError(std::string("--relay-endpoint: ") + error.what());
            }
        } else if (option == "--host-lease-seconds") {
            // An agent starts its front end only on a lease with 5 s left and renews a short
            // lease at half its life: below 10 s it could find too little left to start.
            const std::string seconds = value();
            // The three-digit cap keeps stoi in range before the 10 to 900 check. For example,
            // "0900" is refused by its length and "9" by the minimum.
            if (seconds.empty() || seconds.size() > 3 ||
                seconds.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(seconds) < min_host_lease_seconds ||
                std::stoi(seconds) > max_lease_lifetime_seconds) {
                throw UsageError("--host-lease-seconds must be " +
                                 std::to_string(min_host_lease_seconds) + " to " +
                                 std::to_string(max_lease_lifetime_seconds));
            }
            arguments.host_lease_seconds = std::stoi(seconds);
        } else if (option == "--init") {
            arguments.init = true;
        } else {
            throw UsageError("unknown argument " + std::string(option));
        }
    }
    // Trailing slashes are dropped but a lone "/" is kept, so "data///" becomes "data".
    while (arguments.data_dir.size() > 1 && arguments.data_dir.back() == '/') {
        arguments.data_dir.pop_back();
    }
    if (arguments.data_dir.empty()) {
        throw UsageError("--data-dir is required");
    }
    // Init does not bind anything and writes arguments.port straight into the settings, so port 0
    // would produce an origin no one can reach.
    if (arguments.init && arguments.port == 0) {
        throw UsageError("--init needs a fixed port");
    }
    return arguments;
}

std::string origin_of(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "https://" + shown + (port == 443 ? "" : ":" + std::to_string(port));
}

std::int64_t system_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Handler threads and the main thread all log through here, and the mutex keeps their lines from
// interleaving.
std::mutex log_mutex;

void log_line(std::string_view line) {
    std::lock_guard lock(log_mutex);
    std::cerr << program_name << ": " << line << '\n' << std::flush;
}

void write_settings(const ServiceFolder& folder, const Arguments& arguments, int port) {
    // The loopback flag is set when either this service's host or the relay's host is a loopback
    // address.
    const bool loopback =
        protocol::is_loopback_host(arguments.host) ||
        protocol::is_loopback_host(protocol::parse_endpoint(arguments.relay_endpoint).host);
    write_public_file(folder.file(release_settings_file_name),
                      release_settings_text(folder, origin_of(arguments.host, port),
                                            arguments.relay_endpoint, loopback));
    write_public_file(folder.file(relay_settings_file_name), relay_settings_text(folder));
}

// Why binding failed, learned from a plain socket (the HTTP library keeps errno to itself).
std::string bind_failure(const std::string& host, int port) {
    // Probes with a plain socket so the errno from bind can be seen.
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(*v4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(*v6);
    } else {
        return "the host is not an address of this machine";
    }
    const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const int bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(probe);
    // If the probe binds, the address and port were usable, so the failure came from elsewhere in
    // starting the server.
    if (bound == 0) {
        return "the HTTPS server could not start";
    }
    return error == EADDRINUSE ? "the port is already in use" : std::strerror(error);
}

int serve(const Arguments& arguments) {
    // With --init, only the folder and the database file are prepared before the settings are
    // written; no rules or server are built.
    const ServiceFolder folder = prepare_service_folder(arguments.data_dir, arguments.host);
    AccountDatabase database = AccountDatabase::open_file(folder.file(database_file_name));
    if (arguments.init) {
        write_settings(folder, arguments, arguments.port);
        return 0;
    }
    RulesOptions options;
    options.relay_instance_id = folder.relay_instance_id;
    options.clock_window = clock_window_seconds;
    // Control leases always last 300 s, while host leases last the seconds given by
    // --host-lease-seconds.
    AccountRules rules(
        std::move(database), &system_now,
        std::make_shared<KeyLeaseSigner>(folder.signing_key(), default_lease_lifetime_seconds,
                                         arguments.host_lease_seconds),
        options);
    AccountExchange exchange(folder.envelope_keys, rules, &system_now);

    httplib::SSLServer server(folder.certificate_file.c_str(), folder.certificate_key_file.c_str());
    if (!server.is_valid()) {
        throw std::runtime_error("cannot load the TLS certificate of " + folder.path);
    }
    server.set_payload_max_length(service_request_body_limit_bytes);
    server.set_read_timeout(15, 0);
    server.set_write_timeout(15, 0);
    // Every answer, refusals included, comes from the exchange and is logged from its log_line.
    // no-store keeps token-bearing answers out of any cache.
    const auto handler = [&exchange](const httplib::Request& request, httplib::Response& response) {
        HttpAnswer answer = exchange.answer(request.method, request.path,
                                            request.get_header_value("Content-Type"), request.body);
        response.status = answer.status;
        response.set_header("Cache-Control", "no-store");
        response.set_content(std::move(answer.body), answer.content_type.c_str());
        log_line(answer.log_line);
    };
    // Only POST is routed, and only on the service paths; anything else gets the library's own
    // error status and falls to the error handler.
    for (std::string_view path : account_service_paths()) {
        server.Post(std::string(path), handler);
    }
    // Called for every status from 400 on; only answers the library made itself lack a body.
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        // Exchange refusals with a status of 400 or more already carry a body and were logged by
        // the handler, so they are left untouched here.
        if (response.body.empty()) {
            response.set_content("Refused.\n", "text/plain");
            // Only POST or "other" is logged, so text chosen by the request never reaches the log.
            log_line("refused method=" + std::string(request.method == "POST" ? "POST" : "other") +
                     " status=" + std::to_string(response.status));
        }
    });

    int port = arguments.port;
    // With port 0, bind_to_any_port returns the port the system chose, or a negative value on
    // failure.
    if (port == 0) {
        port = server.bind_to_any_port(arguments.host);
        if (port < 0) {
            throw std::runtime_error("cannot listen on " + arguments.host + ": " +
                                     bind_failure(arguments.host, 0));
        }
    } else if (!server.bind_to_port(arguments.host, port)) {
        throw std::runtime_error("cannot listen on " + arguments.host + ":" + std::to_string(port) +
                                 ": " + bind_failure(arguments.host, port));
    }
    // The settings are written after binding so that they carry the real port, even when the
    // system chose it.
    write_settings(folder, arguments, port);
    // The listener serves on its own thread so the main thread can wait for the stop signals.
    std::thread listener([&server] {
        pthread_setname_np(pthread_self(), "account-listen");
        server.listen_after_bind();
    });
    // The ready line on stdout gives a launching process the origin and the paths of both settings
    // files.
    std::cout << "ready origin=" << origin_of(arguments.host, port)
              << " release_config=" << folder.file(release_settings_file_name)
              << " relay_config=" << folder.file(relay_settings_file_name) << std::endl;
    log_line("listening on " + origin_of(arguments.host, port) + " with data in " + folder.path);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    int received = 0;
    // sigwait is retried until it returns 0 with a signal in received.
    while (sigwait(&stop_signals, &received) != 0) {
    }
    log_line(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    // stop makes listen_after_bind return, which lets join finish.
    server.stop();
    listener.join();
    log_line("stopped");
    return 0;
}

}  // namespace

int run_local_account(int argc, char** argv) {
    Arguments arguments;
    try {
        arguments = parse_arguments(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << program_name << ": " << error.what() << '\n' << usage << '\n';
        return 2;
    }
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait
    // takes the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // With SIGPIPE ignored, writing to a client that has closed its connection fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return serve(arguments);
    } catch (const std::exception& error) {
        // Failures in serve, such as an unloadable certificate or a port that cannot be bound, end
        // here with exit code 1.
        log_line(error.what());
        return 1;
    }
}

}  // namespace brenmarlow::local_account
