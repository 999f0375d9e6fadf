#pragma once
// How a relay on this PC picks the IPv4 address it names to the LAN: every address of an up,
// non-loopback interface, ranked so that container, tunnel and VPN interfaces lose to the
// physical Ethernet or Wi-Fi interface. The relay's LAN window takes the best; the host's local
// relay takes the first that its own filter accepts. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.h"

namespace brenmarlow::lan {

// Container, tunnel, VPN and other software interfaces.
bool is_virtual_or_tunnel_interface(const platform::NetworkInterface& interface_info);

// Lower is better: address scope (0 private, 20 carrier-grade NAT, 100 link-local, 40 other)
// plus 15 unless Ethernet or Wi-Fi, plus 50 for a virtual or tunnel interface.
std::int32_t lan_address_rank(const platform::NetworkInterface& interface_info,
                              std::uint32_t address);

// Dotted decimal of a host-order address.
std::string format_ipv4_address(std::uint32_t address);

// The addresses of the up, non-loopback interfaces (0.0.0.0 and 127/8 left out), best first:
// by rank, then metric, then interface index, then address value; full ties keep their order.
std::vector<std::string> ranked_lan_ipv4_addresses(
    const std::vector<platform::NetworkInterface>& interfaces);

// The first of ranked_lan_ipv4_addresses; nothing when none qualifies.
std::optional<std::string> choose_lan_ipv4(
    const std::vector<platform::NetworkInterface>& interfaces);

}  // namespace brenmarlow::lan
