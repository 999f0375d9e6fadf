/*
 * Ranks this PC's IPv4 addresses for announcing on the LAN. Each address of an up, non-loopback
 * interface gets a score from its scope and its interface kind. The candidates are then
 * stable-sorted by that score, with metric, interface index and address as tie-breakers from
 * lan_address_order.
 */
#include "lan/relay_address_ranking.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "lan/lan_address_order.h"

namespace brenmarlow::lan {
namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes) {
        if (text.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_virtual_or_tunnel_interface(const platform::NetworkInterface& interface_info) {
    // Lowercases ASCII letters only, on a copy, so 'Docker0' and 'VMware Network Adapter' match
    // the lowercase lists. Prefixes are tested at the start of the name, keywords anywhere in it.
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

std::int32_t lan_address_rank(const platform::NetworkInterface& interface_info,
                              std::uint32_t address) {
    // Indexed by classify_ipv4_scope's result of 0 to 3. A private address on a non-virtual
    // interface whose link kind is not other scores 0. The same address on a virtual interface
    // with link kind other scores 0 + 15 + 50 = 65. A link-local address scores at least 100.
    static constexpr std::int32_t scope_rank[] = {0, 20, 40, 100};
    std::int32_t rank = scope_rank[classify_ipv4_scope(address)];
    if (interface_info.link == platform::InterfaceLinkKind::other) {
        rank += 15;
    }
    if (is_virtual_or_tunnel_interface(interface_info)) {
        rank += 50;
    }
    return rank;
}

// Takes each octet from high to low, so 0xC0A80102 gives 192.168.1.2.
std::string format_ipv4_address(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::vector<std::string> ranked_lan_ipv4_addresses(
    const std::vector<platform::NetworkInterface>& interfaces) {
    std::vector<CandidateOrder> candidates;
    for (const platform::NetworkInterface& interface_info : interfaces) {
        // Loopback is dropped both by the interface flag and by address, so a 127/8 address on any
        // other interface is skipped too.
        if (!interface_info.up || interface_info.loopback) {
            continue;
        }
        for (std::uint32_t address : interface_info.ipv4_addresses) {
            if (is_unspecified_ipv4(address) || is_loopback_ipv4(address)) {
                continue;
            }
            candidates.push_back(CandidateOrder{lan_address_rank(interface_info, address),
                                                interface_info.metric, interface_info.index,
                                                address});
        }
    }
    // is_better_candidate is a strict lexicographic less-than, and stable_sort keeps full ties in
    // input order, so the interface listed first wins among equals.
    std::stable_sort(candidates.begin(), candidates.end(), is_better_candidate);
    std::vector<std::string> ranked;
    ranked.reserve(candidates.size());
    for (const CandidateOrder& candidate : candidates) {
        ranked.push_back(format_ipv4_address(candidate.address));
    }
    return ranked;
}

std::optional<std::string> choose_lan_ipv4(
    const std::vector<platform::NetworkInterface>& interfaces) {
    // Ranks every candidate and keeps the first one. An empty list, or one where every interface
    // is down, gives nothing.
    std::vector<std::string> ranked = ranked_lan_ipv4_addresses(interfaces);
    if (ranked.empty()) {
        return std::nullopt;
    }
    return std::move(ranked.front());
}

}  // namespace brenmarlow::lan
