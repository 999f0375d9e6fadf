/*
 * Tests list_network_interfaces on a fake sysfs folder, a fake route table and a stubbed address
 * list, all passed in through NetworkInterfaceSources. The result joins each interface's type,
 * index and address files and its marker folders with the flags and IPv4 addresses of the address
 * entries and the route metrics.
 */
#include "platform/network_interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "tests/platform/temp_folder.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using test_support::write_test_file;

// Both flags are needed for an interface to count as up; wlan0 below has only IFF_UP and is
// reported down.
constexpr unsigned up_running = IFF_UP | IFF_RUNNING;

// Writes the three files and the marker folders read for one interface; an empty marker folder
// such as device, wireless, bridge or bonding is enough to set the matching fact checked below.
void describe(const fs::path& sys, const std::string& name, const std::string& type,
              const std::string& index, const std::string& mac,
              std::initializer_list<const char*> markers) {
    write_test_file(sys / name / "type", type + "\n");
    write_test_file(sys / name / "ifindex", index + "\n");
    write_test_file(sys / name / "address", mac + "\n");
    for (const char* marker : markers) fs::create_directories(sys / name / marker);
}

TEST(NetworkInterfaces, ListingCombinesAddressesLinkFactsAndRouteMetrics) {
    TempFolder folder;
    const fs::path sys = folder.path() / "net";
    describe(sys, "lo", "772", "1", "00:00:00:00:00:00", {});
    describe(sys, "eth0", "1", "2", "52:54:00:12:34:56", {"device"});
    describe(sys, "wlan0", "1", "3", "a0:b1:c2:d3:e4:f5", {"device", "wireless"});
    describe(sys, "docker0", "1", "4", "02:42:ac:11:00:01", {"bridge"});
    describe(sys, "bond0", "1", "5", "00:00:00:00:00:00", {"bonding"});
    // eth0 has two routes, with metrics 600 and 100, and ends with metric 100, the lower one;
    // docker0 and bond0 have no route at all.
    write_test_file(folder.path() / "route",
                    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n"
                    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"
                    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t20\t00FFFFFF\n");
    NetworkInterfaceSources sources;
    sources.sys_class_net = sys;
    sources.proc_net_route = folder.path() / "route";
    // Seven entries become five interfaces: the eth0 entry without an address and the eth0:1 alias
    // both fold into eth0, whose addresses keep the order 0xC0A80114 then 0xC0A80115.
    sources.addresses = [] {
        return std::vector<InterfaceAddressEntry>{
            {"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, 0x7F000001},
            {"eth0", up_running, std::nullopt},
            {"eth0", up_running, 0xC0A80114},
            {"eth0:1", up_running, 0xC0A80115},
            {"wlan0", IFF_UP, 0xC0A80120},  // up but not running: no carrier
            {"docker0", up_running, 0xAC110001},
            {"bond0", up_running, std::nullopt},
        };
    };
    const std::vector<NetworkInterface> list = list_network_interfaces(sources);
    ASSERT_EQ(list.size(), 5u);
    const NetworkInterface& lo = list[0];
    EXPECT_TRUE(lo.loopback);
    EXPECT_EQ(lo.arp_type, 772u);

    const NetworkInterface& eth = list[1];
    EXPECT_EQ(eth.name, "eth0");
    EXPECT_TRUE(eth.up);
    EXPECT_EQ(eth.link, InterfaceLinkKind::ethernet);
    EXPECT_TRUE(eth.has_device);
    EXPECT_TRUE(eth.has_hardware_address);
    EXPECT_EQ(eth.index, 2u);
    EXPECT_EQ(eth.metric, 100u);
    EXPECT_EQ(eth.ipv4_addresses, (std::vector<std::uint32_t>{0xC0A80114, 0xC0A80115}));

    const NetworkInterface& wlan = list[2];
    EXPECT_FALSE(wlan.up);
    EXPECT_EQ(wlan.link, InterfaceLinkKind::wireless);
    EXPECT_EQ(wlan.metric, 20u);

    const NetworkInterface& docker = list[3];
    EXPECT_TRUE(docker.bridge);
    EXPECT_FALSE(docker.has_device);
    // An interface without any route gets the largest uint32 as its metric.
    EXPECT_EQ(docker.metric, std::numeric_limits<std::uint32_t>::max());

    const NetworkInterface& bond = list[4];
    EXPECT_TRUE(bond.bond);
    // bond0's all-zero address counts as no hardware address.
    EXPECT_FALSE(bond.has_hardware_address);
    EXPECT_TRUE(bond.ipv4_addresses.empty());
}

}  // namespace
}  // namespace brenmarlow::platform
