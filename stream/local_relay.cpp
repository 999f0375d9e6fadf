/*
 * Plans, starts, watches and stops a BrenmarlowServer child process for a host that has no
 * explicit server. plan_local_server checks the options, picks an address to advertise, and lays
 * out the config text, the token file and the command line. ensure_local_server probes for a relay
 * with the same token, refuses a foreign listener, writes both files, launches the program with
 * this process's environment, and polls its status until it answers. LocalServerProcess takes the
 * child, the file paths and any private folder out of the plan; stop() ends the child and deletes
 * them.
 */
#include "stream/local_relay.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "lan/relay_address_ranking.h"
#include "platform/network_interfaces.h"
#include "platform/secret_file.h"
#include "protocol/net/discovery.h"
#include "protocol/net/tcp_socket.h"
#include "stream/relay_probe.h"

extern char** environ;

namespace brenmarlow::client {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    // Errors are ignored: cleanup must not throw, and an empty path means there is nothing to
    // remove.
    if (!path.empty()) fs::remove(path, ignored);
}

// Removes the folder only when nothing else was put there.
void remove_private_folder(const std::optional<fs::path>& folder) {
    if (folder) ::rmdir(folder->c_str());
}

void write_local_server_file(const fs::path& path, std::string_view content,
                             std::string_view label) {
    try {
        platform::replace_secret_file(path, content, label);
    } catch (const std::exception& error) {
        // Picks the "create" or "write" wording by whether the caught message begins with "Cannot
        // create"; only the label and path are passed on, not the caught text.
        const bool opening = std::string_view(error.what()).starts_with("Cannot create");
        throw std::runtime_error(std::string(opening ? "Failed to create" : "Failed to write") +
                                 " local BrenmarlowServer " + std::string(label) + ": " +
                                 path.string());
    }
}

void write_local_server_files(const LocalServerPlan& plan) {
    write_local_server_file(plan.token_path, plan.token, "token file");
    try {
        write_local_server_file(plan.config_path, plan.config_text, "config");
    } catch (...) {
        // The token file was already written, so it is removed to leave no token file without its
        // config.
        remove_quietly(plan.token_path);
        throw;
    }
}

std::vector<std::string> process_environment_entries() {
    std::vector<std::string> entries;
    // Copies environ up to its null terminator; a null environ yields an empty list.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

}  // namespace

LocalServerPlatform system_local_server_platform() {
    LocalServerPlatform platform;
    platform.runtime_directory = [] { return platform::user_runtime_directory(); };
    platform.ipv4_addresses = [] {
        try {
            // A failed interface listing counts as no addresses, so an unspecified listener then
            // fails in planning with its own advice message.
            return lan::ranked_lan_ipv4_addresses(platform::list_network_interfaces());
        } catch (const std::exception&) {
            return std::vector<std::string>{};
        }
    };
    return platform;
}

LocalServerProcess::LocalServerProcess(platform::ChildProcess process, LocalServerPlan& plan)
    : process_(std::move(process)),
      config_path_(std::move(plan.config_path)),
      token_path_(std::move(plan.token_path)),
      private_folder_(std::exchange(plan.private_folder, std::nullopt)) {
    process_id_ = process_->pid();
}

LocalServerProcess::~LocalServerProcess() { stop(); }

bool LocalServerProcess::has_ended() {
    // A zero wait only polls; a relay with no process counts as ended.
    return !process_ || process_->wait_for(std::chrono::milliseconds(0)).has_value();
}

bool LocalServerProcess::wait_until_ended(std::chrono::milliseconds limit) {
    return !process_ || process_->wait_for(limit).has_value();
}

void LocalServerProcess::stop() {
    if (process_) {
        process_->stop(platform::default_process_stop_grace);
        process_.reset();
        process_id_ = 0;
    }
    remove_quietly(config_path_);
    remove_quietly(token_path_);
    // Paths are cleared and the folder is exchanged for nullopt, so a second stop() finds nothing
    // to remove.
    config_path_.clear();
    token_path_.clear();
    remove_private_folder(std::exchange(private_folder_, std::nullopt));
}

