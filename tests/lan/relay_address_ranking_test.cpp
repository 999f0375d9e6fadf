/*
 * Builds a set of interfaces and checks that ranked_lan_ipv4_addresses lists every usable IPv4
 * address best first, and that choose_lan_ipv4 returns the first of them.
 */
#include "lan/relay_address_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenmarlow::lan {
namespace {

using platform::InterfaceLinkKind;
using platform::NetworkInterface;

// Packs four octets into one host-order value, so ip(192, 168, 1, 20) is the address 192.168.1.20.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

NetworkInterface interface_of(std::string name, InterfaceLinkKind link,
                              std::vector<std::uint32_t> addresses, std::uint32_t index) {
    NetworkInterface entry;
    entry.name = std::move(name);
    entry.up = true;
    entry.link = link;
    entry.index = index;
    entry.ipv4_addresses = std::move(addresses);
    return entry;
}

TEST(RelayAddressRanking, EveryUsableAddressBestFirst) {
    NetworkInterface lo = interface_of("lo", InterfaceLinkKind::other, {ip(127, 0, 0, 1)}, 1);
    lo.loopback = true;
    NetworkInterface down = interface_of("eth9", InterfaceLinkKind::ethernet, {ip(10, 9, 9, 9)}, 9);
    down.up = false;
    const std::vector<NetworkInterface> interfaces{
        lo,
        interface_of("docker0", InterfaceLinkKind::ethernet, {ip(172, 17, 0, 1)}, 2),
        interface_of("eth0", InterfaceLinkKind::ethernet,
                     {ip(169, 254, 3, 4), ip(192, 168, 1, 20), ip(0, 0, 0, 0)}, 3),
        down,
        interface_of("wlan0", InterfaceLinkKind::wireless, {ip(100, 64, 0, 7), ip(10, 0, 0, 2)}, 4),
    };
    EXPECT_EQ(ranked_lan_ipv4_addresses(interfaces),
              (std::vector<std::string>{"192.168.1.20", "10.0.0.2", "100.64.0.7", "172.17.0.1",
                                        "169.254.3.4"}));
    EXPECT_EQ(choose_lan_ipv4(interfaces), "192.168.1.20");
    // With nothing usable the list is empty and no address is chosen.
    EXPECT_TRUE(ranked_lan_ipv4_addresses({lo, down}).empty());
    EXPECT_EQ(choose_lan_ipv4({lo, down}), std::nullopt);
}

}  // namespace
}  // namespace brenmarlow::lan
