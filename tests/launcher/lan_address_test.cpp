/*
 * Pins down how the launcher picks the IPv4 address to advertise on the LAN. Each address gets a
 * numeric scope, and each interface is described as an adapter with a type number, a hardware flag
 * and a match text built from its name and kind. lan_address_rank turns scope and adapter traits
 * into a number where the lowest wins, with metric and then index breaking ties.
 * select_lan_ipv4_address takes an enumerator and a logger, skips down interfaces and unusable
 * addresses, logs one line for its choice, and throws std::runtime_error whose message ends with
 * what the given purpose could not do.
 */
#include "launcher/lan_address.h"

#include <gtest/gtest.h>

#include <system_error>

#include "launcher/text_utilities.h"
#include "tests/support/test_support.h"

namespace brenmarlow::launcher {
namespace {

using platform::InterfaceLinkKind;
using platform::NetworkInterface;
using test_support::error_of;

// Packs four octets into one number with the first octet highest: ip(192, 168, 1, 20) is
// 0xC0A80114.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A physical Ethernet card unless changed.
NetworkInterface adapter(std::string name, std::vector<std::uint32_t> addresses,
                         std::uint32_t index, std::uint32_t metric = 100) {
    // Fills every trait the selection code reads, so each case changes only the trait under study.
    NetworkInterface entry;
    entry.name = std::move(name);
    entry.up = true;
    entry.link = InterfaceLinkKind::ethernet;
    entry.arp_type = 1;
    entry.has_device = true;
    entry.has_hardware_address = true;
    entry.index = index;
    entry.metric = metric;
    entry.ipv4_addresses = std::move(addresses);
    return entry;
}

NetworkInterface software(std::string name, std::vector<std::uint32_t> addresses,
                          std::uint32_t index, std::uint32_t arp_type = 1) {
    // Built on adapter but with metric 0 and no device; the arp_type argument lets a case give
    // another link-layer type.
    NetworkInterface entry = adapter(std::move(name), std::move(addresses), index, 0);
    entry.has_device = false;
    entry.arp_type = arp_type;
    return entry;
}

TEST(LanAddressRules, ScopesTypesKeywordsAndRanks) {
    EXPECT_TRUE(is_private_ipv4(ip(172, 16, 0, 1)));
    EXPECT_FALSE(is_private_ipv4(ip(8, 8, 8, 8)));
    EXPECT_EQ(classify_ipv4_scope(ip(169, 254, 1, 1)), 3);
    EXPECT_EQ(classify_ipv4_scope(ip(172, 32, 0, 1)), 2);
    EXPECT_EQ(classify_ipv4_scope(ip(100, 128, 0, 1)), 2);
    EXPECT_EQ(ipv4_address_scope(1), u"shared-100.64/10");
    EXPECT_EQ(ipv4_address_scope(7), u"unknown");

    EXPECT_TRUE(is_physical_adapter_type(6));
    EXPECT_TRUE(is_physical_adapter_type(71));
    EXPECT_FALSE(is_physical_adapter_type(24));
    EXPECT_FALSE(is_physical_adapter_type(131));

    // These keyword checks read adapter description text; an ordinary Wi-Fi card must match none
    // of the three lists.
    for (const char16_t* text :
         {u"VMware Virtual Ethernet Adapter", u"Hyper-V vEthernet", u"WireGuard VPN"}) {
        EXPECT_TRUE(is_virtual_adapter_text(text)) << wide_to_utf8(text);
    }
    EXPECT_TRUE(is_vpn_adapter_text(u"WireGuard VPN"));
    EXPECT_TRUE(is_bridge_adapter_text(u"Hyper-V External Switch"));
    EXPECT_TRUE(is_bridge_adapter_text(u"Microsoft Network Adapter Multiplexor NIC Team"));
    const char16_t* wifi = u"Intel(R) Wi-Fi 6 AX201";
    EXPECT_FALSE(is_virtual_adapter_text(wifi) || is_vpn_adapter_text(wifi) ||
                 is_bridge_adapter_text(wifi));

    // The first argument is the scope: with the same flags, scope 0, 1, 2 and 3 give 0, 20, 30 and
    // 100, and the ranks 5 and 40 differ only in the last flag.
    EXPECT_EQ(lan_address_rank(0, true, true, false, false, false), 0);
    EXPECT_EQ(lan_address_rank(0, true, false, true, false, true), 5);
    EXPECT_EQ(lan_address_rank(1, true, true, false, false, false), 20);
    EXPECT_EQ(lan_address_rank(2, true, true, false, false, false), 30);
    EXPECT_EQ(lan_address_rank(0, true, false, true, false, false), 40);
    EXPECT_EQ(lan_address_rank(0, false, false, true, true, false), 50);
    EXPECT_EQ(lan_address_rank(3, true, true, false, false, false), 100);
    EXPECT_EQ(lan_address_rank(0, false, true, false, false, false), 8);
    EXPECT_EQ(lan_address_rank(0, false, false, false, false, false), 12);
    // The reason text names the downgrade rule that applied, here the VPN one.
    EXPECT_EQ(lan_address_reason(true, true, false, true, false), u"vpn-adapter-downgraded");
}

TEST(LanAddressRules, LinuxInterfacesAsAdapters) {
    NetworkInterface wlan = adapter("wlan0", {}, 3);
    wlan.link = InterfaceLinkKind::wireless;
    NetworkInterface bridge = software("br0", {}, 4);
    bridge.bridge = true;
    NetworkInterface bond = adapter("bond0", {}, 5);
    bond.bond = true;
    NetworkInterface zero_mac = adapter("eth1", {}, 6);
    zero_mac.has_hardware_address = false;
    struct Case {
        NetworkInterface entry;
        std::uint32_t type;
        bool hardware;
        std::u16string match;
    };
    // The match text is the name, a space, then any keyword drawn from the interface's kind, so
    // plain cards such as eth0, wlan0 and lo end with a bare space.
    const Case cases[] = {
        {adapter("eth0", {}, 2), 6, true, u"eth0 "},
        {wlan, 71, true, u"wlan0 "},
        {software("docker0", {}, 7), 6, false, u"docker0 container"},
        {software("veth1a2b", {}, 8), 6, false, u"veth1a2b container"},
        {software("wg0", {}, 9, 65534), 131, false, u"wg0 wireguard"},
        {software("tun0", {}, 10, 65534), 131, false, u"tun0 tun adapter"},
        {software("tap0", {}, 11), 6, false, u"tap0 tap adapter"},
        {software("tailscale0", {}, 12, 65534), 131, false, u"tailscale0 tailscale"},
        {software("vboxnet0", {}, 13), 6, false, u"vboxnet0 virtualbox"},
        {bridge, 6, false, u"br0 network bridge"},
        {bond, 6, true, u"bond0 nic team"},
        {zero_mac, 6, false, u"eth1 "},
        {software("lo", {}, 1, 772), 24, false, u"lo "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name);
        EXPECT_EQ(adapter_interface_type(c.entry), c.type);
        // bond0 counts as hardware because it has a device and a hardware address; eth1 loses the
        // flag only for lacking the address.
        EXPECT_EQ(is_hardware_interface(c.entry), c.hardware);
        EXPECT_EQ(adapter_match_text(c.entry), c.match);
    }
    NetworkInterface unnamed;
    unnamed.index = 14;
    // An interface with no name is shown by its index.
    EXPECT_EQ(adapter_display_name(unnamed), u"interface-14");
}

struct Selection {
    std::u16string address;
    std::vector<std::u16string> log;
    std::string error;
};

// Runs the selection over a fixed list, collecting every log line and turning a thrown
// std::runtime_error into its message so a test can check address, log and error together.
Selection select(std::vector<NetworkInterface> interfaces,
                 LanAddressPurpose purpose = LanAddressPurpose::lan_operation) {
    Selection result;
    try {
        result.address = select_lan_ipv4_address(
            [&] { return interfaces; },
            [&](std::u16string_view line) { result.log.emplace_back(line); }, purpose);
    } catch (const std::runtime_error& error) {
        result.error = error.what();
    }
    return result;
}

TEST(LanAddressSelection, TheRealLanWins) {
    NetworkInterface wlan = adapter("wlan0", {ip(192, 168, 1, 30)}, 3, 600);
    wlan.link = InterfaceLinkKind::wireless;
    NetworkInterface bridge = software("br0", {ip(192, 168, 50, 1)}, 9);
    bridge.bridge = true;
    NetworkInterface bond = software("bond0", {ip(10, 0, 0, 1)}, 10);
    bond.bond = true;
    NetworkInterface down = adapter("eth9", {ip(10, 9, 9, 9)}, 1, 0);
    down.up = false;

    // Containers, VPNs, a bridge, a bond and a down card all carry addresses here, yet eth0 is
    // chosen; it also beats wlan0, which has both a higher metric and a later index.
    const Selection eth_and_wlan = select(
        {software("docker0", {ip(172, 17, 0, 1)}, 4), software("veth9", {ip(10, 1, 1, 1)}, 5),
         software("wg0", {ip(10, 6, 0, 2)}, 6, 65534),
         software("tun0", {ip(10, 8, 0, 1)}, 7, 65534), bridge, bond, down, wlan,
         adapter("eth0", {ip(192, 168, 1, 20)}, 2, 100)});
    EXPECT_EQ(eth_and_wlan.address, u"192.168.1.20");
    // A successful selection logs exactly one line naming address, adapter, rank, metric, reason
    // and interface index.
    ASSERT_EQ(eth_and_wlan.log.size(), 1u);
    EXPECT_EQ(eth_and_wlan.log[0],
              u"lan_address selected address=192.168.1.20 adapter=\"eth0\" rank=0 metric=100 "
              u"reason=\"scope=rfc1918-private, adapter=physical-ethernet-wifi\" if_index=2");

    // Without a physical card: the bridge (+5) beats the bond (+5, later index), VPNs and
    // containers.
    const Selection fallback = select({software("wg0", {ip(10, 6, 0, 2)}, 6, 65534), bond, bridge,
                                       software("docker0", {ip(172, 17, 0, 1)}, 4)});
    EXPECT_EQ(fallback.address, u"192.168.50.1");

    // A renamed Wi-Fi card with "bridge" in its name ranks as a bridge.
    NetworkInterface renamed = wlan;
    renamed.name = "wlbridge";
    // eth0 here holds an address in 100.64/10, and the renamed Wi-Fi card's rank of 5 still beats
    // it.
    const Selection renamed_choice = select({renamed, adapter("eth0", {ip(100, 64, 0, 9)}, 2)});
    EXPECT_EQ(renamed_choice.address, u"192.168.1.30");
    EXPECT_NE(renamed_choice.log[0].find(u"rank=5 "), std::u16string::npos);

    const Selection link_local = select({adapter("eth0", {ip(169, 254, 7, 7)}, 2)});
    // Link-local scope ranks worst but is not excluded, so as the only address it is still chosen.
    EXPECT_EQ(link_local.address, u"169.254.7.7");

    const Selection ties = select(
        {adapter("eth1", {ip(10, 0, 0, 2)}, 10, 5), adapter("eth0", {ip(10, 0, 0, 1)}, 1, 25)});
    EXPECT_EQ(ties.address, u"10.0.0.2");
}

TEST(LanAddressSelection, FailuresNameWhatWasStopped) {
    NetworkInterface down = adapter("eth0", {ip(192, 168, 1, 20)}, 2);
    down.up = false;
    const Selection none = select({down, adapter("eth1", {ip(127, 0, 0, 1), 0}, 3)});
    EXPECT_EQ(none.error,
              "No usable IPv4 address was found on an active network adapter. Connect this PC to "
              "the LAN and try again. The LAN operation was stopped.");
    EXPECT_EQ(none.log, (std::vector<std::u16string>{u"lan_address no_active_usable_ipv4"}));
    // An empty list fails the same way; only the closing words follow the purpose.
    EXPECT_EQ(select({}, LanAddressPurpose::agent_package).error,
              "No usable IPv4 address was found on an active network adapter. Connect this PC to "
              "the LAN and try again; the Agent installer was not generated.");

    std::vector<std::u16string> log;
    for (LanAddressPurpose purpose :
         {LanAddressPurpose::lan_operation, LanAddressPurpose::agent_package}) {
        // An enumerator that throws std::system_error becomes a std::runtime_error whose message
        // is a fixed prefix plus lan_failure_consequence for the purpose.
        const std::string error = error_of<std::runtime_error>([&] {
            select_lan_ipv4_address(
                []() -> std::vector<NetworkInterface> {
                    throw std::system_error(ENOMEM, std::generic_category(), "getifaddrs");
                },
                [&](std::u16string_view line) { log.emplace_back(line); }, purpose);
        });
        EXPECT_EQ(error, "Could not enumerate local network adapters. " +
                             lan_failure_consequence(purpose));
    }
    // The log line carries the numeric error code, here ENOMEM as decimal text.
    EXPECT_EQ(log[0],
              u"lan_address enumeration_failed error=" + utf8_to_wide(std::to_string(ENOMEM)));
}

}  // namespace
}  // namespace brenmarlow::launcher