protocol::Endpoint local_server_connect_endpoint(const protocol::Endpoint& listen) {
    // A listener on the unspecified host is reached through loopback on the same port.
    if (protocol::is_unspecified_host(listen.host)) {
        return protocol::Endpoint{"127.0.0.1", listen.port};
    }
    return listen;
}

fs::path local_server_config_path(const fs::path& folder, std::uint16_t port) {
    // For example, port 7000 gives folder/local-server-7000.conf; the token file swaps the
    // extension to local-server-7000.token.
    return folder / ("local-server-" + std::to_string(port) + ".conf");
}

fs::path relay_program_beside(const fs::path& executable) {
    return executable.parent_path() / local_server_program;
}

std::optional<std::string> first_advertisable_ipv4(const std::vector<std::string>& addresses) {
    for (const std::string& text : addresses) {
        in_addr parsed{};
        // Text with an embedded NUL is skipped, because inet_pton would read only the part before
        // it.
        if (text.find('\0') != std::string::npos ||
            ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
            continue;
        }
        // After ntohl, the first octet is in the top 8 bits; 169.254.x.y shifted right by 16
        // equals (169 << 8) | 254.
        const std::uint32_t address = ntohl(parsed.s_addr);
        const std::uint32_t first_octet = address >> 24;
        const bool link_local = (address >> 16) == ((169U << 8) | 254U);
        if (first_octet != 0 && first_octet != 127 && first_octet != 255 && !link_local) {
            return text;
        }
    }
    return std::nullopt;
}

LocalServerPlan plan_local_server(const ClientOptions& options, const fs::path& module_path,
                                  const LocalServerPlatform& platform) {
    if (options.mode != ClientMode::host || options.server_explicit || !options.auto_server) {
        throw std::invalid_argument(
            "Local server auto-start is available only for host mode without --server.");
    }
    const protocol::Endpoint& listen = options.auto_server_listen;
    const bool loopback = protocol::is_loopback_host(listen.host);
    // The default token is refused off loopback, and any non-loopback listener also needs the
    // explicit acknowledgement. These checks run before the platform is consulted.
    if (options.token == net::default_relay_token && !loopback) {
        throw std::invalid_argument(
            "The default qx-pebble is only allowed for loopback auto-server listeners.");
    }
    if (!loopback && !options.allow_unsafe_public_relay) {
        throw std::invalid_argument(
            "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
            "acknowledgement.");
    }

    std::string advertise_host = listen.host;
    if (protocol::is_unspecified_host(listen.host)) {
        std::optional<std::string> chosen = first_advertisable_ipv4(platform.ipv4_addresses());
        if (!chosen) {
            throw std::invalid_argument(
                "LAN auto-server listen " + protocol::format_endpoint(listen) +
                " could not find a usable non-loopback IPv4 address to advertise. Pass "
                "--auto-server-listen <lan-ip>:" +
                std::to_string(listen.port) + ".");
        }
        advertise_host = std::move(*chosen);
    }

    LocalServerPlan plan;
    plan.executable = relay_program_beside(module_path);
    const platform::RuntimeDirectory folder = platform.runtime_directory();
    // Only a temporary runtime folder is recorded as private, so only that folder is removed
    // later.
    if (folder.temporary) plan.private_folder = folder.path;
    plan.config_path = local_server_config_path(folder.path, listen.port);
    plan.token_path = fs::path(plan.config_path).replace_extension(".token");
    plan.config_text = "listen=" + protocol::format_endpoint(listen) + "\n" +
                       "token_file=" + plan.token_path.string() + "\n" +
                       "discovery_enabled=true\n" +
                       "discovery_listen=" + (loopback ? "127.0.0.1" : "0.0.0.0") + ":" +
                       std::to_string(net::lan_discovery_port) + "\n" +
                       "advertise=" + advertise_host + ":" + std::to_string(listen.port) + "\n";
    if (options.allow_unsafe_public_relay) plan.config_text += "allow_unsafe_public_relay=true\n";
    plan.token = options.token;
    plan.listen = listen;
    plan.connect = local_server_connect_endpoint(listen);
    plan.arguments = {"--config", plan.config_path.string()};
    return plan;
}

