#include "server/lan_relay_settings.h"

#include <stdexcept>

#include "lan/lan_address_order.h"
#include "lan/lan_secret_files.h"
#include "platform/data_directories.h"
#include "platform/secret_file.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t secret_random_bytes = 32;
constexpr std::string_view token_noun = "LAN server token";
constexpr std::string_view secret_noun = "LAN transport secret";

// 64 random hex digits after `prefix`.
std::string generate_secret(std::string_view prefix, std::string_view noun) {
    protocol::Bytes random;
    try {
        random = protocol::random_bytes(secret_random_bytes);
    } catch (const std::exception&) {
        throw std::runtime_error("RAND_bytes failed while creating the " + std::string(noun) + ".");
    }
    std::string value = std::string(prefix) + protocol::to_hex(random);
    protocol::secure_wipe(random);
    return value;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

fs::path user_data_directory() {
    try {
        return platform::user_data_directory();
    } catch (const std::runtime_error&) {
        throw std::runtime_error("HOME is unavailable; cannot create the LAN server token file.");
    }
}

fs::path relay_lan_token_path() { return lan::lan_token_path(user_data_directory() / "lan-wall"); }

fs::path relay_lan_transport_secret_path(const fs::path& token_path) {
    return lan::transport_secret_path_beside(token_path);
}

std::string read_relay_lan_token(const fs::path& path) {
    return platform::read_secret_file(path, token_noun);
}

std::string ensure_relay_lan_token(const fs::path& path) {
    return lan::ensure_secret_file(
        path, {token_noun, lan::is_reusable_lan_token,
               [] { return generate_secret(lan_relay_token_prefix, token_noun); }});
}

std::string ensure_relay_lan_transport_secret(const fs::path& path) {
    return lan::ensure_secret_file(path, {secret_noun, lan::is_reusable_transport_secret,
                                          [] { return generate_secret("", secret_noun); }});
}

bool is_virtual_or_tunnel_interface(const NetworkInterface& interface_info) {
    std::string name = interface_info.name;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (starts_with_any(name, {"docker", "veth", "br-", "virbr", "vboxnet", "tun", "tap", "wg",
                               "tailscale", "zt"})) {
        return true;
    }
    for (std::string_view keyword :
         {"virtual", "hyper-v", "vethernet", "vmware", "virtualbox", "vpn", "wireguard", "wintun",
          "tailscale", "zerotier", "hamachi", "wsl", "loopback"}) {
        if (name.find(keyword) != std::string::npos) {
            return true;
        }
    }
    // Bridges, bonds, dummies and the like have no hardware behind them.
    return !interface_info.has_device;
}

std::int32_t lan_address_rank(const NetworkInterface& interface_info, std::uint32_t address) {
    static constexpr std::int32_t scope_rank[] = {0, 20, 40, 100};
    std::int32_t rank = scope_rank[lan::classify_ipv4_scope(address)];
    if (interface_info.link == InterfaceLinkKind::other) {
        rank += 15;
    }
    if (is_virtual_or_tunnel_interface(interface_info)) {
        rank += 50;
    }
    return rank;
}

std::string format_ipv4_address(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> choose_lan_ipv4(const std::vector<NetworkInterface>& interfaces) {
    std::optional<lan::CandidateOrder> best;
    for (const NetworkInterface& interface_info : interfaces) {
        if (!interface_info.up || interface_info.loopback) {
            continue;
        }
        for (std::uint32_t address : interface_info.ipv4_addresses) {
            if (lan::is_unspecified_ipv4(address) || lan::is_loopback_ipv4(address)) {
                continue;
            }
            const lan::CandidateOrder candidate{lan_address_rank(interface_info, address),
                                                interface_info.metric, interface_info.index,
                                                address};
            if (!best || lan::is_better_candidate(candidate, *best)) {
                best = candidate;
            }
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return format_ipv4_address(best->address);
}

std::string choose_relay_lan_ipv4() {
    std::optional<std::string> chosen = choose_lan_ipv4(list_network_interfaces());
    if (!chosen) {
        throw std::runtime_error("No usable IPv4 address was found on an active LAN adapter.");
    }
    return *chosen;
}

}  // namespace brenmarlow::server