std::unique_ptr<LocalServerProcess> ensure_local_server(const ClientOptions& options,
                                                        const fs::path& module_path,
                                                        std::int32_t readiness_limit_ms,
                                                        const LocalServerPlatform& platform) {
    // When auto-start does not apply, this returns no relay instead of throwing as
    // plan_local_server would.
    if (options.mode != ClientMode::host || options.server_explicit || !options.auto_server) {
        return nullptr;
    }
    LocalServerPlan plan = plan_local_server(options, module_path, platform);
    // The plan's private folder goes again unless a started relay takes it over.
    struct FolderGuard {
        LocalServerPlan& plan;
        // Runs on every exit. After a relay takes the folder, plan.private_folder is nullopt and
        // nothing is removed; rmdir leaves a folder that is not empty.
        ~FolderGuard() { remove_private_folder(plan.private_folder); }
    } folder_guard{plan};

    // A relay that already answers with the same token is used as it is: nothing is started and
    // nothing is owned.
    if (probe_verified_status(plan.connect, plan.token, local_server_existing_probe_ms)) {
        return nullptr;
    }
    bool listener_present = false;
    try {
        // A connection that succeeds here means a listener that failed the status probe, which is
        // refused below.
        net::TcpSocket::connect(plan.connect.host, plan.connect.port,
                                local_server_listener_check_ms)
            .close();
        listener_present = true;
    } catch (const std::exception&) {
        // Nothing listens there: the port is free for our relay.
    }
    if (listener_present) {
        throw std::runtime_error("A TCP listener is already using " +
                                 protocol::format_endpoint(plan.connect) +
                                 ", but it is not a Brenmarlow server with the supplied token.");
    }
    std::error_code status_error;
    const bool present = fs::exists(plan.executable, status_error);
    if (status_error) {
        // An error while checking for the program is thrown, not treated as a missing file.
        throw fs::filesystem_error("exists", plan.executable, status_error);
    }
    if (!present) {
        throw std::runtime_error(std::string(local_server_program) +
                                 " was not found next to the client: " + plan.executable.string());
    }

    // The files are written only after every check has passed, so the earlier refusals leave
    // nothing on disk.
    write_local_server_files(plan);
    platform::ProcessLaunch launch;
    launch.executable = plan.executable.string();
    launch.arguments = plan.arguments;
    launch.environment = process_environment_entries();
    std::optional<platform::ChildProcess> child;
    try {
        child.emplace(platform::ChildProcess::start(launch));
    } catch (const std::system_error& error) {
        // A failed launch removes both files; the folder guard handles the folder.
        remove_quietly(plan.config_path);
        remove_quietly(plan.token_path);
        throw std::runtime_error("Failed to start local BrenmarlowServer. errno " +
                                 std::to_string(error.code().value()));
    }
    // These references stay valid because the relay's constructor moves only the paths and the
    // folder out of the plan, and the plan lives until this function returns.
    const protocol::Endpoint& connect = plan.connect;
    const std::string& token = plan.token;
    // From here on, the relay's stop() ends the child and deletes its files on every failure path.
    auto relay = std::make_unique<LocalServerProcess>(std::move(*child), plan);

    const auto started = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(readiness_limit_ms);
    for (;;) {
        // The deadline is checked first in each round, so a zero limit stops the relay without
        // probing.
        if (std::chrono::steady_clock::now() - started >= limit) {
            relay->stop();
            throw std::runtime_error(
                "Timed out waiting for local BrenmarlowServer to answer status probes.");
        }
        if (probe_verified_status(connect, token, local_server_readiness_probe_ms)) {
            return relay;
        }
        if (relay->has_ended()) {
            relay->stop();
            throw std::runtime_error("Local BrenmarlowServer exited before it became ready.");
        }
        // Waiting on the child serves as the pause between probes and returns early if it exits.
        // Its result is ignored because has_ended is checked in the next round.
        relay->wait_until_ended(std::chrono::milliseconds(local_server_readiness_pause_ms));
    }
}

fs::path client_module_path() {
    std::error_code error;
    // Read through /proc, so this works only on Linux; a failure is reported with its errno value.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("readlink /proc/self/exe failed with errno " +
                                 std::to_string(error.value()));
    }
    return path;
}

}  // namespace brenmarlow::client
